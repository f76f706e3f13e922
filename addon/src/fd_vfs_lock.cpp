#include "fd_vfs_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace fd_vfs_lock {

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
  for (int fd : inode->pending_fds) close(fd);  // no retry: the number may already be reused
  inode->pending_fds.clear();
}

void ReleaseDatabaseFd(FdVfs::Inode* inode, int fd) {
  if (inode == nullptr) {
    close(fd);
    return;
  }
  inode->pending_fds.push_back(fd);
  if (inode->lock_count == 0) ClosePendingFds(inode);
}

bool JoinInode(FdVfs::File* file, int db_fd, const struct stat& db_st, const struct stat& journal_st,
               bool writable) {
  FdVfs::Inode* inode = FindInode(db_st.st_dev, db_st.st_ino);
  if (inode != nullptr) {
    if (inode->journal_dev != journal_st.st_dev || inode->journal_ino != journal_st.st_ino) {
      FdVfs::open_error_code = SQLITE_CANTOPEN;
      FdVfs::open_error_message =
          "Cannot open database because a different journal file is already being used for this database";
      return false;
    }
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

// The levels and counts below are what the process knows of its own locks; they decide when a
// parked descriptor may be closed. No record lock is taken yet (see fd_vfs_lock.h).
int FdVfs::xLock(sqlite3_file* file, int level) {
  auto* f = static_cast<File*>(file);
  if (f->lock_level >= level) return SQLITE_OK;
  std::lock_guard lock(Mutex());
  Inode* inode = f->inode;
  if (f->lock_level == SQLITE_LOCK_NONE) {
    inode->shared_count += 1;
    inode->lock_count += 1;
  }
  f->lock_level = level;
  inode->lock_level = std::max(inode->lock_level, level);
  return SQLITE_OK;
}

int FdVfs::xUnlock(sqlite3_file* file, int level) {
  auto* f = static_cast<File*>(file);
  if (f->lock_level <= level) return SQLITE_OK;
  std::lock_guard lock(Mutex());
  Inode* inode = f->inode;
  if (f->lock_level >= SQLITE_LOCK_RESERVED) inode->lock_level = SQLITE_LOCK_SHARED;
  if (level == SQLITE_LOCK_NONE) {
    if (--inode->shared_count == 0) inode->lock_level = SQLITE_LOCK_NONE;
    if (--inode->lock_count == 0) fd_vfs_lock::ClosePendingFds(inode);
  }
  f->lock_level = level;
  return SQLITE_OK;
}

int FdVfs::xCheckReservedLock(sqlite3_file* file, int* out) {
  std::lock_guard lock(Mutex());
  *out = static_cast<File*>(file)->inode->lock_level > SQLITE_LOCK_SHARED ? 1 : 0;
  return SQLITE_OK;
}

int FdVfs::xClose(sqlite3_file* file) {
  auto* f = static_cast<File*>(file);
  xUnlock(file, SQLITE_LOCK_NONE);  // takes the mutex itself; it is not recursive
  std::lock_guard lock(Mutex());
  auto& files = MainFiles();
  files.erase(std::remove(files.begin(), files.end(), f), files.end());
  if (f->journal_fd >= 0) close(f->journal_fd);  // no lock is ever held on a journal
  Inode* inode = f->inode;
  fd_vfs_lock::ReleaseDatabaseFd(inode, f->fd);
  if (--inode->ref_count == 0) {
    auto& inodes = fd_vfs_lock::Inodes();
    inodes.erase(std::remove(inodes.begin(), inodes.end(), inode), inodes.end());
    fd_vfs_lock::ClosePendingFds(inode);
    close(inode->lock_fd);
    delete inode;
  }
  f->inode = nullptr;
  f->fd = -1;
  f->journal_fd = -1;
  return SQLITE_OK;
}
