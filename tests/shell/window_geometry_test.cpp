// Needs a display: run under Xvfb (scripts/test does).
#include "shell/window_geometry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/paths.hpp"

namespace ombrel::shell {
namespace {

// Runs the GTK loop for a fixed time instead of until the queue is empty, because the display
// server's answers to showing, moving or resizing arrive later. The short sleep keeps the wait
// from using a whole processor core.
void pump(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class WindowGeometryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no window is created without a
    // display.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  // 1600 by 800 is the size the tests expect whenever no saved size is applied. Flag tracking
  // starts before the window is first shown, so no early state change is missed.
  GtkWindow* new_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1600, 800);
    track_window_flags(GTK_WINDOW(window));
    return GTK_WINDOW(window);
  }

  // One start of the program: a window restored from `path`, shown, saved back to it as it closes;
  // returns what was saved.
  std::optional<application::PersistedWindowState> start_and_close(const std::filesystem::path& path) {
    GtkWindow* window = new_window();
    restore_window_state(window, path);
    gtk_widget_show(GTK_WIDGET(window));
    pump(300);
    // Saving has to come before the destroy, as the geometry is read from the live window.
    save_window_state(window, path);
    gtk_widget_destroy(GTK_WIDGET(window));
    pump(50);
    auto saved = application::load_window_state_file(path);
    // A failed load is turned into an empty result, which callers check before they use it.
    if (!saved) return std::nullopt;
    return *saved;
  }
};

// Each start reads what the one before it wrote, so an error of a few pixels, such as counting the
// window's frame into its size, would add up. The position is compared only between starts, not
// with the 40, 30 first written.
TEST_F(WindowGeometryTest, ReopensAtTheSavedSizeWithoutGrowing) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "window-state.json";
  ASSERT_TRUE(application::save_window_state_file(path, {40, 30, 1700, 900, false, false}).has_value());
  std::optional<application::PersistedWindowState> previous;
  for (int start = 0; start < 3; ++start) {
    auto saved = start_and_close(path);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->width, 1700u) << "start " << start;
    EXPECT_EQ(saved->height, 900u) << "start " << start;
    if (previous) {
      EXPECT_EQ(*saved, *previous) << "start " << start;
    }
    previous = saved;
  }
}

TEST_F(WindowGeometryTest, ASizeBelowTheThresholdKeepsTheDefault) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "window-state.json";
  // Only the width of 600 is too small, yet the height of 900 is dropped with it: the window opens
  // at 1600 by 800, not 1600 by 900.
  ASSERT_TRUE(application::save_window_state_file(path, {100, 50, 600, 900, false, false}).has_value());
  GtkWindow* window = new_window();
  restore_window_state(window, path);
  gtk_widget_show(GTK_WIDGET(window));
  pump(300);
  const auto geometry = read_window_geometry(window);
  EXPECT_EQ(geometry.width, 1600u);
  EXPECT_EQ(geometry.height, 800u);
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(WindowGeometryTest, ARestoredGeometryStaysOnTheMonitor) {
  GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area{};
  // The work area leaves out panels and docks, so it can be smaller than the monitor and need not
  // start at 0, 0.
  gdk_monitor_get_workarea(monitor, &area);
  const struct {
    const char* name;
    application::PersistedWindowState saved;
  } cases[] = {
      {"a huge size", {0, 0, 100000, 100000, false, false}},
      {"a huge size far away", {100000, 100000, 100000, 100000, false, false}},
      {"a position past the right and bottom edges", {50000, 40000, 1700, 900, false, false}},
      {"a position before the left and top edges", {-9000, -9000, 1700, 900, false, false}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's saved state from reaching the next.
    testing::TempDir dir;
    const std::filesystem::path path = dir / "window-state.json";
    ASSERT_TRUE(application::save_window_state_file(path, c.saved).has_value());
    auto saved = start_and_close(path);
    ASSERT_TRUE(saved.has_value()) << c.name;
    const application::PersistedWindowState& state = *saved;
    EXPECT_GE(state.x, area.x) << c.name;
    EXPECT_GE(state.y, area.y) << c.name;
    // The width is unsigned; without the cast a negative x would be converted too and the sum
    // could wrap.
    EXPECT_LE(state.x + static_cast<int>(state.width), area.x + area.width) << c.name;
    EXPECT_LE(state.y + static_cast<int>(state.height), area.y + area.height) << c.name;
    // A size larger than the work area is cut to exactly that area, while a smaller one must
    // survive and only the position moves. Testing the width is enough because the huge cases are
    // huge both ways; the others need a work area of at least 1700 by 900.
    if (c.saved.width > static_cast<std::uint32_t>(area.width)) {
      EXPECT_EQ(state.width, static_cast<std::uint32_t>(area.width)) << c.name;
      EXPECT_EQ(state.height, static_cast<std::uint32_t>(area.height)) << c.name;
    } else {
      EXPECT_EQ(state.width, c.saved.width) << c.name;
      EXPECT_EQ(state.height, c.saved.height) << c.name;
    }
  }
}

// Having no path and having a path to a missing file must both leave the window untouched, so the
// two calls can run on the same window.
TEST_F(WindowGeometryTest, WithoutAFileTheWindowKeepsItsGeometry) {
  GtkWindow* window = new_window();
  restore_window_state(window, std::nullopt);
  testing::TempDir dir;
  restore_window_state(window, dir / "missing.json");
  gtk_widget_show(GTK_WIDGET(window));
  pump(200);
  const auto geometry = read_window_geometry(window);
  EXPECT_EQ(geometry.width, 1600u);
  EXPECT_EQ(geometry.height, 800u);
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
}  // namespace ombrel::shell
