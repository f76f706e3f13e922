#include "fd_vfs_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// SQLite's standard lock bytes, so that every SQLite process on the file sees these locks.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// The record locks that one owner in this process holds on SQLite's three lock regions of a
// file (PENDING byte, RESERVED byte, SHARED range): F_UNLCK, F_RDLCK or F_WRLCK each. The
// kernel never sets the locks of one process against each other, so the table keeps these
// records, for its own locks and for those of SQLite's own VFS, to set them against each other.
struct LockRegions {
  short pending = F_UNLCK;
  short reserved = F_UNLCK;
  short shared = F_UNLCK;
  // Records a successful lock call (F_UNLCK releases); a length of 0 runs to the end of file.
  void Apply(short type, off_t start, off_t length);
  // Whether a lock of `type` on the range would conflict with what is held.
  bool Conflicts(short type, off_t start, off_t length) const;
  bool Empty() const { return pending == F_UNLCK && reserved == F_UNLCK && shared == F_UNLCK; }
};

// A file's lock regions: [start, end) of each of SQLite's three.
struct Region {
  short LockRegions::*field;
  off_t start;
  off_t end;
};
constexpr Region kRegions[] = {
    {&LockRegions::pending, kPendingByte, kPendingByte + 1},
    {&LockRegions::reserved, kReservedByte, kReservedByte + 1},
    {&LockRegions::shared, kSharedFirst, kSharedFirst + kSharedSize},
};
bool Overlaps(const Region& r, off_t start, off_t length) {
  return start < r.end && (length == 0 || start + length > r.start);
}

void LockRegions::Apply(short type, off_t start, off_t length) {
  for (const Region& r : kRegions) {
    if (Overlaps(r, start, length)) this->*r.field = type;
  }
}

bool LockRegions::Conflicts(short type, off_t start, off_t length) const {
  for (const Region& r : kRegions) {
    const short held = this->*r.field;
    if (Overlaps(r, start, length) && held != F_UNLCK && (type == F_WRLCK || held == F_WRLCK)) return true;
  }
  return false;
}

// A descriptor of a regular file, by file.
struct FileId {
  int fd;
  dev_t dev;
  ino_t ino;
};
// The locks SQLite's own VFS holds on a file, as its lock calls set them.
struct BaseLocks {
  dev_t dev;
  ino_t ino;
  LockRegions held;
};

using OpenCall = int (*)(const char*, int, int);
using CloseCall = int (*)(int);
using FcntlCall = int (*)(int, int, ...);

int FromErrno(int error, int io_error) {
  switch (error) {
    case EACCES:
    case EAGAIN:
    case ETIMEDOUT:
    case EBUSY:
    case EINTR:
    case ENOLCK:
      return SQLITE_BUSY;
    case EPERM:
      return SQLITE_PERM;
    default:
      return io_error;
  }
}

}  // namespace

// See the header for the mutex rules and invariants.
struct FdLockTable::Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t journal_dev = 0;  // the journal the first opener gave; later openers must give the same
  ino_t journal_ino = 0;
  int ref_count = 0;      // joined connections
  int shared_count = 0;   // of those, connections holding at least SHARED
  int lock_count = 0;     // of those, connections holding any lock
  int lock_level = 0;     // the strongest lock of the process's connections on the file
  int lock_fd = -1;       // owned; the descriptor every record lock of the table goes through
  bool writable = false;  // lock_fd was duplicated from a read-write descriptor
  std::vector<int> pending_fds;  // owned; descriptors of closed connections, waiting for lock_count 0
  LockRegions held;              // the record locks set through lock_fd
};

// Everything the table keeps, all guarded by `mutex`.
struct FdLockTable::State {
  std::mutex mutex;
  std::vector<Inode*> inodes;  // one per database file with a joined connection
  // Every regular file that SQLite's own VFS (the base VFS) has open, one entry per descriptor.
  std::vector<FileId> base_files;
  // The base VFS's locks, one entry per file on which it holds any.
  std::vector<BaseLocks> base_locks;
  // Descriptors (of either VFS) whose close waits until neither VFS holds a lock on their file.
  std::vector<FileId> deferred;
  // The base VFS's own system calls; fixed before TrackBaseVfs installs the replacements.
  OpenCall base_open = nullptr;
  CloseCall base_close = nullptr;
  FcntlCall base_fcntl = nullptr;

