/*
 * Implements a SQLite VFS that opens a database and its rollback journal through descriptors the
 * caller already holds, under generated names that begin with "fd:". Any other name goes to the
 * process's default VFS, and so do all calls that are not about files. Open places the descriptors
 * and the name in the pending_* fields, then calls sqlite3_open_v2. That call reaches xOpen, and
 * OpenMain takes the pending values, duplicates both descriptors and joins the file to
 * FdLockTable. Journal opens, deletes and access checks find their main file by name in MainFiles,
 * under Mutex. When a failure would otherwise reach the caller as a bare code, a specific message
 * is left on the main file or in open_error_message, and TakeRecordedError or Open hands it back.
 */
#include "fd_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr const char* kVfsName = "veltra-sqlite3-fd";
constexpr const char* kMultiDatabase =
    "Transactions that write to multiple databases are not supported by databases opened from file descriptors";
constexpr const char* kWalPragma = "journal_mode WAL is not supported for databases opened from file descriptors";

// Static storage, because sqlite3_vfs_register keeps this pointer for as long as the VFS stays
// registered.
sqlite3_vfs vfs_record;  // filled once by FdVfs::Register

// pAppData holds the default VFS captured in Register, and every call for a non-descriptor name is
// forwarded to it.
sqlite3_vfs* Base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// "fd:" followed by a decimal digit.
bool IsDescriptorName(const char* name) {
  // Journal and super-journal names also match, because only the prefix is checked. A name such as
  // "fd:x" fails the digit test and goes to the default VFS.
  return name != nullptr && std::strncmp(name, "fd:", 3) == 0 && name[3] >= '0' && name[3] <= '9';
}

// Every duplicate of the VFS is close-on-exec and never takes standard input, output or error.
int Duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// A signal that interrupts a flush or a truncation says nothing about the file: the call is
// made again, as every other call on the files is.
int TruncateFd(int fd, sqlite3_int64 size) {
  int rc;
  do {
    rc = ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc;
}
int SyncFd(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The first failing check picks the message index: 0 when fcntl fails, 1 when fstat fails or the
// file is not regular, 2 when the descriptor is write-only, 3 when writing is wanted but the
// descriptor is not read-write, 4 for append mode, 5 when the file is unlinked. `st` is filled for
// the caller's same-file test and holds meaning only when the result is null.
const char* ValidateOne(int fd, bool readonly, const char* const* messages, struct stat& st) {
  const int status = fcntl(fd, F_GETFL);
  if (status == -1) return messages[0];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return messages[1];
  const int mode = status & O_ACCMODE;
  if (mode == O_WRONLY) return messages[2];
  if (!readonly && mode != O_RDWR) return messages[3];
  if (status & O_APPEND) return messages[4];
  if (st.st_nlink == 0) return messages[5];
  return nullptr;
}

}  // namespace

// iVersion 1 means SQLite is offered no shared-memory or memory-map methods for the main file.
const sqlite3_io_methods FdVfs::main_io_methods = {
    1,        &FdVfs::xClose,       &FdVfs::xRead,        &FdVfs::xWrite,
    &FdVfs::xTruncate, &FdVfs::xSync, &FdVfs::xFileSize, &FdVfs::xLock,
    &FdVfs::xUnlock,   &FdVfs::xCheckReservedLock, &FdVfs::xFileControl, &FdVfs::xSectorSize,
    &FdVfs::xDeviceCharacteristics,
};

// Lock and Unlock both point at the no-op xJournalLock, because a journal file carries no inode in
// the lock table. Locking is done through the main file only.
const sqlite3_io_methods FdVfs::journal_io_methods = {
    1,        &FdVfs::xJournalClose, &FdVfs::xRead,       &FdVfs::xWrite,
    &FdVfs::xTruncate, &FdVfs::xSync, &FdVfs::xFileSize, &FdVfs::xJournalLock,
    &FdVfs::xJournalLock, &FdVfs::xJournalCheckReservedLock, &FdVfs::xJournalFileControl, &FdVfs::xSectorSize,
    &FdVfs::xDeviceCharacteristics,
};

// Allocated once and never destroyed, so it stays valid in closes that run after static
// destructors.
std::mutex& FdVfs::Mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Holds the open main files, each File pointing into SQLite's own file buffer. It is guarded by
// Mutex and searched by name.
std::vector<FdVfs::File*>& FdVfs::MainFiles() {
  static auto* files = new std::vector<File*>();
  return *files;
}

// A failing fstat also counts as unlinked, so callers refuse rather than go on with a descriptor
// they cannot examine.
bool FdVfs::Unlinked(int fd) noexcept {
  struct stat st;
  return fstat(fd, &st) != 0 || st.st_nlink == 0;
}

// Finds the File behind the "main" database through SQLITE_FCNTL_FILE_POINTER. IsMainFile rejects
// a main database that belongs to another VFS. A message is returned only when both the code and
// the recorded operation match the current ones, so a leftover message from an earlier step never
// labels a later error. Code and message are cleared either way.
const char* FdVfs::TakeRecordedError(sqlite3* db, int code) noexcept {
  sqlite3_file* base = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &base) != SQLITE_OK || base == nullptr ||
      !IsMainFile(base)) {
    return nullptr;
  }
  auto* file = static_cast<File*>(base);
  const char* recorded = file->error_code == code && file->error_operation == operation ? file->error_message : nullptr;
  file->error_code = 0;
  file->error_message = nullptr;
  return recorded;
}

