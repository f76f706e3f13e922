#include "fd_vfs_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <utility>

namespace {

// SQLite's standard lock bytes, so that every SQLite process on the file sees these locks.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// A file's lock regions: [start, end) of each of SQLite's three.
struct Region {
  short fd_vfs_lock::LockRegions::*field;
  off_t start;
  off_t end;
};
constexpr Region kRegions[] = {
    {&fd_vfs_lock::LockRegions::pending, kPendingByte, kPendingByte + 1},
    {&fd_vfs_lock::LockRegions::reserved, kReservedByte, kReservedByte + 1},
    {&fd_vfs_lock::LockRegions::shared, kSharedFirst, kSharedFirst + kSharedSize},
};
bool Overlaps(const Region& r, off_t start, off_t length) {
  return start < r.end && (length == 0 || start + length > r.start);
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
  fd_vfs_lock::LockRegions held;
};

// All guarded by FdVfs::Mutex(); created on first use, never destroyed.
// Every regular file that SQLite's own VFS (the base VFS) has open, one entry per descriptor.
std::vector<FileId>& BaseFiles() {
  static auto* files = new std::vector<FileId>();
  return *files;
}
// The base VFS's locks, one entry per file on which it holds any.
std::vector<BaseLocks>& BaseLockTable() {
  static auto* locks = new std::vector<BaseLocks>();
  return *locks;
}
// Descriptors (of either VFS) whose close waits until neither VFS holds a lock on their file.
std::vector<FileId>& Deferred() {
  static auto* fds = new std::vector<FileId>();
  return *fds;
}

BaseLocks* FindBaseLocks(dev_t dev, ino_t ino) {
  for (BaseLocks& l : BaseLockTable()) {
    if (l.dev == dev && l.ino == ino) return &l;
  }
  return nullptr;
}

// Whether a close of a descriptor of (dev, ino) would drop a lock of either VFS. Caller holds
// FdVfs::Mutex().
bool LocksHeld(dev_t dev, ino_t ino) {
  const FdVfs::Inode* inode = fd_vfs_lock::FindInode(dev, ino);
  return (inode != nullptr && inode->lock_count > 0) || FindBaseLocks(dev, ino) != nullptr;
}

// Closes the deferred descriptors of (dev, ino) once no lock of either VFS is left on it.
// Caller holds FdVfs::Mutex().
void FlushDeferred(dev_t dev, ino_t ino) {
  if (LocksHeld(dev, ino)) return;
  const auto same = [dev, ino](const FileId& f) { return f.dev == dev && f.ino == ino; };
  auto& deferred = Deferred();
  for (const FileId& f : deferred) {
    if (same(f)) close(f.fd);  // no retry: the number may already be reused
  }
  deferred.erase(std::remove_if(deferred.begin(), deferred.end(), same), deferred.end());
}

// Sets (or, with F_UNLCK, releases) a record lock on the inode's lock descriptor without
// waiting. Returns 0 or the errno of the failure. The kernel does not set a lock of this
// process against one of SQLite's own VFS in the same process, so that check is made here.
// Caller holds FdVfs::Mutex().
int SetLock(FdVfs::Inode* inode, short type, off_t start, off_t length) {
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

using OpenCall = int (*)(const char*, int, int);
using CloseCall = int (*)(int);
using FcntlCall = int (*)(int, int, ...);
OpenCall base_open = nullptr;    // fixed once TrackBaseVfs has run
CloseCall base_close = nullptr;
FcntlCall base_fcntl = nullptr;

// SQLite's own VFS in this process (connections by path) sets POSIX locks of this very process
// on the files it opens, and POSIX drops every lock of the process on a file at any close of
// one of its descriptors. SQLite lets a VFS replace the system calls of its default VFS; these
// three see that VFS's opens, closes and lock calls, so that the two VFSes keep each other's
// locks (as two processes would) and neither's close drops the other's. SQLite's VFS closes a
// database descriptor only while it holds no lock on the file (it parks it otherwise).
int TrackedOpen(const char* path, int flags, int mode) {
  const int fd = base_open(path, flags, mode);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard lock(FdVfs::Mutex());
    BaseFiles().push_back({fd, st.st_dev, st.st_ino});
  }
  return fd;
}

int TrackedClose(int fd) {
  std::lock_guard lock(FdVfs::Mutex());
  auto& files = BaseFiles();
  const auto found = std::find_if(files.begin(), files.end(), [fd](const FileId& f) { return f.fd == fd; });
  if (found == files.end()) return base_close(fd);
  const FileId closed = *found;
  files.erase(found);
  const FdVfs::Inode* inode = fd_vfs_lock::FindInode(closed.dev, closed.ino);
  if (inode != nullptr && inode->lock_count > 0) {
    Deferred().push_back(closed);  // would drop the descriptor connections' locks
    return 0;
  }
  return base_close(fd);
}

int TrackedFcntl(int fd, int op, ...) {
  va_list args;
  va_start(args, op);
  void* arg = va_arg(args, void*);  // as the C library's fcntl reads it, whatever the op
  va_end(args);
  if (op != F_SETLK && op != F_SETLKW && op != F_GETLK) return base_fcntl(fd, op, arg);

  auto* lock = static_cast<struct flock*>(arg);
  std::lock_guard guard(FdVfs::Mutex());
  const auto& files = BaseFiles();
  const auto found = std::find_if(files.begin(), files.end(), [fd](const FileId& f) { return f.fd == fd; });
  if (found == files.end() || lock->l_whence != SEEK_SET) return base_fcntl(fd, op, arg);
  const FileId file = *found;
  FdVfs::Inode* inode = fd_vfs_lock::FindInode(file.dev, file.ino);
  const bool ours = inode != nullptr && inode->held.Conflicts(lock->l_type, lock->l_start, lock->l_len);
  if (op == F_GETLK) {
    if (!ours) return base_fcntl(fd, op, arg);
    lock->l_type = F_WRLCK;
    lock->l_pid = getpid();
    return 0;
  }
  if (lock->l_type != F_UNLCK && ours) {
    errno = EAGAIN;
    return -1;
  }
  const int rc = base_fcntl(fd, op, arg);
  if (rc != 0) return rc;
  BaseLocks* base = FindBaseLocks(file.dev, file.ino);
  if (base == nullptr && lock->l_type != F_UNLCK) {
    BaseLockTable().push_back({file.dev, file.ino, {}});
    base = &BaseLockTable().back();
  }
  if (base != nullptr) {
    base->held.Apply(lock->l_type, lock->l_start, lock->l_len);
    if (base->held.Empty()) {
      auto& table = BaseLockTable();
      table.erase(table.begin() + (base - table.data()));
      FlushDeferred(file.dev, file.ino);
    }
  }
  return rc;
}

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

namespace fd_vfs_lock {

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

bool LockRegions::Empty() const { return pending == F_UNLCK && reserved == F_UNLCK && shared == F_UNLCK; }

void TrackBaseVfs(sqlite3_vfs* base) {
  if (base->iVersion < 3 || base->xSetSystemCall == nullptr || base->xGetSystemCall == nullptr) return;
  auto open_call = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
  auto close_call = reinterpret_cast<CloseCall>(base->xGetSystemCall(base, "close"));
  auto fcntl_call = reinterpret_cast<FcntlCall>(base->xGetSystemCall(base, "fcntl"));
  if (open_call == nullptr || close_call == nullptr || fcntl_call == nullptr) return;
  base_open = open_call;
  base_close = close_call;
  base_fcntl = fcntl_call;
  const std::pair<const char*, sqlite3_syscall_ptr> calls[] = {
      {"open", reinterpret_cast<sqlite3_syscall_ptr>(&TrackedOpen)},
      {"close", reinterpret_cast<sqlite3_syscall_ptr>(&TrackedClose)},
      {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&TrackedFcntl)},
  };
  for (const auto& [name, call] : calls) base->xSetSystemCall(base, name, call);
}

void CloseFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && LocksHeld(st.st_dev, st.st_ino)) {
    Deferred().push_back({fd, st.st_dev, st.st_ino});
    return;
  }
  close(fd);  // no retry: the number may already be reused
}