  Inode* FindInode(dev_t dev, ino_t ino);
  BaseLocks* FindBaseLocks(dev_t dev, ino_t ino);
  bool LocksHeld(dev_t dev, ino_t ino);
  void FlushDeferred(dev_t dev, ino_t ino);
  void CloseFd(int fd);
  void ClosePendingFds(Inode* inode);
  void ReleaseDatabaseFd(Inode* inode, int fd);
  int SetLock(Inode* inode, short type, off_t start, off_t length);
  // Asserts the header's invariants for `inode`, a joined record, in debug builds.
  void CheckInode(const Inode* inode) const;

  // Checks an inode's invariants when the method that changed it lets go of the mutex: declared
  // right after the lock_guard, it runs first on every way out.
  class InodeCheck {
   public:
    InodeCheck(const State& state, const Inode* inode) : state_(state), inode_(inode) {}
    ~InodeCheck() { state_.CheckInode(inode_); }
    InodeCheck(const InodeCheck&) = delete;
    InodeCheck& operator=(const InodeCheck&) = delete;

   private:
    const State& state_;
    const Inode* inode_;
  };
};

// The helpers of State expect its mutex to be held.

FdLockTable::Inode* FdLockTable::State::FindInode(dev_t dev, ino_t ino) {
  for (Inode* inode : inodes) {
    if (inode->dev == dev && inode->ino == ino) return inode;
  }
  return nullptr;
}

BaseLocks* FdLockTable::State::FindBaseLocks(dev_t dev, ino_t ino) {
  for (BaseLocks& l : base_locks) {
    if (l.dev == dev && l.ino == ino) return &l;
  }
  return nullptr;
}

// Whether a close of a descriptor of (dev, ino) would drop a lock of either VFS.
bool FdLockTable::State::LocksHeld(dev_t dev, ino_t ino) {
  const Inode* inode = FindInode(dev, ino);
  return (inode != nullptr && inode->lock_count > 0) || FindBaseLocks(dev, ino) != nullptr;
}

// Closes the deferred descriptors of (dev, ino) once no lock of either VFS is left on it.
void FdLockTable::State::FlushDeferred(dev_t dev, ino_t ino) {
  if (LocksHeld(dev, ino)) return;
  const auto same = [dev, ino](const FileId& f) { return f.dev == dev && f.ino == ino; };
  for (const FileId& f : deferred) {
    if (same(f)) close(f.fd);  // no retry: the number may already be reused
  }
  deferred.erase(std::remove_if(deferred.begin(), deferred.end(), same), deferred.end());
}

// Closes `fd` (owned) unless a connection of either VFS holds a lock on its file; then it waits
// in `deferred`.
void FdLockTable::State::CloseFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && LocksHeld(st.st_dev, st.st_ino)) {
    deferred.push_back({fd, st.st_dev, st.st_ino});
    return;
  }
  close(fd);  // no retry: the number may already be reused
}

void FdLockTable::State::CheckInode([[maybe_unused]] const Inode* inode) const {
  assert(inode->ref_count > 0);
  assert(std::find(inodes.begin(), inodes.end(), inode) != inodes.end());
  assert(0 <= inode->shared_count && inode->shared_count <= inode->lock_count &&
         inode->lock_count <= inode->ref_count);
  assert((inode->shared_count == 0) == (inode->lock_level == SQLITE_LOCK_NONE));
  assert(inode->lock_level <= SQLITE_LOCK_SHARED || inode->shared_count > 0);
  assert(inode->lock_fd >= 0);
}

void FdLockTable::State::ClosePendingFds(Inode* inode) {
  // No descriptor of the file closes while a connection of the table holds a lock on it.
  assert(inode->lock_count == 0);
  for (int fd : inode->pending_fds) CloseFd(fd);
  inode->pending_fds.clear();
}

// Disposes of a database descriptor (owned) that no connection owns any more: closed at once
// when the process holds no lock on the file, else parked in the inode's `pending_fds`. `inode`
// may be null (no record of that file): then no connection of the table holds a lock on it.
void FdLockTable::State::ReleaseDatabaseFd(Inode* inode, int fd) {
  if (inode == nullptr) {
    CloseFd(fd);
    return;
  }
  inode->pending_fds.push_back(fd);
  if (inode->lock_count == 0) ClosePendingFds(inode);
}

