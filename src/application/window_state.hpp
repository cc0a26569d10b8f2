#pragma once
// The main window's saved geometry, kept in window-state.json in the application configuration
// folder. The record and its file text are the records module's `PersistedWindowState`: reading
// requires all six keys and refuses a duplicated key; extra keys are ignored.
#include "records/view_state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::application {

using records::PersistedWindowState;

// Pretty-printed JSON, two-space indentation, keys in the order x, y, width, height, maximized,
// fullscreen, no line break after the closing brace.
std::string serialize_window_state(const PersistedWindowState& state);

// The parser's message on failure (bad JSON, missing key, wrong type or range, duplicated key).
std::expected<PersistedWindowState, std::string> parse_window_state(std::string_view text);

// A saved size is applied only when it is at least 640 by 480.
bool saved_size_applies(const PersistedWindowState& state);

// <configuration folder>/window-state.json, or none when that folder cannot be resolved.
std::optional<std::filesystem::path> window_state_path();

// Creates the folder and writes the file atomically. The error is the warning text to log.
std::expected<void, std::string> save_window_state_file(const std::filesystem::path& path,
                                                        const PersistedWindowState& state);

// Reads and parses the file. None (without an error) when the file is missing or unreadable; the
// error is the warning text to log when its content does not parse.
std::expected<std::optional<PersistedWindowState>, std::string> load_window_state_file(
    const std::filesystem::path& path);

}  // namespace ombrel::application
