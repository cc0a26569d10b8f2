#pragma once
// One process per data folder: a lock on a file in the folder, held for the life of the process.
// A second Ombrel on the same folder would run start-up recovery over the first one's live work
// (publish runs in flight marked outcome-unknown, their claims cleared), so it stops before it
// opens the store. The lock is `flock` on `ombrel.lock`: the kernel releases it when the process
// ends however it ends, so a crash never leaves the folder locked.
#include <expected>
#include <filesystem>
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
  // A folder held by another process is refused with "Ombrel is already running: ...".
  static std::expected<DataDirLock, DataDirLockError> acquire(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  DataDirLock(std::filesystem::path data_dir, int fd) : data_dir_(std::move(data_dir)), fd_(fd) {}
  std::filesystem::path data_dir_;
  int fd_ = -1;
};

}  // namespace ombrel::app_state
