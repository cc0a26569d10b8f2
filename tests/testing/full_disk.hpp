#pragma once
// A full disk for the store, in process: while a `FullDisk` lives, the files SQLite writes may grow
// only by the room left, which starts at `room` bytes; a write that needs more is refused as a full
// disk refuses it (SQLite's "database or disk is full"). Writing over bytes a file already holds
// needs no room, and deleting a file (or truncating it) gives its bytes back, as on a disk.
//
// It is a SQLite file layer made the process's default before the store first opens a file (at
// load time of the test program), under the store's own `ombrel-shared-map`, which wraps whatever
// the default is then. Without a `FullDisk` alive it passes everything through unchanged.
#include <cstdint>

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

}  // namespace ombrel::testing
