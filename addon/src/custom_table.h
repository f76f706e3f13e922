// Read-only virtual-table modules whose rows come from JavaScript (Database.table). A factory
// declares each table (its CREATE TABLE text, generator, parameter names and options); every scan
// calls the generator with the '=' values of the parameter columns and reads rows from the
// iterator it returns.
//
// Threads: SQLite calls everything synchronously on the connection's JavaScript thread, inside a
// prepare or step of that connection, which is `busy` meanwhile; nothing is locked.
//
// Ownership: SQLite owns the CustomTable from registration on and deletes it through
// CustomTable::Destructor when the module is replaced or dropped (once no table of it is still
// connected), when the connection closes, or when the registration fails. A TableInstance lives
// from xCreate/xConnect to xDisconnect/xDestroy, a TableCursor from xOpen to xClose.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "addon.h"
#include "custom_function.h"

class CustomTable {
 public:
  // idxNum holds one bit per parameter column.
  static constexpr int kMaxParameters = 32;
  // The rows a scan is guessed to give with no parameter constrained; each distinct '='
  // constraint on a parameter divides it (by 2, then 3, ...), so that SQLite prefers the plans
  // that hand the generator more of its parameters.
  static constexpr sqlite3_int64 kUnconstrainedRows = 1000000000;

  // Takes a reference to `factory`; unwinds as JsPending when it cannot.
  CustomTable(Addon* addon, napi_env env, Database* db, const char* name, napi_value factory);

  // SQLite's destructor of the module's client data (nothing for null).
  static void Destructor(void* self);

  // Tables of MODULE exist from CREATE VIRTUAL TABLE on; EPONYMOUS_MODULE has no xCreate, so its
  // one table is the module itself and CREATE VIRTUAL TABLE with it is refused. Both read-only.
  static const sqlite3_module MODULE;
  static const sqlite3_module EPONYMOUS_MODULE;

 private:
  // Words the error of a value of one column that cannot become a SQL value; built on the stack
  // per column.
  class TempDataConverter : public DataConverter {
   public:
    explicit TempDataConverter(CustomTable* table_in) : table(table_in) {}
    std::string GetDataErrorPrefix() override;
    CustomTable* table;
  };

  struct TableInstance {
    sqlite3_vtab base;  // SQLite's own fields, first
    CustomTable* table;
    int parameter_count;
    bool safe_ints;
    JsRef generator;
    std::vector<std::string> parameter_names;
    std::string table_name;  // as declared (the module's name for an eponymous table)
  };

  struct TableCursor {
    sqlite3_vtab_cursor base;  // SQLite's own field, first
    JsRef iterator;
    JsRef next;  // the iterator's "next", fetched once per scan
    JsRef row;   // the last "value" read
    bool eof = false;
    sqlite3_int64 rowid = 0;  // next calls of this scan; the rowid of the current row
  };

  static int xCreate(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** error);
  static int xConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** error);
  static int xDisconnect(sqlite3_vtab* vtab);
  static int xBestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info);
  static int xOpen(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out);
  static int xClose(sqlite3_vtab_cursor* cursor);
  static int xFilter(sqlite3_vtab_cursor* cursor, int idx_num, const char* idx_str, int argc, sqlite3_value** argv);
  static int xNext(sqlite3_vtab_cursor* cursor);
  static int xEof(sqlite3_vtab_cursor* cursor);
  static int xColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column);
  static int xRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid);

  // Advances the scan: one call of the iterator's "next". Unwinds as JsPending on failure.
  void Advance(TableCursor* cursor);
  // Throws a TypeError naming this module.
  [[noreturn]] void ThrowShapeError(const char* what);
  // The failure of a callback whose JavaScript threw: the exception stays pending for the
  // operation that runs the statement.
  int JsFailure() noexcept;

  Addon* const addon;
  const napi_env env;
  Database* const db;
  const std::string name;
  JsRef factory;
};
