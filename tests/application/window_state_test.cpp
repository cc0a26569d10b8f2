#include "application/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/paths.hpp"

using ombrel::testing::read_file;

namespace ombrel::application {
namespace {

TEST(WindowState, WrittenPrettyInKeyOrderWithoutTrailingNewline) {
  const PersistedWindowState state{-20, 35, 1700, 900, true, false};
  EXPECT_EQ(serialize_window_state(state),
            "{\n  \"x\": -20,\n  \"y\": 35,\n  \"width\": 1700,\n  \"height\": 900,\n  \"maximized\": true,\n"
            "  \"fullscreen\": false\n}");
  EXPECT_EQ(parse_window_state(serialize_window_state(state)), state);
}

struct BadCase {
  const char* name;
  const char* text;
  const char* error;
};

class WindowStateRefusal : public ::testing::TestWithParam<BadCase> {};

TEST_P(WindowStateRefusal, IsAParseError) {
  auto parsed = parse_window_state(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WindowStateRefusal,
    ::testing::Values(
        BadCase{"MissingField", R"({"x": 1, "y": 2, "width": 800, "height": 600, "maximized": false})",
                "missing field `fullscreen` at line 1 column 65"},
        BadCase{
            "DuplicateField",
            R"({"x": 1, "y": 2, "width": 800, "width": 900, "height": 600, "maximized": false, "fullscreen": false})",
            "duplicate field `width` at line 1 column 38"},
        BadCase{"TextForANumber",
                R"({"x": "1", "y": 2, "width": 800, "height": 600, "maximized": false, "fullscreen": false})",
                "invalid type: string \"1\", expected i32 at line 1 column 9"},
        BadCase{"NegativeWidth",
                R"({"x": 1, "y": 2, "width": -800, "height": 600, "maximized": false, "fullscreen": false})",
                "invalid value: integer `-800`, expected u32 at line 1 column 30"},
        BadCase{"XBeyondI32",
                R"({"x": 3000000000, "y": 2, "width": 800, "height": 600, "maximized": false, "fullscreen": false})",
                "invalid value: integer `3000000000`, expected i32 at line 1 column 16"},
        BadCase{"FractionalX",
                R"({"x": 1.5, "y": 2, "width": 800, "height": 600, "maximized": false, "fullscreen": false})",
                "invalid type: floating point `1.5`, expected i32 at line 1 column 9"},
        BadCase{"NumberForABoolean",
                R"({"x": 1, "y": 2, "width": 800, "height": 600, "maximized": 0, "fullscreen": false})",
                "invalid type: integer `0`, expected a boolean at line 1 column 60"},
        BadCase{"AnArray", R"([1, 2])",
                "invalid length 2, expected struct PersistedWindowState with 6 elements at line 1 column 6"},
        BadCase{"CutShort", "{\"x\": 1,", "EOF while parsing an object at line 1 column 8"},
        BadCase{"Empty", "", "EOF while parsing a value at line 1 column 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowState, ExtraKeysAreIgnored) {
  auto parsed = parse_window_state(
      R"({"x": 1, "y": 2, "width": 800, "height": 600, "maximized": false, "fullscreen": true, "monitor": "DP-1"})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, (PersistedWindowState{1, 2, 800, 600, false, true}));
}

TEST(WindowState, SizeThresholds) {
  EXPECT_FALSE(saved_size_applies({100, 50, 600, 900, false, false}));
  EXPECT_FALSE(saved_size_applies({0, 0, 900, 479, false, false}));
  EXPECT_TRUE(saved_size_applies({0, 0, 640, 480, false, false}));
  EXPECT_TRUE(saved_size_applies({0, 0, 1600, 800, false, false}));
}

TEST(WindowStateFile, SavedAtomicallyAndReadBack) {
  testing::TempDir dir;
  const auto path = dir / "config/com.droviksoftware.ombrel/window-state.json";
  const PersistedWindowState first{10, 20, 1600, 800, false, false};
  ASSERT_TRUE(save_window_state_file(path, first).has_value());
  EXPECT_EQ(read_file(path), serialize_window_state(first));
  const PersistedWindowState second{30, 40, 1700, 900, true, false};
  ASSERT_TRUE(save_window_state_file(path, second).has_value());
  auto loaded = load_window_state_file(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, second);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(WindowStateFile, MissingIsSilentAndGarbageIsAWarning) {
  testing::TempDir dir;
  auto missing = load_window_state_file(dir / "window-state.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  std::ofstream(dir / "window-state.json") << R"({"x": 1})";
  auto bad = load_window_state_file(dir / "window-state.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to parse saved window state: ")) << bad.error();
}

TEST(WindowStateFile, AFolderThatCannotBeCreatedIsReported) {
  testing::TempDir dir;
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto saved = save_window_state_file(dir / "blocker" / "window-state.json", {0, 0, 800, 600, false, false});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Failed to create window state directory: ")) << saved.error();
}

TEST(WindowStateFile, PathFollowsXdgConfigHome) {
  testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(window_state_path(), dir / "com.droviksoftware.ombrel/window-state.json");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(window_state_path(), dir / ".config/com.droviksoftware.ombrel/window-state.json");
}

}  // namespace
}  // namespace ombrel::application
