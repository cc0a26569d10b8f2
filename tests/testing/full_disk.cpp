/*
 * Puts a thin layer between SQLite and the file layer that was the default before it, so that a
 * test can limit or count what is written. Each open file is a small header followed, in the same
 * block of memory, by the wrapped layer's own file object, and calls are passed on to that object.
 * Writes, truncations and deletions also go through process-wide counters guarded by one mutex.
 * `FullDisk` and `KillAfterWrites` hold nothing themselves: they switch those counters on when
 * made and off when destroyed, so at most one of each may live at a time.
 */
#include "testing/full_disk.hpp"

#include "support/held_folder.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace ombrel::testing {

namespace {

std::mutex room_mutex;
bool full = false;
std::int64_t room_left = 0;

// The bytes written while a KillAfterWrites lives, and its limit.
bool counting = false;
bool waiting_for_database_write = false;
std::int64_t written_bytes = 0;
std::optional<std::int64_t> kill_limit;

// Counts a write of `bytes`; the process ends instead when it would pass the limit.
void count_write(std::int64_t bytes, bool to_database) {
  std::lock_guard lock(room_mutex);
  if (!counting) return;
  if (waiting_for_database_write && !to_database) return;
  waiting_for_database_write = false;
  // A write that lands exactly on the limit still goes through: with a limit of 4096 and 4000
  // bytes written, 96 more pass and one byte after that kills. SIGKILL cannot be caught, so no
  // destructor or exit handler tidies the files up.
  if (kill_limit && written_bytes + bytes > *kill_limit) std::raise(SIGKILL);
  written_bytes += bytes;
}

sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs full_disk_vfs;

// `base` has to stay the first member: SQLite only knows the `sqlite3_file*`, and the casts here
// turn it back into a `File*`.
struct File {
  sqlite3_file base;
  bool database = false;  // a database file itself, not a log or journal
};
// The wrapped layer's file object starts at `sizeof(File)`, so that size must keep it aligned for
// 64-bit members.
static_assert(sizeof(File) % alignof(std::int64_t) == 0);

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1); }

// Takes `bytes` of room, or answers false when the disk has not that much left.
bool take_room(std::int64_t bytes) {
  // Zero or negative `bytes` means the write stays within what the file already holds. A refused
  // request leaves `room_left` as it was.
  std::lock_guard lock(room_mutex);
  if (!full || bytes <= 0) return true;
  if (bytes > room_left) return false;
  room_left -= bytes;
  return true;
}

void give_room(std::int64_t bytes) {
  std::lock_guard lock(room_mutex);
  if (full && bytes > 0) room_left += bytes;
}

