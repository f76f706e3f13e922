// FdVfs: the SQLite VFS "veltra-sqlite3-fd", through which a connection works on a database
// file and its rollback journal that the caller opened and hands over as two descriptors. No
// path is ever opened for such a connection; every other name (temporary files, databases
// attached by path) goes to the base VFS unchanged.
//
// Locking between connections, and every close of a database or journal descriptor, belong to
// the lock table (FdLockTable, fd_vfs_lock.h), which the VFS uses through its contract only.
//
// Threads: the VFS is process-wide because SQLite's VFS registry is. FdVfs::Mutex guards
// MainFiles and the error records written outside the connection's own operations (journal
// opens, existence checks, the super-journal refusal); it is not recursive, is never held across
// a call into SQLite, the base VFS or the lock table (whose own mutex it therefore never meets).
// Reads, writes, size queries, truncation and flushes take no lock: each file uses its own
// descriptor with positioned I/O. The open hand-off and the operation counter are thread-local,
// so opens on different threads never see each other's descriptors.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "fd_vfs_lock.h"

class FdVfs {
 public:
  using Inode = FdLockTable::Inode;

  // Called by every operation that runs SQL, right before it calls SQLite, so that an error
  // text recorded during an earlier operation is never shown for a later failure.
  static void AdvanceOperation() noexcept { ++operation; }

  // Checks the two descriptors before an open. Returns null when both are usable, otherwise
  // one of fourteen static messages (thrown as TypeError by the caller). Changes nothing.
  static const char* Validate(int fd, int journal_fd, bool readonly);

  // Opens a connection on the two descriptors through this VFS. `*db` receives whatever
  // sqlite3_open_v2 gave (possibly a handle also on failure; the caller closes it); `*message`
  // the VFS's own static text for a failure, or null. The caller's descriptors stay the
  // caller's: the VFS works only on duplicates it makes during the open.
  static int Open(int fd, int journal_fd, int flags, sqlite3** db, const char** message);

  // Registers the VFS once per process, over the default VFS of that moment; not as default.
  static void Register();

  // Once per process, before any connection of this module opens (after SQLite's process-wide
  // configuration): lets the VFS see which files SQLite's own default VFS opens and closes, so
  // that it never closes a descriptor of a file that a connection by path has open (which
  // would drop that connection's locks). Safe to call again.
  static void TrackBaseVfs();

  // True when `file` is a main database file of this VFS.
  static bool IsMainFile(const sqlite3_file* file) noexcept { return file->pMethods == &main_io_methods; }

  // The text the VFS recorded for the failure `code` of `db`'s main file during this thread's
  // current operation (the record of an earlier operation, or of another code, does not count),
  // or null; the record is cleared either way. Null too for a connection not on this VFS.
  static const char* TakeRecordedError(sqlite3* db, int code) noexcept;

 private:
  // This thread's count of operations (AdvanceOperation); stamps the error records.
  inline static thread_local uint64_t operation = 0;

  // The sqlite3_file of this VFS: one record serves a main database or its journal.
  // A main file owns `fd` and `journal_fd` until it hands them to the lock table at closing; a
  // journal file owns `fd` likewise. The caller's own descriptors are never closed by the VFS.
  // The error record (error_*) is written by the connection's own thread only.
  struct File : sqlite3_file {
    int fd;                    // the VFS's duplicate of the database (or journal) descriptor
    int lock_level;            // main: SQLite lock level 0..4 of this connection; the lock table sets it
    Inode* inode;              // main: the lock table's record of the file; null for a journal
    int journal_fd;            // main: duplicate of the journal descriptor
    bool journal_writable;     // main: the journal descriptor was opened read-write
    const char* name;          // as SQLite passed it to xOpen; SQLite keeps it alive
    int error_code;            // main: result code of the last recorded error, 0 for none
    const char* error_message; // main: static text of that error, null for none
    uint64_t error_operation;  // main: FdVfs::operation when it was recorded
  };

  static File* AsFile(sqlite3_file* file) noexcept { return static_cast<File*>(file); }

  static const sqlite3_io_methods main_io_methods;
  static const sqlite3_io_methods journal_io_methods;

  // Process-wide, created on first use and never destroyed (a worker may still use them while
  // the process exits).
  static std::mutex& Mutex();
  // Every open main file of the process, in opening order. Guarded by Mutex().
  static std::vector<File*>& MainFiles();

  // The hand-off of the open in progress on this thread (idle: -1, -1, null, 0, null).
  inline static thread_local int pending_fd = -1;
  inline static thread_local int pending_journal_fd = -1;
  inline static thread_local const char* pending_name = nullptr;
  inline static thread_local int open_error_code = 0;
  inline static thread_local const char* open_error_message = nullptr;

  // The text recorded wherever a database or journal file is found unlinked or replaced.
  static constexpr const char* kReplacedMessage =
      "The database file or its journal file was deleted or replaced while the database was open (the database "
      "must be reopened)";
  // True when fstat fails on `fd` or its file has no name left (unlinked, or replaced by rename).
  static bool Unlinked(int fd) noexcept;

  // Records `message` with `code` on a main file, stamped with this thread's operation.
  static void RecordError(File* file, int code, const char* message) noexcept;

  // The VFS methods; called only by SQLite.
  static int xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags);
  static int xDelete(sqlite3_vfs* vfs, const char* name, int sync_dir);
  static int xAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out);
  static int xFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out);
  static void* xDlOpen(sqlite3_vfs* vfs, const char* name);
  static void xDlError(sqlite3_vfs* vfs, int size, char* out);
  static void (*xDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void);
  static void xDlClose(sqlite3_vfs* vfs, void* handle);
  static int xRandomness(sqlite3_vfs* vfs, int size, char* out);
  static int xSleep(sqlite3_vfs* vfs, int microseconds);
  static int xCurrentTime(sqlite3_vfs* vfs, double* out);
  static int xGetLastError(sqlite3_vfs* vfs, int size, char* out);
  static int xCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out);
  static int xSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call);
  static sqlite3_syscall_ptr xGetSystemCall(sqlite3_vfs* vfs, const char* name);
  static const char* xNextSystemCall(sqlite3_vfs* vfs, const char* name);

  // io-methods of both kinds of file.
  static int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset);
  static int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset);
  static int xTruncate(sqlite3_file* file, sqlite3_int64 size);
  static int xSync(sqlite3_file* file, int flags);
  static int xFileSize(sqlite3_file* file, sqlite3_int64* out);
  static int xSectorSize(sqlite3_file* file);
  static int xDeviceCharacteristics(sqlite3_file* file);
  // Main files.
  static int xFileControl(sqlite3_file* file, int op, void* arg);
  static int xLock(sqlite3_file* file, int level);
  static int xUnlock(sqlite3_file* file, int level);
  static int xCheckReservedLock(sqlite3_file* file, int* out);
  static int xClose(sqlite3_file* file);
  // Journal files.
  static int xJournalClose(sqlite3_file* file);
  static int xJournalLock(sqlite3_file* file, int level);
  static int xJournalCheckReservedLock(sqlite3_file* file, int* out);
  static int xJournalFileControl(sqlite3_file* file, int op, void* arg);

  static int OpenMain(sqlite3_filename name, File* file, int flags, int* out_flags);
  static int OpenJournal(sqlite3_filename name, File* file, int flags, int* out_flags);
  // The main file whose journal is `name`, or null. Caller holds Mutex().
  static File* FindMainFile(const char* name);
};