std::vector<FdVfs::Inode*>& Inodes() {
  static auto* inodes = new std::vector<FdVfs::Inode*>();
  return *inodes;
}

FdVfs::Inode* FindInode(dev_t dev, ino_t ino) {
  for (FdVfs::Inode* inode : Inodes()) {
    if (inode->dev == dev && inode->ino == ino) return inode;
  }
  return nullptr;
}

void ClosePendingFds(FdVfs::Inode* inode) {
  for (int fd : inode->pending_fds) CloseFd(fd);
  inode->pending_fds.clear();
}

void ReleaseDatabaseFd(FdVfs::Inode* inode, int fd) {
  if (inode == nullptr) {
    CloseFd(fd);
    return;
  }
  inode->pending_fds.push_back(fd);
  if (inode->lock_count == 0) ClosePendingFds(inode);
}

namespace {
bool Refuse(const char* message) {
  FdVfs::open_error_code = SQLITE_CANTOPEN;
  FdVfs::open_error_message = message;
  return false;
}
}  // namespace

bool JoinInode(FdVfs::File* file, int db_fd, const struct stat& db_st, const struct stat& journal_st,
               bool writable) {
  FdVfs::Inode* inode = FindInode(db_st.st_dev, db_st.st_ino);
  if (inode != nullptr &&
      (inode->journal_dev != journal_st.st_dev || inode->journal_ino != journal_st.st_ino)) {
    return Refuse("Cannot open database because a different journal file is already being used for this database");
  }
  // A file that is one open database's journal and another's database would be truncated or
  // rolled back by one connection under the other's feet, with no error for either. The inode
  // table knows every database and journal open through this VFS in the process.
  for (const FdVfs::Inode* other : Inodes()) {
    if (other == inode) continue;
    if (other->dev == journal_st.st_dev && other->ino == journal_st.st_ino) {
      return Refuse("Cannot open database because its journal file is a database that is already open");
    }
    if (other->journal_dev == db_st.st_dev && other->journal_ino == db_st.st_ino) {
      return Refuse("Cannot open database because the database file is the journal file of a database that is "
                    "already open");
    }
    if (other->journal_dev == journal_st.st_dev && other->journal_ino == journal_st.st_ino) {
      return Refuse("Cannot open database because its journal file is already being used for a different database");
    }
  }
  if (inode != nullptr) {
    if (writable && !inode->writable) {
      // A write lock needs a descriptor open for writing; the read-only one it replaces may
      // carry this process's locks, so it waits like any other database descriptor.
      const int lock_fd = fcntl(db_fd, F_DUPFD_CLOEXEC, 3);
      if (lock_fd < 0) return false;
      ReleaseDatabaseFd(inode, inode->lock_fd);
      inode->lock_fd = lock_fd;
      inode->writable = true;
    }
  } else {
    const int lock_fd = fcntl(db_fd, F_DUPFD_CLOEXEC, 3);
    if (lock_fd < 0) return false;
    inode = new FdVfs::Inode();
    inode->dev = db_st.st_dev;
    inode->ino = db_st.st_ino;
    inode->journal_dev = journal_st.st_dev;
    inode->journal_ino = journal_st.st_ino;
    inode->lock_fd = lock_fd;
    inode->writable = writable;
    Inodes().push_back(inode);
  }
  inode->ref_count += 1;
  file->inode = inode;
  file->lock_level = SQLITE_LOCK_NONE;
  return true;
}

}  // namespace fd_vfs_lock

