#pragma once
// The per-user folders the program uses at start-up (XDG base directories).
#include <filesystem>
#include <optional>

namespace ombrel::application {

// The application identifier; it names the configuration folder.
inline constexpr const char* kAppIdentifier = "com.droviksoftware.ombrel";

// ${XDG_CONFIG_HOME:-~/.config}/com.droviksoftware.ombrel, or none when neither XDG_CONFIG_HOME
// (absolute) nor HOME is set.
std::optional<std::filesystem::path> app_config_dir();

}  // namespace ombrel::application