// Sets (or, with F_UNLCK, releases) a record lock on the inode's lock descriptor without
// waiting. Returns 0 or the errno of the failure. The kernel does not set a lock of this
// process against one of SQLite's own VFS in the same process, so that check is made here.
int FdLockTable::State::SetLock(Inode* inode, short type, off_t start, off_t length) {
  if (type != F_UNLCK) {
    const BaseLocks* base = FindBaseLocks(inode->dev, inode->ino);
    if (base != nullptr && base->held.Conflicts(type, start, length)) return EAGAIN;
  }
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  while (fcntl(inode->lock_fd, F_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  inode->held.Apply(type, start, length);
  return 0;
}

FdLockTable::FdLockTable() : state_(*new State()) {}

FdLockTable& FdLockTable::Get() {
  static auto* table = new FdLockTable();
  return *table;
}

// SQLite's own VFS in this process (connections by path) sets POSIX locks of this very process
// on the files it opens, and POSIX drops every lock of the process on a file at any close of
// one of its descriptors. SQLite lets a VFS replace the system calls of its default VFS; these
// three see that VFS's opens, closes and lock calls, so that the two VFSes keep each other's
// locks (as two processes would) and neither's close drops the other's. SQLite's VFS closes a
// database descriptor only while it holds no lock on the file (it parks it otherwise).
int FdLockTable::TrackedOpen(const char* path, int flags, int mode) {
  State& s = Get().state_;
  const int fd = s.base_open(path, flags, mode);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard lock(s.mutex);
    s.base_files.push_back({fd, st.st_dev, st.st_ino});
  }
  return fd;
}

int FdLockTable::TrackedClose(int fd) {
  State& s = Get().state_;
  std::lock_guard lock(s.mutex);
  auto& files = s.base_files;
  const auto found = std::find_if(files.begin(), files.end(), [fd](const FileId& f) { return f.fd == fd; });
  if (found == files.end()) return s.base_close(fd);
  const FileId closed = *found;
  files.erase(found);
  const Inode* inode = s.FindInode(closed.dev, closed.ino);
  if (inode != nullptr && inode->lock_count > 0) {
    s.deferred.push_back(closed);  // would drop the descriptor connections' locks
    return 0;
  }
  return s.base_close(fd);
}

int FdLockTable::TrackedFcntl(int fd, int op, ...) {
  State& s = Get().state_;
  va_list args;
  va_start(args, op);
  void* arg = va_arg(args, void*);  // as the C library's fcntl reads it, whatever the op
  va_end(args);
  if (op != F_SETLK && op != F_SETLKW && op != F_GETLK) return s.base_fcntl(fd, op, arg);

  auto* lock = static_cast<struct flock*>(arg);
  std::lock_guard guard(s.mutex);
  const auto& files = s.base_files;
  const auto found = std::find_if(files.begin(), files.end(), [fd](const FileId& f) { return f.fd == fd; });
  if (found == files.end() || lock->l_whence != SEEK_SET) return s.base_fcntl(fd, op, arg);
  const FileId file = *found;
  const Inode* inode = s.FindInode(file.dev, file.ino);
  const bool ours = inode != nullptr && inode->held.Conflicts(lock->l_type, lock->l_start, lock->l_len);
  if (op == F_GETLK) {
    if (!ours) return s.base_fcntl(fd, op, arg);
    lock->l_type = F_WRLCK;
    lock->l_pid = getpid();
    return 0;
  }
  if (lock->l_type != F_UNLCK && ours) {
    errno = EAGAIN;
    return -1;
  }
  const int rc = s.base_fcntl(fd, op, arg);
  if (rc != 0) return rc;
  BaseLocks* base = s.FindBaseLocks(file.dev, file.ino);
  if (base == nullptr && lock->l_type != F_UNLCK) {
    s.base_locks.push_back({file.dev, file.ino, {}});
    base = &s.base_locks.back();
  }
  if (base != nullptr) {
    base->held.Apply(lock->l_type, lock->l_start, lock->l_len);
    if (base->held.Empty()) {
      s.base_locks.erase(s.base_locks.begin() + (base - s.base_locks.data()));
      s.FlushDeferred(file.dev, file.ino);
    }
  }
  return rc;
}

void FdLockTable::TrackBaseVfs(sqlite3_vfs* base) {
  if (base->iVersion < 3 || base->xSetSystemCall == nullptr || base->xGetSystemCall == nullptr) return;
  auto open_call = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
  auto close_call = reinterpret_cast<CloseCall>(base->xGetSystemCall(base, "close"));
  auto fcntl_call = reinterpret_cast<FcntlCall>(base->xGetSystemCall(base, "fcntl"));
  if (open_call == nullptr || close_call == nullptr || fcntl_call == nullptr) return;
  State& s = state_;
  s.base_open = open_call;
  s.base_close = close_call;
  s.base_fcntl = fcntl_call;
  const std::pair<const char*, sqlite3_syscall_ptr> calls[] = {
      {"open", reinterpret_cast<sqlite3_syscall_ptr>(&TrackedOpen)},
      {"close", reinterpret_cast<sqlite3_syscall_ptr>(&TrackedClose)},
      {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&TrackedFcntl)},
  };
  for (const auto& [name, call] : calls) base->xSetSystemCall(base, name, call);
}