// Follows SQLite's own unix locking: the process's locks on a file are one set of POSIX record
// locks on the inode's lock_fd, and the inode's counts say which connections of the process
// stand behind them. Lock order: FdVfs::Mutex only; it is released before xUnlock is called.
int FdVfs::xLock(sqlite3_file* file, int level) {
  auto* f = static_cast<File*>(file);
  if (f->lock_level >= level) return SQLITE_OK;
  std::unique_lock lock(Mutex());
  Inode* inode = f->inode;
  const int old = f->lock_level;

  // Another connection of the process holds a lock that excludes this one.
  if (f->lock_level != inode->lock_level && (inode->lock_level >= SQLITE_LOCK_PENDING || level > SQLITE_LOCK_SHARED)) {
    return SQLITE_BUSY;
  }

  if (level == SQLITE_LOCK_SHARED &&
      (inode->lock_level == SQLITE_LOCK_SHARED || inode->lock_level == SQLITE_LOCK_RESERVED)) {
    // Another connection of the process already reads: its record lock covers this one too.
    f->lock_level = SQLITE_LOCK_SHARED;
    inode->shared_count += 1;
    inode->lock_count += 1;
  } else if (level == SQLITE_LOCK_SHARED) {
    // The PENDING byte is held across the SHARED request so that no writer that is waiting for
    // its EXCLUSIVE lock is starved by a stream of new readers.
    if (const int error = SetLock(inode, F_RDLCK, kPendingByte, 1)) return FromErrno(error, SQLITE_IOERR_LOCK);
    const int shared_error = SetLock(inode, F_RDLCK, kSharedFirst, kSharedSize);
    const int release_error = SetLock(inode, F_UNLCK, kPendingByte, 1);
    if (shared_error != 0) return FromErrno(shared_error, SQLITE_IOERR_LOCK);
    if (release_error != 0) return SQLITE_IOERR_UNLOCK;
    inode->lock_count += 1;
    inode->shared_count = 1;
    f->lock_level = SQLITE_LOCK_SHARED;
    inode->lock_level = SQLITE_LOCK_SHARED;
  } else if (level == SQLITE_LOCK_RESERVED) {
    if (const int error = SetLock(inode, F_WRLCK, kReservedByte, 1)) return FromErrno(error, SQLITE_IOERR_LOCK);
    f->lock_level = SQLITE_LOCK_RESERVED;
    inode->lock_level = SQLITE_LOCK_RESERVED;
  } else {
    // EXCLUSIVE (and PENDING, which SQLite never asks for alone). PENDING is kept when the
    // EXCLUSIVE step fails, so that no new reader starts while the writer retries.
    if (f->lock_level == SQLITE_LOCK_RESERVED) {
      if (const int error = SetLock(inode, F_WRLCK, kPendingByte, 1)) return FromErrno(error, SQLITE_IOERR_LOCK);
      f->lock_level = SQLITE_LOCK_PENDING;
      inode->lock_level = SQLITE_LOCK_PENDING;
    }
    // Another connection of the process still reads; its SHARED lock is this process's own,
    // so the kernel would not refuse the write lock below.
    if (inode->shared_count > 1) return SQLITE_BUSY;
    if (const int error = SetLock(inode, F_WRLCK, kSharedFirst, kSharedSize)) {
      return FromErrno(error, SQLITE_IOERR_LOCK);
    }
    f->lock_level = SQLITE_LOCK_EXCLUSIVE;
    inode->lock_level = SQLITE_LOCK_EXCLUSIVE;
  }
  lock.unlock();

  // A file unlinked or replaced by rename keeps working on its old inode, which nobody else
  // will ever lock again: a transaction there would be invisible to every other process.
  if (old == SQLITE_LOCK_NONE || (old == SQLITE_LOCK_SHARED && level >= SQLITE_LOCK_RESERVED)) {
    if (Unlinked(f->fd) || Unlinked(f->journal_fd)) {
      xUnlock(file, old == SQLITE_LOCK_NONE ? SQLITE_LOCK_NONE : SQLITE_LOCK_SHARED);
      RecordError(f, SQLITE_CANTOPEN, kReplacedMessage);
      return SQLITE_CANTOPEN;
    }
  }
  return SQLITE_OK;
}

