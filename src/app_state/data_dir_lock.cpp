#include "app_state/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace ombrel::app_state {

std::expected<DataDirLock, DataDirLockError> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DataDirLockError{false, "Failed to create database directory: " + ec.message()});
  const auto file = data_dir / kDataDirLockFile;
  // Close-on-exec: a program started from here (a restart, a credential process) must not inherit
  // the lock and keep the folder held after this process has gone.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        DataDirLockError{false, "Failed to open the data folder's lock file " + file.string() + ": " + std::strerror(errno)});
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(DataDirLockError{
          true, "Ombrel is already running: another Ombrel process uses the data folder " + data_dir.string()});
    }
    return std::unexpected(
        DataDirLockError{false, "Failed to lock the data folder " + data_dir.string() + ": " + std::strerror(err)});
  }
  return DataDirLock(data_dir, fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept
    : data_dir_(std::move(other.data_dir_)), fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    data_dir_ = std::move(other.data_dir_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ombrel::app_state