void FdLockTable::Release(int fd) {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  struct stat st;
  s.ReleaseDatabaseFd(fstat(fd, &st) == 0 ? s.FindInode(st.st_dev, st.st_ino) : nullptr, fd);
}

FdLockTable::Inode* FdLockTable::Join(int db_fd, const struct stat& db_st, const struct stat& journal_st,
                                      bool writable, const char** message) {
  *message = nullptr;
  State& s = state_;
  std::lock_guard lock(s.mutex);
  Inode* inode = s.FindInode(db_st.st_dev, db_st.st_ino);
  if (inode != nullptr &&
      (inode->journal_dev != journal_st.st_dev || inode->journal_ino != journal_st.st_ino)) {
    *message = "Cannot open database because a different journal file is already being used for this database";
    return nullptr;
  }
  // A file that is one open database's journal and another's database would be truncated or
  // rolled back by one connection under the other's feet, with no error for either. The table
  // knows every database and journal open through the descriptor VFS in the process.
  for (const Inode* other : s.inodes) {
    if (other == inode) continue;
    if (other->dev == journal_st.st_dev && other->ino == journal_st.st_ino) {
      *message = "Cannot open database because its journal file is a database that is already open";
      return nullptr;
    }
    if (other->journal_dev == db_st.st_dev && other->journal_ino == db_st.st_ino) {
      *message = "Cannot open database because the database file is the journal file of a database that is "
                 "already open";
      return nullptr;
    }
    if (other->journal_dev == journal_st.st_dev && other->journal_ino == journal_st.st_ino) {
      *message = "Cannot open database because its journal file is already being used for a different database";
      return nullptr;
    }
  }
  if (inode != nullptr) {
    if (writable && !inode->writable) {
      // A write lock needs a descriptor open for writing; the read-only one it replaces may
      // carry this process's locks, so it waits like any other database descriptor.
      const int lock_fd = fcntl(db_fd, F_DUPFD_CLOEXEC, 3);
      if (lock_fd < 0) return nullptr;
      s.ReleaseDatabaseFd(inode, inode->lock_fd);
      inode->lock_fd = lock_fd;
      inode->writable = true;
    }
  } else {
    const int lock_fd = fcntl(db_fd, F_DUPFD_CLOEXEC, 3);
    if (lock_fd < 0) return nullptr;
    inode = new Inode();
    inode->dev = db_st.st_dev;
    inode->ino = db_st.st_ino;
    inode->journal_dev = journal_st.st_dev;
    inode->journal_ino = journal_st.st_ino;
    inode->lock_fd = lock_fd;
    inode->writable = writable;
    s.inodes.push_back(inode);
  }
  inode->ref_count += 1;
  s.CheckInode(inode);
  return inode;
}

void FdLockTable::Leave(Inode* inode, int db_fd, int journal_fd) {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  if (journal_fd >= 0) s.CloseFd(journal_fd);  // the table never locks a journal
  if (db_fd >= 0) s.ReleaseDatabaseFd(inode, db_fd);
  if (--inode->ref_count > 0) s.CheckInode(inode);
  if (inode->ref_count == 0) {
    s.inodes.erase(std::remove(s.inodes.begin(), s.inodes.end(), inode), s.inodes.end());
    s.ClosePendingFds(inode);
    s.CloseFd(inode->lock_fd);
    const dev_t dev = inode->dev;
    const ino_t ino = inode->ino;
    delete inode;
    s.FlushDeferred(dev, ino);
  }
}

