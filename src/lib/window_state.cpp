/*
 * Turns a window's position, size and two mode flags into a small JSON text and back, and keeps
 * that text in a file. Saving creates the folder first and then hands the text to the atomic
 * writer; loading reads the whole file and sends it through a strict parser. Errors travel up as
 * strings, with the file functions putting their own context in front. The minimum size is a
 * separate check that neither parsing nor loading applies, so a record that loads may still hold a
 * size too small to use.
 */
#include "lib/window_state.hpp"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/atomic_file.hpp"
#include "lib/startup_paths.hpp"

namespace ombrel::lib {
namespace {

using nlohmann::json;

// Refuses a value that does not fit Int instead of letting the cast wrap it. For a 32-bit signed
// field 2147483648 is out of range, and 1.0 is refused earlier because JSON fractions are not
// integers here.
template <class Int>
std::expected<Int, std::string> read_integer(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_number_integer()) return std::unexpected(fmt::format("invalid type for `{}`: expected an integer", key));
  // The parser stores non-negative integers as unsigned, so these are compared as uint64 first;
  // read as int64, a value above its maximum would turn negative. Negative numbers take the path
  // below, where -1 for a uint32 field falls under the minimum of 0.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::unexpected(fmt::format("invalid value for `{}`: {} is out of range", key, value));
    }
    return static_cast<Int>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
    return std::unexpected(fmt::format("invalid value for `{}`: {} is out of range", key, value));
  }
  return static_cast<Int>(value);
}

std::expected<bool, std::string> read_bool(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_boolean()) return std::unexpected(fmt::format("invalid type for `{}`: expected a boolean", key));
  return it->get<bool>();
}

}  // namespace

// The doubled braces are fmt's escape for literal ones. The keys must stay the same as those
// parse_window_state looks up, since a missing one makes the whole record unreadable.
std::string serialize_window_state(const PersistedWindowState& state) {
  return fmt::format(
      "{{\n  \"x\": {},\n  \"y\": {},\n  \"width\": {},\n  \"height\": {},\n  \"maximized\": {},\n  \"fullscreen\": {}\n}}",
      state.x, state.y, state.width, state.height, state.maximized, state.fullscreen);
}

std::expected<PersistedWindowState, std::string> parse_window_state(std::string_view text) {
  // nlohmann keeps the last of two equal keys; the callback sees every key first and records a
  // duplicate so that the record is refused instead.
  std::vector<std::set<std::string>> seen_keys;
  std::string duplicate;
  // Keeps one key set per open object, so equal names at different depths do not clash, while a
  // repeat inside a nested object still refuses the record. Only the first duplicate is kept for
  // the message.
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen_keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen_keys.empty()) seen_keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!seen_keys.empty() && !seen_keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  // The final false turns parse exceptions off; malformed text comes back as a discarded value,
  // which has to be checked before anything else is read from it.
  json document = json::parse(text.begin(), text.end(), check, false);
  if (document.is_discarded()) return std::unexpected(std::string("the text is not valid JSON"));
  if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  if (!document.is_object()) return std::unexpected(std::string("invalid type: expected an object"));

  PersistedWindowState state;
  // The first field that fails decides the error, and the state is filled only after all six have
  // passed. Unknown extra fields are ignored.
  auto x = read_integer<std::int32_t>(document, "x");
  if (!x) return std::unexpected(x.error());
  auto y = read_integer<std::int32_t>(document, "y");
  if (!y) return std::unexpected(y.error());
  auto width = read_integer<std::uint32_t>(document, "width");
  if (!width) return std::unexpected(width.error());
  auto height = read_integer<std::uint32_t>(document, "height");
  if (!height) return std::unexpected(height.error());
  auto maximized = read_bool(document, "maximized");
  if (!maximized) return std::unexpected(maximized.error());
  auto fullscreen = read_bool(document, "fullscreen");
  if (!fullscreen) return std::unexpected(fullscreen.error());
  state.x = *x;
  state.y = *y;
  state.width = *width;
  state.height = *height;
  state.maximized = *maximized;
  state.fullscreen = *fullscreen;
  return state;
}

// Both bounds are inclusive and both must hold: 640 by 480 applies, 1920 by 479 does not.
bool saved_size_applies(const PersistedWindowState& state) { return state.width >= 640 && state.height >= 480; }

std::optional<std::filesystem::path> window_state_path() {
  auto folder = app_config_dir();
  if (!folder) return std::nullopt;
  return *folder / "window-state.json";
}

std::expected<void, std::string> save_window_state_file(const std::filesystem::path& path,
                                                        const PersistedWindowState& state) {
  // A bare file name has no parent, and there is then no folder to create. A folder that already
  // exists is not an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Failed to create window state directory: {}", ec.message()));
  }
  auto written = write_file_atomically(path, serialize_window_state(state));
  if (!written) return std::unexpected(fmt::format("Failed to persist window state: {}", written.error()));
  return {};
}

// An empty optional means there was nothing to read, while an error means the text was read but
// refused. An empty file opens normally and so ends as a parse error.
std::expected<std::optional<PersistedWindowState>, std::string> load_window_state_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::optional<PersistedWindowState>{};
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::optional<PersistedWindowState>{};
  auto parsed = parse_window_state(buffer.str());
  if (!parsed) return std::unexpected(fmt::format("Failed to parse saved window state: {}", parsed.error()));
  return std::optional<PersistedWindowState>{*parsed};
}

}  // namespace ombrel::lib