int close_file(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int read_file(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int write_file(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  // Only growth costs room. In a file of 4096 bytes, writing 4096 at offset 0 needs 0, at offset
  // 4096 it needs 4096, and at offset 8192 it needs 8192, as the gap is charged too. When the size
  // cannot be read, the file counts as empty.
  sqlite3_int64 size = 0;
  if (real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK) size = 0;
  if (!take_room(offset + amount - size)) return SQLITE_FULL;
  // Comes after the room check, so a refused write is not counted, and before the real write, so
  // the killing one never reaches the file. All of `amount` counts here, overwritten bytes
  // included.
  count_write(amount, reinterpret_cast<File*>(f)->database);
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int truncate_file(sqlite3_file* f, sqlite3_int64 to) {
  sqlite3_int64 size = 0;
  if (real(f)->pMethods->xFileSize(real(f), &size) == SQLITE_OK) {
    if (to > size && !take_room(to - size)) return SQLITE_FULL;
    if (to < size) give_room(size - to);
  }
  return real(f)->pMethods->xTruncate(real(f), to);
}
int sync_file(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int lock_file(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int unlock_file(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int file_control(sqlite3_file* f, int op, void* argument) {
  return real(f)->pMethods->xFileControl(real(f), op, argument);
}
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
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// The entries are positional and must follow the order of `sqlite3_io_methods`. Version 3 tells
// SQLite that the shared-memory and the fetch methods are present.
const sqlite3_io_methods methods = {
    3,           close_file,   read_file,   write_file,     truncate_file, sync_file,
    file_size,   lock_file,    unlock_file, check_reserved, file_control,  sector_size,
    device_characteristics, shm_map, shm_lock, shm_barrier, shm_unmap, fetch, unfetch,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite hands over raw memory, so the initializers in `File` never run and both fields are set
  // by hand. `pMethods` stays null unless the open succeeds, because SQLite calls `xClose` on a
  // failed open whose `pMethods` is set.
  file->pMethods = nullptr;
  reinterpret_cast<File*>(file)->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = base_vfs->xOpen(base_vfs, name, real(file), flags, out_flags);
  if (rc == SQLITE_OK) file->pMethods = &methods;
  return rc;
}

int delete_file(sqlite3_vfs*, const char* name, int sync_folder) {
  struct stat metadata {};
  // The size has to be read before the deletion, as there is nothing left to measure afterwards;
  // it is given back only once the deletion has succeeded.
  const bool sized = support::held_files::stat(name, &metadata) == 0;
  const int rc = base_vfs->xDelete(base_vfs, name, sync_folder);
  if (rc == SQLITE_OK && sized) give_room(metadata.st_size);
  return rc;
}
int access_file(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, size, out);
}
int randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return base_vfs->xSleep(base_vfs, microseconds); }
int current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int last_error(sqlite3_vfs*, int size, char* out) { return base_vfs->xGetLastError(base_vfs, size, out); }
int current_time_ms(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

// Made the default when the test program loads, before any store opens a file.
bool install() {
  // Must be looked up before this layer is registered: afterwards the default is this layer
  // itself, and each call would forward to itself without end.
  base_vfs = sqlite3_vfs_find(nullptr);
  full_disk_vfs = sqlite3_vfs{};
  full_disk_vfs.iVersion = 2;
  // SQLite allocates this many bytes for each file it opens, so they must cover the header and the
  // wrapped layer's object behind it.
  full_disk_vfs.szOsFile = static_cast<int>(sizeof(File)) + base_vfs->szOsFile;
  full_disk_vfs.mxPathname = base_vfs->mxPathname;
  full_disk_vfs.zName = "ombrel-test-full-disk";
  full_disk_vfs.xOpen = open_file;
  full_disk_vfs.xDelete = delete_file;
  full_disk_vfs.xAccess = access_file;
  full_disk_vfs.xFullPathname = full_pathname;
  full_disk_vfs.xRandomness = randomness;
  full_disk_vfs.xSleep = sleep_for;
  full_disk_vfs.xCurrentTime = current_time;
  full_disk_vfs.xGetLastError = last_error;
  full_disk_vfs.xCurrentTimeInt64 = current_time_ms;
  // The 1 makes this layer the default, which is how stores come to use it without naming it.
  return sqlite3_vfs_register(&full_disk_vfs, 1) == SQLITE_OK;
}

const bool installed = install();

}  // namespace

FullDisk::FullDisk(std::int64_t room) {
  if (!installed) throw std::runtime_error("the full-disk file layer is not installed");
  std::lock_guard lock(room_mutex);
  full = true;
  room_left = room;
}

FullDisk::~FullDisk() {
  std::lock_guard lock(room_mutex);
  full = false;
}

std::int64_t FullDisk::room() const {
  std::lock_guard lock(room_mutex);
  return room_left;
}

KillAfterWrites::KillAfterWrites(std::optional<std::int64_t> limit, CountFrom from) {
  if (!installed) throw std::runtime_error("the full-disk file layer is not installed");
  std::lock_guard lock(room_mutex);
  counting = true;
  waiting_for_database_write = from == CountFrom::first_database_write;
  // Each new count starts from zero. With `first_database_write` it stays zero until such a write
  // comes, and that write is the first one counted.
  written_bytes = 0;
  kill_limit = limit;
}

KillAfterWrites::~KillAfterWrites() {
  std::lock_guard lock(room_mutex);
  counting = false;
  waiting_for_database_write = false;
  kill_limit.reset();
}

std::int64_t KillAfterWrites::written() const {
  std::lock_guard lock(room_mutex);
  return written_bytes;
}

int status_of_a_process(const std::function<int()>& body) {
  const pid_t child = fork();
  // `_Exit` skips exit handlers, static destructors and the flushing of stdio buffers, all of
  // which the child copied from the parent and would otherwise run a second time. Only the low 8
  // bits of the answer survive in the status, so 256 reads as 0. The counters are copied by the
  // fork as well: what the child writes does not change the parent's.
  if (child == 0) std::_Exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

}  // namespace ombrel::testing
