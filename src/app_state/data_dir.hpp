#pragma once
// Where Ombrel keeps its per-user files: ${XDG_DATA_HOME:-~/.local/share}/ombrel with cache.db,
// preferences.json and logs/. The folder of the program's former name ("mavrel") beside it is
// moved into place once.
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel::app_state {

// The per-user data folder that holds the application folder: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share; nothing when neither can be determined.
std::optional<std::filesystem::path> user_data_root();

// The application data folder. It is not created here. Falls back to ./ombrel (under the current
// working directory) when there is no per-user data folder.
std::filesystem::path app_data_dir();

// Moves the former product's folder to the application data folder when only the former exists.
// Never fails: a failed move is logged as a warning and everything stays as it was.
void migrate_legacy_app_data_dir();

// The logs folder as text (bytes that are not UTF-8 become U+FFFD). Not created here.
std::string log_dir();

// The full path of preferences.json.
std::filesystem::path preferences_path();

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace ombrel::app_state