// Stamps the message with the current value of `operation`, which TakeRecordedError compares
// later.
void FdVfs::RecordError(File* file, int code, const char* message) noexcept {
  file->error_code = code;
  file->error_message = message;
  file->error_operation = operation;
}

const char* FdVfs::Validate(int fd, int journal_fd, bool readonly) {
  // One row per descriptor; columns: not open, not regular, not for reading, not for writing,
  // append mode, deleted.
  static constexpr const char* messages[2][6] = {
      {"Cannot open database because the database file descriptor is not open",
       "Cannot open database because the database file descriptor does not refer to a regular file",
       "Cannot open database because the database file descriptor was not opened for reading",
       "Cannot open database because the database file descriptor was not opened for writing (use the \"readonly\" "
       "option)",
       "Cannot open database because the database file descriptor was opened in append mode",
       "Cannot open database because the database file has been deleted"},
      {"Cannot open database because the journal file descriptor is not open",
       "Cannot open database because the journal file descriptor does not refer to a regular file",
       "Cannot open database because the journal file descriptor was not opened for reading",
       "Cannot open database because the journal file descriptor was not opened for writing (use the \"readonly\" "
       "option)",
       "Cannot open database because the journal file descriptor was opened in append mode",
       "Cannot open database because the journal file has been deleted"},
  };
  struct stat db_st, journal_st;
  // The database is checked before the journal, so when both descriptors are bad the database's
  // message wins.
  if (const char* m = ValidateOne(fd, readonly, messages[0], db_st)) return m;
  if (const char* m = ValidateOne(journal_fd, readonly, messages[1], journal_st)) return m;
  // Two descriptors for one file, whether duplicated or opened twice, show the same device and
  // inode.
  if (db_st.st_dev == journal_st.st_dev && db_st.st_ino == journal_st.st_ino) {
    return "Cannot open database because the database and journal file descriptors refer to the same file";
  }
  // Bytes 18 and 19 of the header are the write and read format versions; 2 means WAL.
  unsigned char versions[2];
  // A file shorter than 20 bytes reads fewer than 2 bytes and passes. For example, an empty new
  // database gives n == 0 and is accepted.
  ssize_t n;
  do {
    n = pread(fd, versions, 2, 18);
  } while (n == -1 && errno == EINTR);
  if (n == 2 && versions[0] == 2 && versions[1] == 2) {
    return "Cannot open database from a file descriptor because it is in WAL mode";
  }
  return nullptr;
}

