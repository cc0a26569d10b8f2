#pragma once
// Writing to descriptors: every byte of a text, and replacing a file's content so that a crash leaves
// either the old or the new content, never a mix.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ombrel::support {

// Writes every byte of `bytes` to `fd`, going on after an interrupted or partial write. False when a
// write fails (errno tells why) or takes nothing.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` to a temporary file in the same folder, flushes it to disk, renames it over `path`
// and flushes the folder, each step through `held_files` (in a held folder, the folder itself
// wherever it has been moved). The folder must exist. On failure the old file is untouched and the
// temporary file removed; the error is a sentence naming the failed step.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       mode_t mode = 0644);

// Removes the temporary files write_file_atomically left beside `path` (a process killed before
// its rename): regular files of exactly the name it gives them, nothing else. Only for a folder no
// other process writes in (the data folder, once its lock is taken).
void remove_temporaries(const std::filesystem::path& path);

}  // namespace ombrel::support
