#include "support/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel::support {

std::shared_ptr<const HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const HeldFolder>(new HeldFolder(path, fd, metadata.st_dev, metadata.st_ino));
}

HeldFolder::~HeldFolder() { ::close(fd_); }

bool HeldFolder::in_place() const {
  struct stat metadata {};
  return ::stat(path_.c_str(), &metadata) == 0 && metadata.st_dev == device_ && metadata.st_ino == inode_;
}

}  // namespace ombrel::support
