#pragma once
// Saving and restoring the main window's geometry (window-state.json). Sizes are the window's
// content size, the measure that GTK both reports and applies, so a saved window reopens at the
// same size instead of growing by its frame at every start.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

#include "application/window_state.hpp"

namespace ombrel::shell {

// Starts following the window's maximised and full-screen flags (GTK 3 only reports them through
// window-state events). Call once, right after creating the window.
void track_window_flags(GtkWindow* window);

// The window's current geometry in device pixels.
application::PersistedWindowState read_window_geometry(GtkWindow* window);

// Applies a saved geometry: the size when at least 640 by 480, then the position, then full screen
// or else maximised. Size and position are kept within the work area of the monitor nearest the
// saved position, so a file from a larger (or a gone) monitor cannot push the window off screen.
void apply_window_geometry(GtkWindow* window, const application::PersistedWindowState& state);

// Writes the window's geometry to `path`; failures are logged as warnings. No path: nothing happens.
void save_window_state(GtkWindow* window, const std::optional<std::filesystem::path>& path);

// Reads `path` and applies it; a missing file is silent, a bad one a warning.
void restore_window_state(GtkWindow* window, const std::optional<std::filesystem::path>& path);

}  // namespace ombrel::shell
