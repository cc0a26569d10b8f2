#include "application/startup_paths.hpp"

#include <cstdlib>

namespace ombrel::application {

std::optional<std::filesystem::path> app_config_dir() {
  // XDG: a relative value is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config" / kAppIdentifier;
  }
  return std::nullopt;
}

}  // namespace ombrel::application
