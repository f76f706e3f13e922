// The per-file record that the descriptor connections of the process share, and the closing of
// main files. POSIX drops every record lock a process holds on a file when ANY of its
// descriptors for that file is closed, so no descriptor of a database file is closed while a
// connection of the process holds a lock on it: it waits in its inode's `pending_fds`.
//
// Locks are SQLite's five levels on its standard lock bytes (PENDING 0x40000000, RESERVED
// 0x40000001, SHARED the 510 bytes after), set as non-blocking POSIX record locks on the
// inode's `lock_fd`, so every SQLite process on the file honours them. Between connections of
// this process the inode's levels and counts decide, as the kernel does not keep a process
// apart from itself. The VFS never waits: SQLITE_BUSY goes to the connection's busy handler.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "fd_vfs.h"

namespace fd_vfs_lock {

// The record locks that one owner in this process holds on SQLite's three lock regions of a
// file (PENDING byte, RESERVED byte, SHARED range): F_UNLCK, F_RDLCK or F_WRLCK each. The
// kernel never sets the locks of one process against each other, so the descriptor VFS and
// SQLite's own VFS (connections by path) keep these records to be set against each other.
struct LockRegions {
  short pending = F_UNLCK;
  short reserved = F_UNLCK;
  short shared = F_UNLCK;
  // Records a successful lock call (F_UNLCK releases); a length of 0 runs to the end of file.
  void Apply(short type, off_t start, off_t length);
  // Whether a lock of `type` on the range would conflict with what is held.
  bool Conflicts(short type, off_t start, off_t length) const;
  bool Empty() const;
};

}  // namespace fd_vfs_lock

// One per (dev, ino) with an open main file in this process.
// Guarded by FdVfs::Mutex(): ref_count, shared_count, lock_count, lock_level, lock_fd,
// writable, pending_fds, held. Fixed while ref_count > 0: dev, ino, journal_dev, journal_ino.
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
  fd_vfs_lock::LockRegions held;  // the record locks set through lock_fd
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

// Closes a descriptor of a database or journal file of this VFS, unless a connection of either
// VFS in this process (SQLite's own for connections by path) holds a lock on the file: closing
// it would drop that lock, so it waits until no lock is left. Caller holds FdVfs::Mutex().
// Takes ownership of `fd`.
void CloseFd(int fd);

// Routes the open, close and fcntl system calls of SQLite's own VFS `base` through this file, so
// that its locks and ours on one file are set against each other and neither's close drops the
// other's. Called once per process, before any connection opens; a base VFS that does not let
// its system calls be replaced is left alone.
void TrackBaseVfs(sqlite3_vfs* base);

// Closes every descriptor in `pending_fds`. Caller holds FdVfs::Mutex().
void ClosePendingFds(FdVfs::Inode* inode);

// The inode of (dev, ino), or null. Caller holds FdVfs::Mutex().
FdVfs::Inode* FindInode(dev_t dev, ino_t ino);

}  // namespace fd_vfs_lock
