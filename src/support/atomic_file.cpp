#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ombrel::support {
namespace {

std::string errno_text(std::string_view step, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", step, path.string(), std::strerror(errno));
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errno_text("Failed to create temporary file in", folder));

  auto fail = [&](std::string_view step) {
    std::string text = errno_text(step, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };

  if (::fchmod(fd, mode) != 0) return fail("Failed to set the mode of");
  if (!write_all(fd, bytes)) return fail("Failed to write");
  if (::fsync(fd) != 0) return fail("Failed to flush");
  if (::close(fd) != 0) {
    std::string text = errno_text("Failed to close", temp);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string text = errno_text("Failed to replace", path);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace ombrel::support