void FdVfs::TrackBaseVfs() {
  // Its own once-flag, so the default VFS reaches FdLockTable exactly once, whether the first call
  // comes from Register or from elsewhere.
  static std::once_flag track_flag;
  std::call_once(track_flag, [] { FdLockTable::Get().TrackBaseVfs(sqlite3_vfs_find(nullptr)); });
}

void FdVfs::Register() {
  TrackBaseVfs();
  // Registered with makeDflt 0, so plain opens keep using the default VFS.
  static std::once_flag init_flag;
  std::call_once(init_flag, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // Version 3, so SQLite may call xCurrentTimeInt64 and the system-call methods, which fall back
    // when the base lacks them.
    vfs_record.iVersion = 3;
    // Forwarded opens write the default VFS's file structure into the same buffer that descriptor
    // opens use as a File, so the size must cover both.
    vfs_record.szOsFile = std::max(base->szOsFile, static_cast<int>(sizeof(File)));
    vfs_record.mxPathname = base->mxPathname;
    vfs_record.pNext = nullptr;
    vfs_record.zName = kVfsName;
    vfs_record.pAppData = base;
    vfs_record.xOpen = &FdVfs::xOpen;
    vfs_record.xDelete = &FdVfs::xDelete;
    vfs_record.xAccess = &FdVfs::xAccess;
    vfs_record.xFullPathname = &FdVfs::xFullPathname;
    vfs_record.xDlOpen = &FdVfs::xDlOpen;
    vfs_record.xDlError = &FdVfs::xDlError;
    vfs_record.xDlSym = &FdVfs::xDlSym;
    vfs_record.xDlClose = &FdVfs::xDlClose;
    vfs_record.xRandomness = &FdVfs::xRandomness;
    vfs_record.xSleep = &FdVfs::xSleep;
    vfs_record.xCurrentTime = &FdVfs::xCurrentTime;
    vfs_record.xGetLastError = &FdVfs::xGetLastError;
    vfs_record.xCurrentTimeInt64 = &FdVfs::xCurrentTimeInt64;
    vfs_record.xSetSystemCall = &FdVfs::xSetSystemCall;
    vfs_record.xGetSystemCall = &FdVfs::xGetSystemCall;
    vfs_record.xNextSystemCall = &FdVfs::xNextSystemCall;
    sqlite3_vfs_register(&vfs_record, 0);
  });
}

int FdVfs::Open(int fd, int journal_fd, int flags, sqlite3** db, const char** message) {
  // Process-wide; taken also by opens that then fail, so names never repeat.
  static std::atomic<uint64_t> next_id{0};
  Register();
  const std::string name = "fd:" + std::to_string(fd) + ":" + std::to_string(next_id.fetch_add(1));
  // sqlite3_open_v2 passes only a name to xOpen, so the descriptors travel in these fields for
  // OpenMain to consume. `name` lives only in this function, and every pending field is cleared
  // before it returns.
  pending_fd = fd;
  pending_journal_fd = journal_fd;
  pending_name = name.c_str();
  open_error_code = 0;
  open_error_message = nullptr;

  *db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), db, flags, kVfsName);
  // When SQLite could not even allocate a connection, *db stays null and rc is the only code to
  // compare with.
  const int code = *db != nullptr ? sqlite3_extended_errcode(*db) : rc;
  *message = (rc != SQLITE_OK && open_error_code == code) ? open_error_message : nullptr;

  pending_fd = -1;
  pending_journal_fd = -1;
  pending_name = nullptr;
  open_error_code = 0;
  open_error_message = nullptr;
  return rc;
}

