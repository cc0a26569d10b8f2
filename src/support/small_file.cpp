#include "support/small_file.hpp"

#include "support/byte_size.hpp"
#include "support/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace ombrel::support {
namespace {

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

// The error of the failed call that set errno.
SmallFileError system_error(SmallFileFault fault) {
  int error = errno;
  return SmallFileError{fault, std::strerror(error), error};
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                           SmallFileOptions options) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
  const int no_follow = options.follow_links ? 0 : O_NOFOLLOW;
  Descriptor file{held_files::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow)};
  if (file.fd < 0) {
    // O_NOFOLLOW refuses a link at the path with ELOOP; a loop of links says the same when they are
    // followed, so only a path that is itself a link is named one.
    const int error = errno;
    struct stat link {};
    if (error == ELOOP && !options.follow_links && held_files::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      return std::unexpected(SmallFileError{SmallFileFault::not_regular, "is a symbolic link, not a regular file"});
    }
    errno = error;
    return std::unexpected(system_error(errno == ENOENT ? SmallFileFault::missing : SmallFileFault::unreadable));
  }
  struct stat metadata {};
  if (::fstat(file.fd, &metadata) != 0) return std::unexpected(system_error(SmallFileFault::unreadable));
  if (S_ISDIR(metadata.st_mode)) {
    errno = EISDIR;  // as reading it would have said
    return std::unexpected(system_error(SmallFileFault::not_regular));
  }
  if (!S_ISREG(metadata.st_mode)) {
    return std::unexpected(SmallFileError{SmallFileFault::not_regular,
                                          fmt::format("is {}, not a regular file", kind_of(metadata.st_mode))});
  }
  auto too_large = [&] {
    return std::unexpected(SmallFileError{
        SmallFileFault::too_large, fmt::format("is larger than {}", support::byte_size_text(options.max_bytes))});
  };
  if (static_cast<std::uintmax_t>(metadata.st_size) > options.max_bytes) return too_large();
  if (options.tighten_mode && (metadata.st_mode & 07777 & ~*options.tighten_mode) != 0) {
    // Best effort: a file the reader does not own keeps its mode and is still read.
    (void)::fchmod(file.fd, metadata.st_mode & 07777 & *options.tighten_mode);
  }

  std::string content;
  content.reserve(static_cast<std::size_t>(metadata.st_size));
  char buffer[16384];
  for (;;) {
    auto n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(SmallFileFault::unreadable));
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (content.size() + static_cast<std::size_t>(n) > options.max_bytes) return too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace ombrel::support
