// A file system without shared memory, for a program under test: loaded with LD_PRELOAD, it makes
// every memory map of a file whose name ends in "-shm" (SQLite's index of a write-ahead log) fail
// with ENODEV, as some network and FUSE file systems answer. Every other map goes through.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static int names_shared_memory(int fd) {
  if (fd < 0) return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 4) return 0;
  target[length] = '\0';
  return strcmp(target + length - 4, "-shm") == 0;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (names_shared_memory(fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  // The system call itself: no other library's map stands between.
  return (void*)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