// Follows SQLite's own unix locking: the process's locks on a file are one set of POSIX record
// locks on the inode's lock_fd, and the inode's counts say which connections of the process
// stand behind them.
int FdLockTable::Lock(Inode* inode, int* level, int to) {
  if (*level >= to) return SQLITE_OK;
  State& s = state_;
  std::lock_guard lock(s.mutex);
  State::InodeCheck check(s, inode);

  // Another connection of the process holds a lock that excludes this one.
  if (*level != inode->lock_level && (inode->lock_level >= SQLITE_LOCK_PENDING || to > SQLITE_LOCK_SHARED)) {
    return SQLITE_BUSY;
  }

  if (to == SQLITE_LOCK_SHARED &&
      (inode->lock_level == SQLITE_LOCK_SHARED || inode->lock_level == SQLITE_LOCK_RESERVED)) {
    // Another connection of the process already reads: its record lock covers this one too.
    *level = SQLITE_LOCK_SHARED;
    inode->shared_count += 1;
    inode->lock_count += 1;
  } else if (to == SQLITE_LOCK_SHARED) {
    // The PENDING byte is held across the SHARED request so that no writer that is waiting for
    // its EXCLUSIVE lock is starved by a stream of new readers.
    if (const int error = s.SetLock(inode, F_RDLCK, kPendingByte, 1)) return FromErrno(error, SQLITE_IOERR_LOCK);
    const int shared_error = s.SetLock(inode, F_RDLCK, kSharedFirst, kSharedSize);
    const int release_error = s.SetLock(inode, F_UNLCK, kPendingByte, 1);
    if (shared_error != 0) return FromErrno(shared_error, SQLITE_IOERR_LOCK);
    if (release_error != 0) return SQLITE_IOERR_UNLOCK;
    inode->lock_count += 1;
    inode->shared_count = 1;
    *level = SQLITE_LOCK_SHARED;
    inode->lock_level = SQLITE_LOCK_SHARED;
  } else if (to == SQLITE_LOCK_RESERVED) {
    if (const int error = s.SetLock(inode, F_WRLCK, kReservedByte, 1)) return FromErrno(error, SQLITE_IOERR_LOCK);
    *level = SQLITE_LOCK_RESERVED;
    inode->lock_level = SQLITE_LOCK_RESERVED;
  } else {
    // EXCLUSIVE (and PENDING, which SQLite never asks for alone). PENDING is kept when the
    // EXCLUSIVE step fails, so that no new reader starts while the writer retries.
    if (*level == SQLITE_LOCK_RESERVED) {
      if (const int error = s.SetLock(inode, F_WRLCK, kPendingByte, 1)) return FromErrno(error, SQLITE_IOERR_LOCK);
      *level = SQLITE_LOCK_PENDING;
      inode->lock_level = SQLITE_LOCK_PENDING;
    }
    // Another connection of the process still reads; its SHARED lock is this process's own,
    // so the kernel would not refuse the write lock below.
    if (inode->shared_count > 1) return SQLITE_BUSY;
    if (const int error = s.SetLock(inode, F_WRLCK, kSharedFirst, kSharedSize)) {
      return FromErrno(error, SQLITE_IOERR_LOCK);
    }
    *level = SQLITE_LOCK_EXCLUSIVE;
    inode->lock_level = SQLITE_LOCK_EXCLUSIVE;
  }
  return SQLITE_OK;
}

int FdLockTable::Unlock(Inode* inode, int* level, int to) {
  if (*level <= to) return SQLITE_OK;
  State& s = state_;
  std::lock_guard lock(s.mutex);
  State::InodeCheck check(s, inode);
  if (*level > SQLITE_LOCK_SHARED) {
    if (to == SQLITE_LOCK_SHARED && s.SetLock(inode, F_RDLCK, kSharedFirst, kSharedSize) != 0) {
      return SQLITE_IOERR_RDLOCK;
    }
    if (s.SetLock(inode, F_UNLCK, kPendingByte, 2) != 0) return SQLITE_IOERR_UNLOCK;
    inode->lock_level = SQLITE_LOCK_SHARED;
  }
  if (to == SQLITE_LOCK_NONE) {
    int rc = SQLITE_OK;
    if (--inode->shared_count == 0) {
      if (s.SetLock(inode, F_UNLCK, 0, 0) != 0) {
        rc = SQLITE_IOERR_UNLOCK;
        *level = SQLITE_LOCK_NONE;
      }
      inode->lock_level = SQLITE_LOCK_NONE;
    }
    // Only now that no connection of the process holds a lock may descriptors of the file close.
    if (--inode->lock_count == 0) {
      s.ClosePendingFds(inode);
      s.FlushDeferred(inode->dev, inode->ino);
    }
    if (rc != SQLITE_OK) return rc;
  }
  *level = to;
  return SQLITE_OK;
}

int FdLockTable::CheckReservedLock(Inode* inode, int* out) {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  const BaseLocks* base = s.FindBaseLocks(inode->dev, inode->ino);
  if (inode->lock_level > SQLITE_LOCK_SHARED || (base != nullptr && base->held.reserved != F_UNLCK)) {
    *out = 1;
    return SQLITE_OK;
  }
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kReservedByte;
  probe.l_len = 1;
  if (fcntl(inode->lock_fd, F_GETLK, &probe) != 0) {
    *out = 0;
    return SQLITE_IOERR_CHECKRESERVEDLOCK;
  }
  *out = probe.l_type != F_UNLCK ? 1 : 0;
  return SQLITE_OK;
}