int FdVfs::xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (!IsDescriptorName(name)) return Base(vfs)->xOpen(Base(vfs), name, file, flags, out_flags);
  // Resets every field of the buffer before any descriptor path fills it.
  File* f = AsFile(file);
  *f = File{};
  if (flags & SQLITE_OPEN_MAIN_DB) return OpenMain(name, f, flags, out_flags);
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) return OpenJournal(name, f, flags, out_flags);
  // Any other kind of file opened under a descriptor name (temporary, sub-journal, WAL) is
  // refused.
  if (!(flags & SQLITE_OPEN_SUPER_JOURNAL)) return SQLITE_CANTOPEN;

  // A super-journal would have to be created by path next to a file that has no path here.
  const char* dash = std::strrchr(name, '-');
  if (dash == nullptr) return SQLITE_CANTOPEN;
  const size_t prefix = static_cast<size_t>(dash - name);
  std::lock_guard lock(Mutex());
  for (File* main : MainFiles()) {
    if (std::strlen(main->name) == prefix && std::memcmp(main->name, name, prefix) == 0) {
      RecordError(main, SQLITE_CANTOPEN, kMultiDatabase);
      break;
    }
  }
  return SQLITE_CANTOPEN;
}

int FdVfs::OpenMain(sqlite3_filename name, File* file, int flags, int* out_flags) {
  // Only the open in progress on this thread, and only once: ATTACH or a second open of a
  // descriptor name never reaches the descriptors.
  if (pending_name == nullptr || std::strcmp(pending_name, name) != 0) return SQLITE_CANTOPEN;
  const int fd = pending_fd;
  const int journal = pending_journal_fd;
  pending_name = nullptr;

  // Checks again what the open needs, without messages: any failure here yields a bare
  // SQLITE_CANTOPEN.
  const int fd_status = fcntl(fd, F_GETFL);
  const int journal_status = fcntl(journal, F_GETFL);
  struct stat db_st, journal_st;
  if (fd_status == -1 || journal_status == -1 || fstat(fd, &db_st) != 0 || fstat(journal, &journal_st) != 0) {
    return SQLITE_CANTOPEN;
  }
  const bool writable = (fd_status & O_ACCMODE) == O_RDWR;
  const bool journal_writable = (journal_status & O_ACCMODE) == O_RDWR;
  // A read-write open needs both descriptors to be O_RDWR, while a read-only open accepts either
  // mode.
  if ((flags & SQLITE_OPEN_READWRITE) && !(writable && journal_writable)) return SQLITE_CANTOPEN;

  FdLockTable& table = FdLockTable::Get();
  const int db_dup = Duplicate(fd);
  const int journal_dup = Duplicate(journal);
  Inode* inode = nullptr;
  // If either duplicate failed, inode stays null and the path below cleans up. A refusal from Join
  // becomes the message that Open returns when the codes match.
  if (db_dup >= 0 && journal_dup >= 0) {
    const char* refusal = nullptr;
    inode = table.Join(db_dup, db_st, journal_st, writable, &refusal);
    if (refusal != nullptr) {
      open_error_code = SQLITE_CANTOPEN;
      open_error_message = refusal;
    }
  }
  if (inode == nullptr) {
    // Neither duplicate may simply be closed while another connection of this process holds a
    // lock on its file: closing it would drop that lock. The journal descriptor counts too, as
    // nothing stops a caller from handing over another connection's database as a journal.
    if (db_dup >= 0) table.Release(db_dup);
    if (journal_dup >= 0) table.Release(journal_dup);
    return SQLITE_CANTOPEN;
  }
  file->fd = db_dup;
  file->lock_level = SQLITE_LOCK_NONE;
  file->inode = inode;
  file->journal_fd = journal_dup;
  file->journal_writable = journal_writable;
  // Borrowed from SQLite, which keeps the filename unchanged until xClose.
  file->name = name;
  {
    std::lock_guard lock(Mutex());
    // From here on, journal opens, xAccess and xDelete can find this connection by name.
    MainFiles().push_back(file);
  }

  file->pMethods = &main_io_methods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

// The caller holds Mutex. For example, "fd:7:0-journal" has length 14 and prefix 6, so it matches
// the main file named "fd:7:0". At least one character must come before the suffix.
FdVfs::File* FdVfs::FindMainFile(const char* name) {
  constexpr size_t kSuffix = 8;  // "-journal"
  const size_t length = std::strlen(name);
  if (length < kSuffix + 1 || std::strcmp(name + length - kSuffix, "-journal") != 0) return nullptr;
  const size_t prefix = length - kSuffix;
  for (File* main : MainFiles()) {
    if (std::strlen(main->name) == prefix && std::memcmp(main->name, name, prefix) == 0) return main;
  }
  return nullptr;
}

int FdVfs::OpenJournal(sqlite3_filename name, File* file, int flags, int* out_flags) {
  std::lock_guard lock(Mutex());
  File* main = FindMainFile(name);
  if (main == nullptr) return SQLITE_CANTOPEN;
  // A journal replaced on disk is reported on the main file, where TakeRecordedError will find it.
  if (FdVfs::Unlinked(main->journal_fd)) {
    RecordError(main, SQLITE_CANTOPEN, kReplacedMessage);
    return SQLITE_CANTOPEN;
  }
  // A journal descriptor that cannot be written turns the open into a read-only one reported
  // through out_flags, instead of a failure.
  if ((flags & SQLITE_OPEN_READWRITE) && !main->journal_writable) {
    flags &= ~(SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    flags |= SQLITE_OPEN_READONLY;
  }
  // The journal File gets only a duplicate of the main file's journal descriptor, with no inode of
  // its own. This is why its methods table locks nothing and its close only releases the
  // descriptor.
  const int dup = Duplicate(main->journal_fd);
  if (dup < 0) return SQLITE_CANTOPEN;
  file->fd = dup;
  file->name = name;
  file->pMethods = &journal_io_methods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

// Loops over short reads. At end of file the rest is zero-filled with SQLITE_IOERR_SHORT_READ, as
// SQLite requires. For example, asking for 4096 bytes with 1000 left copies 1000 and zeroes 3096.
int FdVfs::xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const int fd = AsFile(file)->fd;
  auto* out = static_cast<unsigned char*>(buffer);
  while (amount > 0) {
    const ssize_t n = pread(fd, out, static_cast<size_t>(amount), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SQLITE_IOERR_READ;
    }
    if (n == 0) {
      std::memset(out, 0, static_cast<size_t>(amount));
      return SQLITE_IOERR_SHORT_READ;
    }
    out += n;
    amount -= static_cast<int>(n);
    offset += n;
  }
  return SQLITE_OK;
}

int FdVfs::xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  const int fd = AsFile(file)->fd;
  auto* in = static_cast<const unsigned char*>(data);
  while (amount > 0) {
    const ssize_t n = pwrite(fd, in, static_cast<size_t>(amount), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT) return SQLITE_FULL;
      return SQLITE_IOERR_WRITE;
    }
    // A write of zero bytes is reported as a full disk rather than retried without end.
    if (n == 0) return SQLITE_FULL;
    in += n;
    amount -= static_cast<int>(n);
    offset += n;
  }
  return SQLITE_OK;
}

