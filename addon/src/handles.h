// The owning types of SQLite's handles: each handle has exactly one owner, whose destruction
// releases it, and raw handles appear only at the C calls that use them.
//
// Order: a connection's statements and backups are released before the connection itself
// (Database::CloseHandles, Backup::CloseHandles); the connections are closed with
// sqlite3_close_v2, which defers the close while anything of the connection is still
// unfinished instead of failing, so no path leaves a live connection behind.
//
// Threads: a handle is used and released on the JavaScript thread of the environment that owns
// the object holding it.
#pragma once

#include <sqlite3.h>

#include <memory>

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
// A prepared statement. Its error, when stepping failed, is reported by sqlite3_reset before it
// is released: finalizing reports the same code and nothing the reset has not.
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct ConnectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
// A connection: a Database's, or a backup's destination. Errors of a failed open are read from
// it before it is released.
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;

struct BackupFinisher {
  void operator()(sqlite3_backup* backup) const noexcept { sqlite3_backup_finish(backup); }
};
// A backup in progress; released before its destination connection.
using BackupHandle = std::unique_ptr<sqlite3_backup, BackupFinisher>;
