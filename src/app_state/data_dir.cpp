/*
 * Works out the per-user data folder and derives the log and preferences paths from it. Each call
 * reads the environment again, so a changed XDG_DATA_HOME or HOME moves the answers. No folder is
 * created here; the one change to the disk is the legacy folder's rename, which must run before
 * anything creates the current folder.
 */
#include "app_state/data_dir.hpp"

#include "records/json_writer.hpp"
#include "support/log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace ombrel::app_state {
namespace {

constexpr const char* kLogTarget = "ombrel_lib::app_state";
constexpr const char* kAppFolder = "ombrel";
constexpr const char* kLegacyFolder = "mavrel";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so an empty XDG_DATA_HOME falls through to the home folder.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  // No HOME: ask the password database, as the shell would.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 bytes then serve. `found->pw_dir`
  // points into this buffer, so the path is copied out before returning.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// A path exists when its metadata can be read (symbolic links followed); any failure means absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

std::optional<std::filesystem::path> user_data_root() {
  if (auto xdg = env("XDG_DATA_HOME")) {
    std::filesystem::path path(*xdg);
    // The XDG rules ignore a relative value.
    if (path.is_absolute()) return path;
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path app_data_dir() {
  if (auto root = user_data_root()) return *root / kAppFolder;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Without a working directory either, a relative folder is the best that remains.
  if (ec) return std::filesystem::path(kAppFolder);
  return cwd / kAppFolder;
}

void migrate_legacy_app_data_dir() {
  auto root = user_data_root();
  if (!root) return;
  auto legacy = *root / kLegacyFolder;
  auto current = *root / kAppFolder;
  // When both folders exist, the current one wins and the legacy one stays untouched.
  if (!path_exists(legacy) || path_exists(current)) return;
  std::error_code ec;
  std::filesystem::rename(legacy, current, ec);
  // A failed rename is only logged: the caller goes on with the current folder's path, and the old
  // data stays under the legacy name.
  if (ec) support::log::warn(kLogTarget, "Failed to migrate app data directory: {}", ec.message());
}

std::string log_dir() { return to_valid_utf8((app_data_dir() / "logs").native()); }

std::filesystem::path preferences_path() { return app_data_dir() / "preferences.json"; }

std::string to_valid_utf8(std::string_view bytes) { return records::json::sanitize_utf8(bytes); }

}  // namespace ombrel::app_state
