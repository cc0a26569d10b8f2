#pragma once
// A folder the process works in (the data folder), pinned as it was when taken: a descriptor of its
// own keeps the folder itself, wherever it is moved afterwards. While a HeldFolder lives, every file
// operation that goes through `held_files` (the store's through SQLite's file layer, the
// preferences, the lock file) for a file directly in the folder, named by the folder's path as it
// was taken, is done through that descriptor (`openat`, `unlinkat`, `renameat`, ...): the process
// keeps working in its own folder when the folder is moved or renamed, and never in whatever
// stands at the path by then. A folder deleted outright takes no new file any more; its work then
// refuses with `kFolderDeletedMessage` (`present`).
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ombrel::support {

inline constexpr std::string_view kFolderDeletedMessage =
    "the data folder was deleted while Ombrel was running; restart Ombrel";

class HeldFolder {
 public:
  // The folder at `path` now; none when it cannot be opened.
  static std::shared_ptr<const HeldFolder> open(const std::filesystem::path& path);

  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // False once the folder has been deleted (wherever it was moved to first): no file can be made
  // in it any more.
  bool present() const;
  // The folder's path as it was taken, with symbolic links resolved: the name its files are known
  // by in this process, whatever stands at it now.
  const std::filesystem::path& path() const { return path_; }
  // The folder's descriptor, opened with O_PATH: good for the `*at` calls and `fstat`, never for
  // reading.
  int descriptor() const { return fd_; }

 private:
  HeldFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// The file calls for paths that may lie in a held folder: a path whose folder (or which itself) is
// a living HeldFolder's path is taken relative to that folder's descriptor; any other path is used
// as it is. They answer as the system calls of the same names do (-1 and errno on failure). When
// two living HeldFolders have the same path (only tests hold two), the newest is used.
namespace held_files {
// Whether the calls below take `path` relative to a held folder: its name is then the folder's path
// as taken (resolved already) and, past it, at most one name, whatever stands at the folders above
// the held one by now.
bool held(const char* path);
int open(const char* path, int flags, mode_t mode = 0);
int stat(const char* path, struct stat* out);
int lstat(const char* path, struct stat* out);
int access(const char* path, int mode);
int unlink(const char* path);
int rename(const char* from, const char* to);
ssize_t readlink(const char* path, char* buffer, std::size_t size);
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
}  // namespace held_files

}  // namespace ombrel::support
