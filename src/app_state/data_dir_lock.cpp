#include "app_state/data_dir_lock.hpp"

#include "support/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace ombrel::app_state {

namespace {

constexpr const char* kLogTarget = "ombrel_lib::app_state";

// Takes the exclusive lock on `fd` without waiting: 0 when held, else the error number.
int lock_now(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The answers of a file system that keeps no locks at all (NFS mounted without them, some FUSE
// file systems), as against a lock that could not be taken this time.
bool locks_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS; }

}  // namespace

std::expected<DataDirLock, DataDirLockError> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DataDirLockError{false, "Failed to create database directory: " + ec.message()});
  const DataDirLockError in_use{
      true, "Ombrel is already running: another Ombrel process uses the data folder " + data_dir.string()};

  // Holds what has been locked so far; an early return lets go of it. Every descriptor is opened
  // close-on-exec: a program started from here (a restart, a credential process) must not inherit
  // the lock and keep the folder held after this process has gone.
  DataDirLock lock(data_dir);
  // The folder's descriptor and the lock file are opened in the folder that was taken here, so
  // that the lock and the folder kept for the checks are one and the same.
  lock.folder_ = support::HeldFolder::open(data_dir);
  const int at = lock.folder_ ? lock.folder_->descriptor() : AT_FDCWD;
  const auto file_path = data_dir / kDataDirLockFile;
  int folder_err = 0;
  if (const int folder = ::openat(at, lock.folder_ ? "." : data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folder < 0) {
    folder_err = errno;
  } else if (folder_err = lock_now(folder); folder_err == 0) {
    lock.folder_fd_ = folder;
  } else {
    ::close(folder);
    if (folder_err == EWOULDBLOCK) return std::unexpected(in_use);
  }

  const int file = ::openat(at, lock.folder_ ? kDataDirLockFile : file_path.c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    const int err = errno;
    return std::unexpected(DataDirLockError{
        false, "Failed to open the data folder's lock file " + file_path.string() + ": " + std::strerror(err)});
  }
  const int file_err = lock_now(file);
  if (file_err == 0) {
    lock.file_fd_ = file;
  } else {
    ::close(file);
    if (file_err == EWOULDBLOCK) return std::unexpected(in_use);
    if (!locks_unsupported(file_err)) {
      return std::unexpected(DataDirLockError{
          false, "Failed to lock the data folder " + data_dir.string() + ": " + std::strerror(file_err)});
    }
  }

  if (lock.folder_fd_ < 0 && lock.file_fd_ >= 0) {
    support::log::warn(kLogTarget,
                       "The data folder {} cannot be locked itself ({}); it is locked through its lock file alone, "
                       "which no longer keeps a second Ombrel off once the file is deleted or replaced",
                       data_dir.string(), std::strerror(folder_err));
  } else if (lock.folder_fd_ < 0) {
    support::log::warn(kLogTarget,
                       "The data folder {} cannot be locked on this file system ({}); Ombrel runs without the lock, "
                       "and nothing keeps a second Ombrel off the folder",
                       data_dir.string(), std::strerror(file_err));
  }
  return lock;
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept
    : data_dir_(std::move(other.data_dir_)),
      folder_(std::move(other.folder_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    release();
    data_dir_ = std::move(other.data_dir_);
    folder_ = std::move(other.folder_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() { release(); }

// Closing a descriptor releases its lock.
void DataDirLock::release() {
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
  if (file_fd_ >= 0) ::close(std::exchange(file_fd_, -1));
}

}  // namespace ombrel::app_state
