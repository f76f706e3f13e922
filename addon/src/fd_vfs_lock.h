// The per-file record that the descriptor connections of the process share, and the closing of
// main files. POSIX drops every record lock a process holds on a file when ANY of its
// descriptors for that file is closed, so no descriptor of a database file is closed while a
// connection of the process holds a lock on it: it waits in its inode's `pending_fds`.
//
// Locks are SQLite's five levels on its standard lock bytes (PENDING 0x40000000, RESERVED
// 0x40000001, SHARED the 510 bytes after), set as non-blocking POSIX record locks on the
// inode's `lock_fd` (open-file-description locks where the system has them, see
// fd_vfs_lock.cpp), so every SQLite process on the file honours them. Between connections of
// this process the inode's levels and counts decide, as the kernel does not keep a process
// apart from itself. The VFS never waits: SQLITE_BUSY goes to the connection's busy handler.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "fd_vfs.h"

// One per (dev, ino) with an open main file in this process.
// Guarded by FdVfs::Mutex(): ref_count, shared_count, lock_count, lock_level, lock_fd,
// writable, pending_fds. Fixed while ref_count > 0: dev, ino, journal_dev, journal_ino.
// Invariants: in FdVfs::Inodes() exactly while ref_count > 0; no descriptor of the file is
// closed while lock_count > 0.
struct FdVfs::Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t journal_dev = 0;  // the journal the first opener gave; later openers must give the same
  ino_t journal_ino = 0;
  int ref_count = 0;      // open main files pointing here
  int shared_count = 0;   // of those, files holding at least SHARED
  int lock_count = 0;     // of those, files holding any lock
  int lock_level = 0;     // the strongest lock of the process on the file
  int lock_fd = -1;       // owned; the descriptor every record lock of the process goes through
  bool writable = false;  // lock_fd was duplicated from a read-write descriptor
  std::vector<int> pending_fds;  // owned; duplicates of closed files, waiting for lock_count 0
};

namespace fd_vfs_lock {

// Every inode of the process. Guarded by FdVfs::Mutex(); created on first use, never destroyed.
std::vector<FdVfs::Inode*>& Inodes();

// Attaches a new main file to the inode of its database file, creating it when needed.
// Caller holds FdVfs::Mutex(). `db_fd` is the file's fresh database duplicate (borrowed: the
// file keeps it), `db_st` / `journal_st` the identities of the two files, `writable` whether
// the database descriptor is read-write. On success the file's `inode` is set and true is
// returned. On failure nothing is attached and the thread's open_error_* may hold a message.
bool JoinInode(FdVfs::File* file, int db_fd, const struct stat& db_st, const struct stat& journal_st,
               bool writable);

// Disposes of a database duplicate that no main file owns any more: closed at once when the
// process holds no lock on the file, else parked in the inode's `pending_fds`. `inode` may be
// null (no inode of that file in the process): then no lock can be held and `fd` is closed.
// Caller holds FdVfs::Mutex(). Takes ownership of `fd`.
void ReleaseDatabaseFd(FdVfs::Inode* inode, int fd);

// Closes a descriptor of a database or journal file of this VFS, unless SQLite's own VFS has
// the same file open in this process: closing it would drop that VFS's POSIX locks, so it
// waits until the base VFS has closed its last descriptor of the file. Caller holds
// FdVfs::Mutex(). Takes ownership of `fd`.
void CloseFd(int fd);

// Routes the open and close system calls of SQLite's own VFS `base` through this file, so that
// CloseFd knows which files it has open. Called once, by FdVfs::Register; a base VFS that does
// not let its system calls be replaced is left alone.
void TrackBaseVfs(sqlite3_vfs* base);

// Closes every descriptor in `pending_fds`. Caller holds FdVfs::Mutex().
void ClosePendingFds(FdVfs::Inode* inode);

// The inode of (dev, ino), or null. Caller holds FdVfs::Mutex().
FdVfs::Inode* FindInode(dev_t dev, ino_t ino);

}  // namespace fd_vfs_lock
