#include "database/shared_map.hpp"

#include "support/held_folder.hpp"
#include "support/log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ombrel::database {

namespace {

constexpr const char* kName = "ombrel-shared-map";

// One mapping of a file's first `size` bytes, and how many fetched pages of it are held.
struct Region {
  char* base = nullptr;
  sqlite3_int64 size = 0;
  int held = 0;
};

// The maps of one file: the newest last. `fd` is a read-only descriptor of our own; it is closed
// only with the file's last connection of this VFS, after SQLite has closed its own descriptor of
// that connection (closing any descriptor of a file drops the process's POSIX locks on it).
struct SharedMap {
  int fd = -1;
  int files = 0;
  std::vector<Region> regions;
};

using FileKey = std::pair<dev_t, ino_t>;

std::mutex maps_mutex;
std::map<FileKey, SharedMap> maps;  // nodes stay put while the map changes
sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs shared_vfs;

struct File {
  sqlite3_file base;
  SharedMap* map;        // for a main database file; null for the others
  sqlite3_int64 limit;   // the connection's mmap_size: 0 reads without the map
};
// The platform's file follows ours in the same allocation.
static_assert(sizeof(File) % alignof(std::int64_t) == 0);

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1); }
File* self(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

void unmap(Region& region) { ::munmap(region.base, static_cast<std::size_t>(region.size)); }

int close_file(sqlite3_file* file) {
  File* f = self(file);
  const int rc = real(file)->pMethods->xClose(real(file));
  if (f->map) {
    std::lock_guard lock(maps_mutex);
    if (--f->map->files == 0) {
      for (auto& region : f->map->regions) unmap(region);
      ::close(f->map->fd);
      std::erase_if(maps, [&](const auto& entry) { return &entry.second == f->map; });
    }
    f->map = nullptr;
  }
  return rc;
}

int read_file(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int write_file(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int truncate_file(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int sync_file(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int lock_file(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int unlock_file(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shm_unmap(sqlite3_file* f, int delete_flag) { return real(f)->pMethods->xShmUnmap(real(f), delete_flag); }

int file_control(sqlite3_file* f, int op, void* argument) {
  // The limit of a main database file's map is kept here and never reaches the platform's file,
  // which would otherwise map the file itself (for writes that grow it).
  if (op == SQLITE_FCNTL_MMAP_SIZE && self(f)->map != nullptr && argument != nullptr) {
    auto& limit = *static_cast<sqlite3_int64*>(argument);
    const sqlite3_int64 wanted = limit;
    limit = self(f)->limit;
    if (wanted >= 0) self(f)->limit = wanted;
    return SQLITE_OK;
  }
  return real(f)->pMethods->xFileControl(real(f), op, argument);
}

int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  File* file = self(f);
  if (!file->map) return real(f)->pMethods->xFetch(real(f), offset, amount, out);
  *out = nullptr;
  const sqlite3_int64 end = offset + amount;
  if (file->limit <= 0) return SQLITE_OK;  // no map for this connection: read instead
  std::lock_guard lock(maps_mutex);
  SharedMap& map = *file->map;
  if (map.regions.empty() || map.regions.back().size < end) {
    struct stat metadata {};
    if (::fstat(map.fd, &metadata) != 0) return SQLITE_OK;
    const sqlite3_int64 size = metadata.st_size;
    if (size < end) return SQLITE_OK;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, map.fd, 0);
    if (base == MAP_FAILED) return SQLITE_OK;
    // Older maps whose pages are all given back go; the others when their last page comes back.
    std::erase_if(map.regions, [](Region& region) {
      if (region.held > 0) return false;
      unmap(region);
      return true;
    });
    map.regions.push_back(Region{static_cast<char*>(base), size, 0});
  }
  Region& newest = map.regions.back();
  ++newest.held;
  *out = newest.base + offset;
  return SQLITE_OK;
}

int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  File* file = self(f);
  if (!file->map) return real(f)->pMethods->xUnfetch(real(f), offset, page);
  // No page: SQLite gives its map up to see the file's new size; the shared map shows the file as
  // it is, and a fetch past its end maps the file again.
  if (page == nullptr) return SQLITE_OK;
  std::lock_guard lock(maps_mutex);
  auto& regions = file->map->regions;
  const auto* at = static_cast<const char*>(page);
  for (auto it = regions.begin(); it != regions.end(); ++it) {
    if (at < it->base || at >= it->base + it->size) continue;
    if (--it->held == 0 && std::next(it) != regions.end()) {
      unmap(*it);
      regions.erase(it);
    }
    break;
  }
  return SQLITE_OK;
}

const sqlite3_io_methods methods = {
    3,           close_file,   read_file,   write_file,  truncate_file, sync_file,
    file_size,   lock_file,    unlock_file, check_reserved, file_control, sector_size,
    device_characteristics, shm_map, shm_lock, shm_barrier, shm_unmap, fetch, unfetch,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = self(file);
  f->base.pMethods = nullptr;
  f->map = nullptr;
  f->limit = 0;
  const int rc = base_vfs->xOpen(base_vfs, name, real(file), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  f->base.pMethods = &methods;
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) return SQLITE_OK;
  // The map is read through a descriptor of our own, opened for the file's first connection only
  // (closing a second one would drop the locks that the others hold); without one, pages are read
  // as usual.
  struct stat metadata {};
  if (support::held_files::stat(name, &metadata) != 0) return SQLITE_OK;
  std::lock_guard lock(maps_mutex);
  auto it = maps.find(FileKey{metadata.st_dev, metadata.st_ino});
  if (it == maps.end()) {
    const int fd = support::held_files::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return SQLITE_OK;
    struct stat opened {};
    // A file replaced since SQLite opened it is not mapped; the descriptor stays open (with the
    // file's locks, whoever holds them) and is given to nobody.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != metadata.st_dev || opened.st_ino != metadata.st_ino) {
      return SQLITE_OK;
    }
    it = maps.emplace(FileKey{metadata.st_dev, metadata.st_ino}, SharedMap{}).first;
    it->second.fd = fd;
  }
  ++it->second.files;
  f->map = &it->second;
  return SQLITE_OK;
}

int delete_file(sqlite3_vfs*, const char* name, int sync_folder) {
  return base_vfs->xDelete(base_vfs, name, sync_folder);
}
int access_file(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
// A name in a held folder is given back as it is: the folder's path was resolved when it was taken,
// and the platform's own would resolve the folders above it again by path, meeting whatever stands
// there now (a link left at a renamed parent's old name, which SQLITE_OPEN_NOFOLLOW refuses, or
// names another folder).
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!support::held_files::held(name)) return base_vfs->xFullPathname(base_vfs, name, size, out);
  const std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}
int randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return base_vfs->xSleep(base_vfs, microseconds); }
int current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int last_error(sqlite3_vfs*, int size, char* out) { return base_vfs->xGetLastError(base_vfs, size, out); }
int current_time_ms(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

// SQLite's "open" takes its mode as an int; the other calls have the system's own signatures.
int held_open(const char* path, int flags, int mode) {
  return support::held_files::open(path, flags, static_cast<mode_t>(mode));
}

// Every unix VFS (whatever wraps it) shares one table of system calls. The folder's own fsync
// opens the folder with "open" by its path, which lands on the held folder's descriptor as well.
bool route_file_calls_through_held_folders() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr) {
    support::log::warn("ombrel_lib::database", "SQLite's unix file layer is missing; the store works by path");
    return false;
  }
  const std::pair<const char*, sqlite3_syscall_ptr> calls[] = {
      {"open", reinterpret_cast<sqlite3_syscall_ptr>(held_open)},
      {"stat", reinterpret_cast<sqlite3_syscall_ptr>(&support::held_files::stat)},
      {"lstat", reinterpret_cast<sqlite3_syscall_ptr>(&support::held_files::lstat)},
      {"access", reinterpret_cast<sqlite3_syscall_ptr>(&support::held_files::access)},
      {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(&support::held_files::unlink)},
      {"readlink", reinterpret_cast<sqlite3_syscall_ptr>(&support::held_files::readlink)},
      {"mkdir", reinterpret_cast<sqlite3_syscall_ptr>(&support::held_files::mkdir)},
      {"rmdir", reinterpret_cast<sqlite3_syscall_ptr>(&support::held_files::rmdir)},
  };
  for (const auto& [name, call] : calls) {
    if (unix_vfs->xSetSystemCall(unix_vfs, name, call) != SQLITE_OK) {
      support::log::warn("ombrel_lib::database", "SQLite's unix file layer has no system call \"{}\" to replace", name);
    }
  }
  return true;
}

// Replaced when the program loads, before `main` and so before any other thread: SQLite reads its
// table of system calls without a lock, so `xSetSystemCall` is not safe while another thread uses
// SQLite (and the store's first connection may open on any thread).
[[maybe_unused]] const bool routed = route_file_calls_through_held_folders();

}  // namespace

const char* shared_map_vfs_name() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    shared_vfs = sqlite3_vfs{};
    shared_vfs.iVersion = 2;
    shared_vfs.szOsFile = static_cast<int>(sizeof(File)) + base_vfs->szOsFile;
    shared_vfs.mxPathname = base_vfs->mxPathname;
    shared_vfs.zName = kName;
    shared_vfs.xOpen = open_file;
    shared_vfs.xDelete = delete_file;
    shared_vfs.xAccess = access_file;
    shared_vfs.xFullPathname = full_pathname;
    shared_vfs.xRandomness = randomness;
    shared_vfs.xSleep = sleep_for;
    shared_vfs.xCurrentTime = current_time;
    shared_vfs.xGetLastError = last_error;
    shared_vfs.xCurrentTimeInt64 = current_time_ms;
    sqlite3_vfs_register(&shared_vfs, 0);
  });
  return kName;
}

}  // namespace ombrel::database
