#pragma once
// One memory map of the store file for every connection of the process.
//
// SQLite maps the file once per connection (PRAGMA mmap_size), and a connection's first read of a
// page faults that page into its own map: a pooled connection that has not yet read a queue's index
// pays a page fault for each of its pages (1,300 for the count of a queue of 100,000 messages, about
// ten times the count itself), and the facet reads that visit every message row pay one per row.
// The VFS "ombrel-shared-map" wraps the platform's own and answers SQLite's page fetches of a main
// database file from one read-only map per file (device and inode) shared by its connections, so a
// page that any connection has read is read by every other one without a fault. Everything else
// (reads, writes, locks, the journal and WAL files) goes to the platform's VFS unchanged.
//
// A map covers the whole file as it was when mapped, for every connection whose mmap_size is not
// 0 (whatever its value: one map costs address space once, not once per connection, and a store
// of 110,000 realistic messages is 1.6 GB, past the 1 GiB a connection used to map, and past the
// 2 GiB SQLite lets a connection set); a fetch past it maps the file again at its new size. SQLite fetches only pages
// below the database's size under its read lock, so no fetch reaches past the file's end. A map that is no longer the
// newest is unmapped once nothing fetched from it is held; the newest stays until the file's last connection closes.
//
// When the program loads (before `main`, so before any other thread uses SQLite, which reads its
// table of system calls without a lock while `xSetSystemCall` changes it), the platform VFS's own
// file calls (open, stat, lstat, access, unlink, readlink, mkdir, rmdir) are routed through
// `support::held_files`, for every store of the process and whatever VFS wraps the platform's: the
// database, its journal, its log and the log's index, and the folder's fsync, are opened, tested
// and deleted in the store's held folder (`support::HeldFolder`), never in whatever stands at the
// folder's path once it has been moved. A name in a held folder is its own full path (the folder's
// was resolved when taken): the folders above it are not resolved again, so a parent renamed, with
// a link, another folder or nothing left at its old name, neither refuses the file nor sends it
// elsewhere.
#include <sqlite3.h>

namespace ombrel::database {

// The VFS's name, registered (not as the default) on first use.
const char* shared_map_vfs_name();

}  // namespace ombrel::database
