#include "support/held_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ombrel::support {

namespace {

// The living held folders, the newest last. A call in a folder holds the registry shared for the
// call's length, so that the folder's descriptor is not closed under it. Never destroyed: a folder
// held by a static (the daily log's) lets go of it after the process's other statics are gone.
struct Registry {
  std::shared_mutex mutex;
  std::vector<const HeldFolder*> folders;
};

Registry& registry() {
  static auto* const held = new Registry;
  return *held;
}

// The folder of `path` and the path's name in it: "." for the folder itself.
struct Place {
  int at = AT_FDCWD;
  std::string name;
};

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Where `path` lies: in (or is) a held folder, or at its own path. Called with the registry held.
Place place_of(const char* path) {
  const std::string_view whole = without_trailing_slashes(path);
  const auto slash = whole.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : whole.substr(0, slash ? slash : 1);
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  const auto& folders = registry().folders;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const std::string& held = (*it)->path().native();
    if (held == whole) return Place{(*it)->descriptor(), "."};
    if (held == folder && !name.empty() && name != "." && name != "..")
      return Place{(*it)->descriptor(), std::string(name)};
  }
  return Place{AT_FDCWD, path};
}

template <class Call>
auto in_place_of(const char* path, Call call) {
  std::shared_lock lock(registry().mutex);
  const Place place = place_of(path);
  return call(place.at, place.name.c_str());
}

// The folder's resolved path from its own descriptor; the path as given, made absolute, when the
// process has no /proc.
std::filesystem::path resolved_path(int fd, const std::filesystem::path& given) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length > 0 && target[0] == '/')
    return std::filesystem::path(std::string(target, static_cast<std::size_t>(length)));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(given, ec);
  return ec ? given : absolute.lexically_normal();
}

}  // namespace

std::shared_ptr<const HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<const HeldFolder> folder(new HeldFolder(resolved_path(fd, path), fd));
  std::unique_lock lock(registry().mutex);
  registry().folders.push_back(folder.get());
  return folder;
}

HeldFolder::~HeldFolder() {
  {
    std::unique_lock lock(registry().mutex);
    std::erase(registry().folders, this);
  }
  ::close(fd_);
}

bool HeldFolder::present() const {
  // A deleted folder keeps no link: its descriptor still stats, with none left.
  struct stat metadata {};
  return ::fstat(fd_, &metadata) == 0 && metadata.st_nlink > 0;
}

namespace held_files {

bool held(const char* path) {
  std::shared_lock lock(registry().mutex);
  return place_of(path).at != AT_FDCWD;
}

int open(const char* path, int flags, mode_t mode) {
  return in_place_of(path, [&](int at, const char* name) { return ::openat(at, name, flags, mode); });
}

int stat(const char* path, struct stat* out) {
  return in_place_of(path, [&](int at, const char* name) { return ::fstatat(at, name, out, 0); });
}

int lstat(const char* path, struct stat* out) {
  return in_place_of(path, [&](int at, const char* name) { return ::fstatat(at, name, out, AT_SYMLINK_NOFOLLOW); });
}

int access(const char* path, int mode) {
  return in_place_of(path, [&](int at, const char* name) { return ::faccessat(at, name, mode, 0); });
}

int unlink(const char* path) {
  return in_place_of(path, [&](int at, const char* name) { return ::unlinkat(at, name, 0); });
}

int rename(const char* from, const char* to) {
  std::shared_lock lock(registry().mutex);
  const Place source = place_of(from);
  const Place target = place_of(to);
  return ::renameat(source.at, source.name.c_str(), target.at, target.name.c_str());
}

ssize_t readlink(const char* path, char* buffer, std::size_t size) {
  return in_place_of(path, [&](int at, const char* name) { return ::readlinkat(at, name, buffer, size); });
}

int mkdir(const char* path, mode_t mode) {
  return in_place_of(path, [&](int at, const char* name) { return ::mkdirat(at, name, mode); });
}

int rmdir(const char* path) {
  return in_place_of(path, [&](int at, const char* name) { return ::unlinkat(at, name, AT_REMOVEDIR); });
}

}  // namespace held_files

}  // namespace ombrel::support
