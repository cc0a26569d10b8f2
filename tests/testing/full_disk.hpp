#pragma once
// A full disk for the store, in process: while a `FullDisk` lives, the files SQLite writes may grow
// only by the room left, which starts at `room` bytes; a write that needs more is refused as a full
// disk refuses it (SQLite's "database or disk is full"). Writing over bytes a file already holds
// needs no room, and deleting a file (or truncating it) gives its bytes back, as on a disk.
//
// The same layer also ends the process midway, as `kill -9` or a power cut would: while a
// `KillAfterWrites` lives, the write that takes the bytes written to files past its limit is never
// made, and the process ends by SIGKILL. The bytes are counted from its making, or from the first
// write to a database file itself (not to its log or journal): in write-ahead logging that write
// is a checkpoint's, which only follows a commit.
//
// It is a SQLite file layer made the process's default before the store first opens a file (at
// load time of the test program), under the store's own `ombrel-shared-map`, which wraps whatever
// the default is then. Without a `FullDisk` or a `KillAfterWrites` alive it passes everything
// through unchanged.
#include <cstdint>
#include <functional>
#include <optional>

namespace ombrel::testing {

class FullDisk {
 public:
  explicit FullDisk(std::int64_t room = 0);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // The room left now.
  std::int64_t room() const;
};

class KillAfterWrites {
 public:
  enum class CountFrom { now, first_database_write };

  // `limit` none: nothing is killed, the bytes are only counted.
  explicit KillAfterWrites(std::optional<std::int64_t> limit, CountFrom from = CountFrom::now);
  ~KillAfterWrites();
  KillAfterWrites(const KillAfterWrites&) = delete;
  KillAfterWrites& operator=(const KillAfterWrites&) = delete;

  // The bytes written to files since the count began.
  std::int64_t written() const;
};

// Runs `body` in a process of its own and answers its wait status (`waitpid`): it exits with what
// `body` answers, unless a `KillAfterWrites` ends it first. The child has only the calling thread,
// so no other thread of the caller may hold what `body` needs.
int status_of_a_process(const std::function<int()>& body);

}  // namespace ombrel::testing
