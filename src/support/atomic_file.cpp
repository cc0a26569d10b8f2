/*
 * Replaces a file by writing a hidden temporary beside it, flushing that and renaming it over the
 * target. The temporary's name carries a random suffix that create_temporary makes and
 * temporary_of recognises, which lets remove_temporaries clear what a killed process left. The two
 * must agree on prefix, suffix length and letters. Failures come back as text built from errno.
 */
#include "support/atomic_file.hpp"

#include "support/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace ombrel::support {
namespace {

// Reads errno, so it must run before any close or unlink that could overwrite it.
std::string errno_text(std::string_view step, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", step, path.string(), std::strerror(errno));
}

constexpr std::size_t kSuffixLength = 6;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Whether `entry` is a name create_temporary gives for a file named `name`.
bool temporary_of(std::string_view entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  // For a.json the prefix .a.json. has 8 characters, so only names of 14 characters can match.
  if (entry.size() != prefix.size() + kSuffixLength || !entry.starts_with(prefix)) return false;
  return entry.substr(prefix.size()).find_first_not_of(kLetters) == std::string_view::npos;
}

// A new file "<folder>/.<name>.XXXXXX", created exclusively (as mkstemp does, but through
// `held_files`, so in a held folder wherever it is now); -1 with errno set when none could be made.
int create_temporary(const std::filesystem::path& folder, const std::filesystem::path& path, std::string& temp) {
  std::random_device random;
  // sizeof counts the terminating zero: 63 minus 2 gives 61, the index of the last of 62 letters.
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(kSuffixLength, 'x');
    for (char& c : suffix) c = kLetters[letter(random)];
    temp = (folder / ("." + path.filename().string() + "." + suffix)).string();
    const int fd = held_files::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another try; another error, such as a missing folder, is
    // returned at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, or the loop could spin for ever.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp;
  const int fd = create_temporary(folder, path, temp);
  if (fd < 0) return std::unexpected(errno_text("Failed to create temporary file in", folder));

  auto fail = [&](std::string_view step) {
    std::string text = errno_text(step, temp);
    ::close(fd);
    held_files::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };

  // The file was created as 0600; fchmod sets the exact mode, which the umask does not reduce,
  // before the rename puts it at the target.
  if (::fchmod(fd, mode) != 0) return fail("Failed to set the mode of");
  if (!write_all(fd, bytes)) return fail("Failed to write");
  if (::fsync(fd) != 0) return fail("Failed to flush");
  // Handled apart from fail, which would close the descriptor a second time, when its number may
  // already belong to another thread's file.
  if (::close(fd) != 0) {
    std::string text = errno_text("Failed to close", temp);
    held_files::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  }
  if (held_files::rename(temp.c_str(), path.c_str()) != 0) {
    std::string text = errno_text("Failed to replace", path);
    held_files::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const int dir = held_files::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void remove_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = held_files::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const std::string name = path.filename().string();
  std::vector<std::filesystem::path> left;
  while (const dirent* entry = ::readdir(dir)) {
    // Names are gathered first and removed after closedir, so this loop does not change the folder
    // it is reading.
    if (temporary_of(entry->d_name, name)) left.push_back(folder / entry->d_name);
  }
  ::closedir(dir);
  for (const auto& temp : left) {
    struct stat metadata {};
    // lstat does not follow links, so a symbolic link with a matching name stays.
    if (held_files::lstat(temp.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode)) held_files::unlink(temp.c_str());
  }
}

}  // namespace ombrel::support