int FdVfs::xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return TruncateFd(AsFile(file)->fd, size) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int FdVfs::xSync(sqlite3_file* file, int flags) {
  const int fd = AsFile(file)->fd;
#ifdef F_FULLFSYNC
  // The mask drops SQLITE_SYNC_DATAONLY and keeps the sync type. If F_FULLFSYNC fails, plain fsync
  // is tried.
  if ((flags & 0x0f) == SQLITE_SYNC_FULL && fcntl(fd, F_FULLFSYNC, 0) == 0) return SQLITE_OK;
#else
  (void)flags;  // no full-flush control here: fsync serves every request
#endif
  return SyncFd(fd) == 0 ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int FdVfs::xFileSize(sqlite3_file* file, sqlite3_int64* out) {
  struct stat st;
  if (fstat(AsFile(file)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  *out = st.st_size;
  return SQLITE_OK;
}

int FdVfs::xSectorSize(sqlite3_file*) { return 4096; }

int FdVfs::xDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

int FdVfs::xLock(sqlite3_file* file, int level) {
  File* f = AsFile(file);
  const int old = f->lock_level;
  const int rc = FdLockTable::Get().Lock(f->inode, &f->lock_level, level);
  // A failed change, or a move down or sideways, needs no further check.
  if (rc != SQLITE_OK || old >= level) return rc;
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
  File* f = AsFile(file);
  return FdLockTable::Get().Unlock(f->inode, &f->lock_level, level);
}

int FdVfs::xCheckReservedLock(sqlite3_file* file, int* out) {
  return FdLockTable::Get().CheckReservedLock(AsFile(file)->inode, out);
}

int FdVfs::xClose(sqlite3_file* file) {
  File* f = AsFile(file);
  // Unlocks first and leaves MainFiles before Leave, so no name lookup finds a file whose
  // descriptors are being handed back.
  xUnlock(file, SQLITE_LOCK_NONE);
  {
    std::lock_guard lock(Mutex());
    auto& files = MainFiles();
    files.erase(std::remove(files.begin(), files.end(), f), files.end());
  }
  // Both duplicates go back through the lock table rather than to close(), for the reason given in
  // OpenMain.
  FdLockTable::Get().Leave(f->inode, f->fd, f->journal_fd);
  f->inode = nullptr;
  f->fd = -1;
  f->journal_fd = -1;
  return SQLITE_OK;
}

int FdVfs::xFileControl(sqlite3_file* file, int op, void* arg) {
  File* f = AsFile(file);
  switch (op) {
    case SQLITE_FCNTL_LOCKSTATE:
      *static_cast<int*>(arg) = f->lock_level;
      return SQLITE_OK;
    case SQLITE_FCNTL_VFSNAME:
      *static_cast<char**>(arg) = sqlite3_mprintf("%s", kVfsName);
      return SQLITE_OK;
    case SQLITE_FCNTL_PRAGMA: {
      auto** texts = static_cast<char**>(arg);
      if (texts[2] != nullptr && sqlite3_stricmp(texts[1], "journal_mode") == 0 &&
          sqlite3_stricmp(texts[2], "wal") == 0) {
        texts[0] = sqlite3_mprintf("%s", kWalPragma);
        return SQLITE_ERROR;
      }
      return SQLITE_NOTFOUND;
    }
    case SQLITE_FCNTL_HAS_MOVED:
      *static_cast<int*>(arg) = FdVfs::Unlinked(f->fd) ? 1 : 0;
      return SQLITE_OK;
    default:
      return SQLITE_NOTFOUND;
  }
}

int FdVfs::xDelete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  // Deleting a journal instead truncates the journal descriptor to zero. A name with no main file
  // gives SQLITE_IOERR_DELETE_NOENT.
  if (!IsDescriptorName(name)) return Base(vfs)->xDelete(Base(vfs), name, sync_dir);
  // The journal is never unlinked: its existence is its size.
  std::lock_guard lock(Mutex());
  File* main = FindMainFile(name);
  if (main == nullptr) return SQLITE_IOERR_DELETE_NOENT;
  if (TruncateFd(main->journal_fd, 0) != 0) return SQLITE_IOERR_DELETE;
  if (sync_dir != 0 && SyncFd(main->journal_fd) != 0) return SQLITE_IOERR_DELETE;
  return SQLITE_OK;
}

int FdVfs::xAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  if (!IsDescriptorName(name)) return Base(vfs)->xAccess(Base(vfs), name, flags, out);
  *out = 0;
  std::lock_guard lock(Mutex());
  File* main = FindMainFile(name);
  // The journal counts as present only when it is non-empty. A read-write query also requires the
  // journal descriptor to be writable.
  if (main == nullptr) return SQLITE_OK;  // "-wal" and every other descriptor name: absent
  struct stat journal_st;
  if (fstat(main->journal_fd, &journal_st) != 0) return SQLITE_IOERR_ACCESS;
  // An unlinked journal or database is refused here and recorded on the main file, so SQLite does
  // not read a hot journal from a replaced file.
  if (journal_st.st_nlink == 0 || FdVfs::Unlinked(main->fd)) {
    RecordError(main, SQLITE_CANTOPEN, kReplacedMessage);
    return SQLITE_CANTOPEN;
  }
  if (journal_st.st_size > 0) *out = flags == SQLITE_ACCESS_READWRITE ? (main->journal_writable ? 1 : 0) : 1;
  return SQLITE_OK;
}

int FdVfs::xFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  // Descriptor names are kept as they are. The name plus its terminating NUL must fit in `size`:
  // for example, "fd:7:0" needs 7 bytes.
  if (!IsDescriptorName(name)) return Base(vfs)->xFullPathname(Base(vfs), name, size, out);
  const size_t length = std::strlen(name);
  if (static_cast<sqlite3_int64>(length) >= size) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

void* FdVfs::xDlOpen(sqlite3_vfs* vfs, const char* name) { return Base(vfs)->xDlOpen(Base(vfs), name); }
void FdVfs::xDlError(sqlite3_vfs* vfs, int size, char* out) { Base(vfs)->xDlError(Base(vfs), size, out); }
void (*FdVfs::xDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return Base(vfs)->xDlSym(Base(vfs), handle, symbol);
}
void FdVfs::xDlClose(sqlite3_vfs* vfs, void* handle) { Base(vfs)->xDlClose(Base(vfs), handle); }
int FdVfs::xRandomness(sqlite3_vfs* vfs, int size, char* out) { return Base(vfs)->xRandomness(Base(vfs), size, out); }
int FdVfs::xSleep(sqlite3_vfs* vfs, int microseconds) { return Base(vfs)->xSleep(Base(vfs), microseconds); }
int FdVfs::xCurrentTime(sqlite3_vfs* vfs, double* out) { return Base(vfs)->xCurrentTime(Base(vfs), out); }
int FdVfs::xGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return Base(vfs)->xGetLastError(Base(vfs), size, out);
}

