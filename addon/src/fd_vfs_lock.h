// FdLockTable: which connections of this process hold which SQLite lock on which database file,
// and the one place where the descriptor VFS closes a descriptor of such a file.
//
// POSIX record locks belong to the process, not to a descriptor: the kernel never sets two
// connections of one process against each other, and closing ANY descriptor of a file drops
// every lock the process holds on it. So the table keeps one Inode per database file (device,
// inode number) for all descriptor connections of the process, whatever thread they run on:
// their levels and counts decide between them, and one set of POSIX locks on the inode's lock
// descriptor stands for all of them towards other processes. Those are SQLite's five levels on
// its standard lock bytes (PENDING 0x40000000, RESERVED 0x40000001, SHARED the 510 bytes after),
// set without waiting, so every SQLite process on the file honours them; SQLITE_BUSY goes to the
// connection's busy handler. A descriptor of a file on which a lock is held is never closed: it
// waits in the table until the last lock goes. SQLite's own VFS in the process (connections by
// path) is seen through its replaceable system calls (TrackBaseVfs): its locks and the table's
// are set against each other as two processes' would be, and neither's close drops the other's.
//
// Threads: every method may be called on any thread. The table's mutex guards all of its state.
// Each method takes it on entry and releases it before it returns; it is not recursive, so no
// method is called with it held. While it is held only the C library is called (never SQLite,
// the VFS or JavaScript). The VFS never holds its own mutex (FdVfs::Mutex) while it calls the
// table, and the table never takes that one, so the two are never held together.
//
// The records, all under the table's mutex:
//   Inode: ref_count, shared_count, lock_count, lock_level, lock_fd, writable, pending_fds and the
//   POSIX locks held through lock_fd change; dev, ino, journal_dev, journal_ino are fixed while
//   ref_count > 0. A connection's own level (the `level` of Lock and Unlock) belongs to that
//   connection: only its thread passes it, and the table writes it only under the mutex.
// Invariants:
//   - an Inode is in the table exactly while ref_count (its joined connections) > 0;
//   - shared_count counts its connections holding at least SHARED, lock_count those holding any
//     lock, lock_level is the strongest lock among them, and every POSIX lock that the table
//     sets on the file goes through lock_fd;
//   - no descriptor of a file is closed while a connection of either VFS holds a lock on it.
// Ownership: the table owns every lock_fd and every descriptor handed to it (Leave, Release).
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

class FdLockTable {
 public:
  struct Inode;  // the per-file record; opaque outside the table

  // The process's table: created on first use, never destroyed (a worker may still use it
  // while the process exits).
  static FdLockTable& Get();

  // Attaches a new connection to the record of its database file, creating it when needed.
  // `db_fd` is the connection's database descriptor (borrowed: the connection keeps it until
  // Leave), `db_st` and `journal_st` the identities of its two files, `writable` whether `db_fd`
  // is open for reading and writing. The connection starts at SQLITE_LOCK_NONE. Returns the
  // record, or null when the file cannot be joined; `*message` is then a static text for the
  // refusal, or null.
  Inode* Join(int db_fd, const struct stat& db_st, const struct stat& journal_st, bool writable,
              const char** message);

  // Detaches a connection that has unlocked to SQLITE_LOCK_NONE and is closing: takes ownership
  // of its database and journal descriptors (either may be -1), closing each now or once no lock
  // is left on its file, and ends the record with its last connection.
  void Leave(Inode* inode, int db_fd, int journal_fd);

  // Takes ownership of `fd`, a descriptor of a database or journal file that no connection owns
  // any more, and closes it now or once no connection of either VFS holds a lock on its file.
  void Release(int fd);

  // SQLite's xLock and xUnlock for the connection whose level is `*level`, on `inode`: moves it
  // to `to` (never waiting) and returns SQLITE_OK, or SQLITE_BUSY / SQLITE_PERM / an
  // SQLITE_IOERR_* code with `*level` as the failure leaves it.
  int Lock(Inode* inode, int* level, int to);
  int Unlock(Inode* inode, int* level, int to);

  // SQLite's xCheckReservedLock: `*out` = 1 when any connection or process holds RESERVED or
  // more on the file.
  int CheckReservedLock(Inode* inode, int* out);

  // Routes the open, close and fcntl system calls of SQLite's own VFS `base` through the table.
  // Called once per process, before any connection opens; a base VFS that does not let its
  // system calls be replaced is left alone.
  void TrackBaseVfs(sqlite3_vfs* base);

 private:
  FdLockTable();
  struct State;  // everything the table keeps, with its mutex
  State& state_;  // owned; never destroyed, like the table

  // The replacement system calls of the base VFS (see TrackBaseVfs).
  static int TrackedOpen(const char* path, int flags, int mode);
  static int TrackedClose(int fd);
  static int TrackedFcntl(int fd, int op, ...);
};
