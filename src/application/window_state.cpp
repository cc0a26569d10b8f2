/*
 * Saves and restores the main window's geometry as a small JSON file. Saving creates the folder,
 * serializes the record and replaces the file; loading reads the text and parses it. Failures come
 * back as message texts, and the caller decides whether to go on without a saved state.
 */
#include "application/window_state.hpp"

#include <fmt/format.h>

#include "support/atomic_file.hpp"
#include "support/small_file.hpp"
#include "application/startup_paths.hpp"

namespace ombrel::application {
std::string serialize_window_state(const PersistedWindowState& state) {
  return records::window_state_to_file_text(state);
}

std::expected<PersistedWindowState, std::string> parse_window_state(std::string_view text) {
  return records::from_json<PersistedWindowState>(text);
}

// Both sides must reach their minimum: 640 by 480 applies, 639 by 1000 does not.
bool saved_size_applies(const PersistedWindowState& state) { return state.width >= 640 && state.height >= 480; }

std::optional<std::filesystem::path> window_state_path() {
  auto folder = app_config_dir();
  if (!folder) return std::nullopt;
  return *folder / "window-state.json";
}

std::expected<void, std::string> save_window_state_file(const std::filesystem::path& path,
                                                        const PersistedWindowState& state) {
  // A bare file name has no parent, and there is then no folder to create. A folder that exists
  // already is no error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Failed to create window state directory: {}", ec.message()));
  }
  auto written = support::write_file_atomically(path, serialize_window_state(state));
  if (!written) return std::unexpected(fmt::format("Failed to persist window state: {}", written.error()));
  return {};
}

std::expected<std::optional<PersistedWindowState>, std::string> load_window_state_file(
    const std::filesystem::path& path) {
  // A file that cannot be read (missing, a folder, a FIFO, too large) means no saved state.
  auto content = support::read_small_file(path);
  if (!content) return std::optional<PersistedWindowState>{};
  auto parsed = parse_window_state(*content);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse saved window state: {}", parsed.error()));
  // Gives three distinct outcomes: an error for bad content, an empty optional for no file, and a
  // filled one for a parsed record.
  return std::optional<PersistedWindowState>{*parsed};
}

}  // namespace ombrel::application