int FdVfs::xCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = Base(vfs);
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) return base->xCurrentTimeInt64(base, out);
  // Without the base's millisecond call, Julian days are converted to milliseconds: one day is
  // 86400000 ms.
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

int FdVfs::xSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  sqlite3_vfs* base = Base(vfs);
  // A base without system-call methods gives SQLITE_NOTFOUND.
  if (base->iVersion >= 3 && base->xSetSystemCall != nullptr) return base->xSetSystemCall(base, name, call);
  return SQLITE_NOTFOUND;
}

sqlite3_syscall_ptr FdVfs::xGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = Base(vfs);
  if (base->iVersion >= 3 && base->xGetSystemCall != nullptr) return base->xGetSystemCall(base, name);
  return nullptr;
}

const char* FdVfs::xNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = Base(vfs);
  if (base->iVersion >= 3 && base->xNextSystemCall != nullptr) return base->xNextSystemCall(base, name);
  return nullptr;
}

int FdVfs::xJournalClose(sqlite3_file* file) {
  File* f = AsFile(file);
  // Released through the lock table, as the main file's descriptors are.
  if (f->fd >= 0) FdLockTable::Get().Release(f->fd);
  f->fd = -1;
  return SQLITE_OK;
}

// Journal files take no locks, since SQLite reaches the journal only through a locked main file.
int FdVfs::xJournalLock(sqlite3_file*, int) { return SQLITE_OK; }

int FdVfs::xJournalCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}

// No file control applies to a journal, so SQLite uses its defaults.
int FdVfs::xJournalFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
