#pragma once
// Reading a small file the user controls (a settings file, a token cache) without trusting what
// the path names: a FIFO, a device such as /dev/zero or a file of gigabytes must not hang or exhaust
// the reader. The file is opened without blocking, read only when it is a regular file, and read
// no further than a size limit.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel::support {

// The size limit of a settings or credentials file.
inline constexpr std::size_t kSmallFileLimit = std::size_t{4} << 20;

enum class SmallFileFault {
  missing,      // no such file (or a dangling symbolic link)
  not_regular,  // a folder, FIFO, socket or device (or a symbolic link, when links are not followed)
  too_large,    // larger than the limit
  unreadable,   // any other failure to open or read
};

struct SmallFileError {
  SmallFileFault fault = SmallFileFault::unreadable;
  // A short reason: the system's error text ("No such file or directory", "Is a directory" for a
  // folder), "is a FIFO, not a regular file", "is a symbolic link, not a regular file", "is larger
  // than 4 MiB".
  std::string text;
  int error_number = 0;  // the errno behind the text, 0 when it is none of the system's
};

struct SmallFileOptions {
  std::size_t max_bytes = kSmallFileLimit;
  // When set and the file's permission bits grant more than these, they are narrowed to these
  // (through the open file, so a file swapped in meanwhile is never changed instead).
  std::optional<mode_t> tighten_mode;
  // When false, a symbolic link at the path is refused as not regular instead of being followed,
  // so neither the reading nor the narrowing ever reaches the file it names.
  bool follow_links = true;
};

// The file's whole content.
std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                           SmallFileOptions options = {});

}  // namespace ombrel::support
