/*
 * Saves a GTK window's position, size and maximized or fullscreen state to a file and puts them
 * back. GTK works in application pixels while the saved numbers are in device pixels, so reading
 * multiplies by the window's scale factor and applying divides by it. The two state bits come from
 * a signal handler, which track_window_flags must connect before the window changes state;
 * otherwise a save records both as false.
 */
#include "shell/window_geometry.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "support/log.hpp"

namespace ombrel::shell {
namespace {

constexpr const char* kTarget = "ombrel_lib";
constexpr const char* kFlagsKey = "ombrel-window-state-flags";

// Packs the newest state bits into the pointer value itself, so nothing is allocated or freed.
// Returning FALSE lets other handlers see the event.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  g_object_set_data(G_OBJECT(widget), kFlagsKey, GUINT_TO_POINTER(static_cast<guint>(event->new_window_state)));
  return FALSE;
}

// Before the first state event the key is missing and the null pointer reads as 0, meaning no
// flags set.
guint window_flags(GtkWindow* window) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), kFlagsKey));
}

// The work area of the monitor at (or nearest to) a point, in application pixels.
std::optional<GdkRectangle> work_area_near(GtkWindow* window, int x, int y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

}  // namespace

void track_window_flags(GtkWindow* window) {
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
}

application::PersistedWindowState read_window_geometry(GtkWindow* window) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  const guint flags = window_flags(window);
  application::PersistedWindowState state;
  state.x = x * scale;
  state.y = y * scale;
  state.width = static_cast<std::uint32_t>(std::max(width, 0) * scale);
  state.height = static_cast<std::uint32_t>(std::max(height, 0) * scale);
  state.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return state;
}

void apply_window_geometry(GtkWindow* window, const application::PersistedWindowState& state) {
  // The floor of 1 keeps the divisions below from dividing by zero.
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 1);
  int x = state.x / scale;
  int y = state.y / scale;
  const std::optional<GdkRectangle> area = work_area_near(window, x, y);
  int width = 0, height = 0;
  // GTK reports -1 for a default dimension that was not set, hence the std::max(..., 0) in the
  // clamps below.
  gtk_window_get_default_size(window, &width, &height);
  if (application::saved_size_applies(state)) {
    // At scale 2 a saved width of 2560 becomes 1280. The INT_MAX cap keeps the cast in range.
    width = static_cast<int>(std::min<std::uint32_t>(state.width / scale, INT_MAX));
    height = static_cast<int>(std::min<std::uint32_t>(state.height / scale, INT_MAX));
    if (area) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
    }
    gtk_window_resize(window, width, height);
  }
  if (area) {
    // Keeps the whole window inside the work area: with an area from 0 to 1920 and a width of
    // 1280, a saved x of 1800 becomes 640. The inner max keeps the upper bound from falling below
    // the lower one, which std::clamp requires.
    x = std::clamp(x, area->x, area->x + std::max(area->width - std::max(width, 0), 0));
    y = std::clamp(y, area->y, area->y + std::max(area->height - std::max(height, 0), 0));
  }
  gtk_window_move(window, x, y);
  // Fullscreen wins when both bits were saved.
  if (state.fullscreen) {
    gtk_window_fullscreen(window);
  } else if (state.maximized) {
    gtk_window_maximize(window);
  }
}

void save_window_state(GtkWindow* window, const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  auto saved = application::save_window_state_file(*path, read_window_geometry(window));
  if (!saved) support::log::warn(kTarget, "{}", saved.error());
}

void restore_window_state(GtkWindow* window, const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  auto loaded = application::load_window_state_file(*path);
  if (!loaded) {
    support::log::warn(kTarget, "{}", loaded.error());
    return;
  }
  // A load can succeed yet hold no state; the window then keeps its current geometry.
  if (*loaded) apply_window_geometry(window, **loaded);
}

}  // namespace ombrel::shell
