#pragma once
// A folder the process works in by its path (the data folder), pinned as it was when taken: a
// descriptor of its own keeps the folder's identity (device and inode), so that the folder at the
// path can be told apart from it once the folder has been moved, deleted or replaced. Files are
// opened and written in the folder by path (SQLite opens its log and journal by name beside the
// store), so once the path names another folder, or none, nothing is opened or written there: the
// work refuses with `kFolderMovedMessage` instead.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

namespace ombrel::support {

inline constexpr std::string_view kFolderMovedMessage =
    "the data folder was moved or deleted while Ombrel was running; restart Ombrel";

class HeldFolder {
 public:
  // The folder at `path` now; none when it cannot be opened.
  static std::shared_ptr<const HeldFolder> open(const std::filesystem::path& path);

  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // True while the folder at the path is still this one.
  bool in_place() const;
  const std::filesystem::path& path() const { return path_; }
  // The folder's descriptor, opened with O_PATH: good for `openat` and `fstat`, never for reading.
  int descriptor() const { return fd_; }

 private:
  HeldFolder(std::filesystem::path path, int fd, dev_t device, ino_t inode)
      : path_(std::move(path)), fd_(fd), device_(device), inode_(inode) {}
  std::filesystem::path path_;
  int fd_;
  // Kept from the descriptor: the inode cannot be reused by another folder while it is open.
  dev_t device_;
  ino_t inode_;
};

}  // namespace ombrel::support
