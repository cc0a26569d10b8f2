#pragma once
// One process per data folder: a lock on the folder, held for the life of the process. A second
// Ombrel on the same folder would run start-up recovery over the first one's live work (publish
// runs in flight marked outcome-unknown, their claims cleared), so it stops before it opens the
// store. The kernel releases the lock when the process ends however it ends, so a crash never
// leaves the folder locked.
//
// The lock is `flock` on two descriptors, both taken without waiting, either one held elsewhere
// refusing the start:
// - the folder itself (a read-only directory descriptor): it holds whatever happens to the names
//   inside the folder; a lock on a file alone is lost to the next process once that file is
//   deleted or another renamed over it, since that process locks the new file at the name;
// - the file `ombrel.lock` in the folder, the lock of earlier versions, kept so that such a
//   version and this one still exclude each other.
// What the file system refuses is decided so that the start goes on wherever the file's lock alone
// let it (the folder's lock only adds to it):
// - the folder's lock not taken for any reason but being held (the folder not opened, or NFS,
//   which takes `flock` as a lock on the whole file and refuses it on a read-only descriptor with
//   EBADF): the file's lock alone, with a warning in the log;
// - the file's lock refused because the file system keeps no locks (ENOLCK, EOPNOTSUPP, ENOSYS: NFS
//   mounted without locks, some FUSE file systems): the folder's lock alone, or, when that was
//   refused too, no lock at all, the start going on with a warning in the log (nothing then keeps
//   a second Ombrel off the folder); any other refusal of the file's lock stops the start.
//
// The lock holds the folder, not its path: the folder moved away (or deleted, and another made at
// the path) leaves the process holding it while a second Ombrel may start at the path. The lock
// therefore also keeps the folder as it was taken (`folder`), and what works in it by path checks
// that the folder at the path is still that one before it opens or writes a file there.
#include "support/held_folder.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace ombrel::app_state {

// The lock file's name in the data folder.
inline constexpr const char* kDataDirLockFile = "ombrel.lock";

struct DataDirLockError {
  // True when another process holds the folder; false when the lock could not be taken at all.
  bool in_use = false;
  std::string message;
};

class DataDirLock {
 public:
  // Takes the folder's lock without waiting, creating the folder and the lock file when missing.
  // A folder held by another process is refused with "Ombrel is already running: ...". The
  // warnings above are logged through support::log, so the logger should be installed first.
  static std::expected<DataDirLock, DataDirLockError> acquire(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The folder as it was when locked; none when it could not be opened at all.
  const std::shared_ptr<const support::HeldFolder>& folder() const { return folder_; }

 private:
  explicit DataDirLock(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  void release();
  std::filesystem::path data_dir_;
  std::shared_ptr<const support::HeldFolder> folder_;
  int folder_fd_ = -1;  // the folder's descriptor, when its lock is held
  int file_fd_ = -1;    // the lock file's, when its lock is held
};

}  // namespace ombrel::app_state