int FdVfs::xUnlock(sqlite3_file* file, int level) {
  auto* f = static_cast<File*>(file);
  if (f->lock_level <= level) return SQLITE_OK;
  std::lock_guard lock(Mutex());
  Inode* inode = f->inode;
  if (f->lock_level > SQLITE_LOCK_SHARED) {
    if (level == SQLITE_LOCK_SHARED && SetLock(inode, F_RDLCK, kSharedFirst, kSharedSize) != 0) {
      return SQLITE_IOERR_RDLOCK;
    }
    if (SetLock(inode, F_UNLCK, kPendingByte, 2) != 0) return SQLITE_IOERR_UNLOCK;
    inode->lock_level = SQLITE_LOCK_SHARED;
  }
  if (level == SQLITE_LOCK_NONE) {
    int rc = SQLITE_OK;
    if (--inode->shared_count == 0) {
      if (SetLock(inode, F_UNLCK, 0, 0) != 0) {
        rc = SQLITE_IOERR_UNLOCK;
        f->lock_level = SQLITE_LOCK_NONE;
      }
      inode->lock_level = SQLITE_LOCK_NONE;
    }
    // Only now that no connection of the process holds a lock may descriptors of the file close.
    if (--inode->lock_count == 0) {
      fd_vfs_lock::ClosePendingFds(inode);
      FlushDeferred(inode->dev, inode->ino);
    }
    if (rc != SQLITE_OK) return rc;
  }
  f->lock_level = level;
  return SQLITE_OK;
}

int FdVfs::xCheckReservedLock(sqlite3_file* file, int* out) {
  std::lock_guard lock(Mutex());
  const Inode* inode = static_cast<File*>(file)->inode;
  const BaseLocks* base = FindBaseLocks(inode->dev, inode->ino);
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

int FdVfs::xClose(sqlite3_file* file) {
  auto* f = static_cast<File*>(file);
  xUnlock(file, SQLITE_LOCK_NONE);  // takes the mutex itself; it is not recursive
  std::lock_guard lock(Mutex());
  auto& files = MainFiles();
  files.erase(std::remove(files.begin(), files.end(), f), files.end());
  if (f->journal_fd >= 0) fd_vfs_lock::CloseFd(f->journal_fd);  // no lock is ever held on a journal
  Inode* inode = f->inode;
  fd_vfs_lock::ReleaseDatabaseFd(inode, f->fd);
  if (--inode->ref_count == 0) {
    auto& inodes = fd_vfs_lock::Inodes();
    inodes.erase(std::remove(inodes.begin(), inodes.end(), inode), inodes.end());
    fd_vfs_lock::ClosePendingFds(inode);
    fd_vfs_lock::CloseFd(inode->lock_fd);
    const dev_t dev = inode->dev;
    const ino_t ino = inode->ino;
    delete inode;
    FlushDeferred(dev, ino);
  }
  f->inode = nullptr;
  f->fd = -1;
  f->journal_fd = -1;
  return SQLITE_OK;
}
