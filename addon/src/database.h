// `Database`: one SQLite connection held by a JavaScript object, and the connection state that
// every object made from it (statements, iterators) consults.
//
// Threads: a connection is used only on the JavaScript thread of the environment that created
// it (SQLite runs in multi-thread mode, so the handle must stay on that thread). Nothing here is
// locked.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <set>

#include "addon.h"
#include "handles.h"

class Backup;

// The refusals of the state checks that every class makes before it uses a connection or a
// statement, each a TypeError with this text.
namespace Refusal {
inline constexpr char kNotOpen[] = "The database connection is not open";
inline constexpr char kDbBusy[] = "This database connection is busy executing a query";
inline constexpr char kStmtBusy[] = "This statement is busy executing a query";
inline constexpr char kNoData[] = "This statement does not return data. Use run() instead";
}  // namespace Refusal

// The state of a connection that statements, iterators, backups, user functions and virtual
// tables consult. An iterator keeps a pointer to this record rather than to its Database.
struct ConnectionState {
  // True from the end of a successful construction until CloseHandles. Closing is final.
  bool open = false;
  // Set while SQL of this connection runs that may call back into JavaScript (exec, run, get,
  // all, each iterator step, the logger call), and while a statement is reset or finalized in the
  // middle of its rows (the end of an iteration, a collected statement, the connection's close),
  // which cleans up open aggregate groups; methods that find it set refuse with
  // "This database connection is busy executing a query". Back to its value before on every way
  // out.
  bool busy = false;
  // Default safe-integer mode, copied by statements when they are created.
  bool safe_ints = false;
  // When set, exec and run no longer refuse while iterators are open; SQLite's defensive mode
  // is always the opposite of this flag.
  bool unsafe_mode = false;
  // A JavaScript callback run for this connection left an exception pending; consumed by
  // Database::ThrowDatabaseError, which then lets that exception propagate unchanged.
  bool js_error_pending = false;
  // The constructor's seventh argument was a function.
  bool logger_present = false;
  // Live statement iterators of the connection, at most 65535.
  uint16_t iterators = 0;
  // Borrowed; the environment's Addon outlives every open connection (its clean-up hook closes
  // them first).
  Addon* addon = nullptr;

  // The checks of a method that uses the connection, in the order callers are told; each throws
  // TypeError with its refusal. Free: open and not busy.
  void RequireFree(Napi::Env env) const {
    if (!open) throw Napi::TypeError::New(env, Refusal::kNotOpen);
    if (busy) throw Napi::TypeError::New(env, Refusal::kDbBusy);
  }
  // No iterator open, unless unsafe mode allows it: for the methods that write through the
  // connection or run pragmas (exec, run, a pragma's prepare), which may change what an open
  // iterator reads.
  void RequireNoIteratorUnlessUnsafe(Napi::Env env) const {
    if (iterators > 0 && !unsafe_mode) throw Napi::TypeError::New(env, Refusal::kDbBusy);
  }
  // Free, and no iterator open either, whatever unsafe mode says: for the methods that change
  // what a running statement may be using (registrations, extensions) or read the whole file.
  void RequireIdle(Napi::Env env) const {
    RequireFree(env);
    if (iterators > 0) throw Napi::TypeError::New(env, Refusal::kDbBusy);
  }
};

// Holds a connection busy for a scope (a reset or finalization that may clean up aggregate
// groups), then gives the flag back its value from before: a scope inside a call that already
// holds it leaves it held.
class BusyScope {
 public:
  explicit BusyScope(ConnectionState& state) : state_(state), was_busy_(state.busy) { state_.busy = true; }
  ~BusyScope() { state_.busy = was_busy_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  ConnectionState& state_;
  const bool was_busy_;
};

// The fields of a statement that its connection uses to close it. `Statement` derives from it
// and keeps them current: `id` is fixed at construction; while `alive` is set, `handle` owns the
// statement's prepared handle and the statement is in its connection's `statements`. Closing the
// connection releases `handle` first.
struct StatementCore {
  uint64_t id = 0;
  bool alive = false;
  StatementHandle handle;
};

class Database : public Napi::ObjectWrap<Database> {
 public:
  static inline const napi_type_tag& TYPE_TAG = TypeTags::database;
  struct CompareStatement {
    bool operator()(const StatementCore* a, const StatementCore* b) const noexcept {
      return a->id < b->id;
    }
  };
  // Orders backups by ascending id.
  struct CompareBackup {
    bool operator()(const Backup* a, const Backup* b) const noexcept;
  };

  // new Database(filename, name, memory, readonly, fileMustExist, timeout, logger, buffer, fd,
  // journalFd). On failure it throws and nothing of the connection remains (the object stays
  // inert, closed and out of addon->dbs).
  explicit Database(const Napi::CallbackInfo& info);
  ~Database() override;

  // Defines the class "Database" on `exports`, with `addon` as the data of the constructor and
  // of every method.
  static void Init(Napi::Env env, Napi::Object exports, Addon* addon);

  // The three ways a SQLite failure becomes a JavaScript exception; each unwinds as JsPending
  // with it pending. The error class is JavaScript: it may use the connection, so callers settle
  // the connection's state (busy, bindings) before they call these.
  //
  // Throws a new instance of the host's error class built from `message` and the name of
  // `code`, or the exception the class itself threw. Before `initialize` has run there is no
  // error class: a plain Error with the message.
  [[noreturn]] static void ThrowSqliteError(Napi::Env env, Addon* addon, const char* message, int code);
  // Raises `db`'s last error; a message the descriptor VFS recorded for this very code and
  // this very operation replaces SQLite's text.
  [[noreturn]] static void ThrowSqliteError(Napi::Env env, Addon* addon, sqlite3* db);
  // Raises this connection's last error, unless a user callback's exception is already pending
  // (js_error_pending), which then propagates unchanged; the flag is cleared either way.
  [[noreturn]] void ThrowDatabaseError(Napi::Env env);

  // Runs the logger for a statement about to run; clears js_error_pending. Unwinds as JsPending
  // when the logger threw, with its exception pending.
  void Log(Napi::Env env, sqlite3_stmt* statement);
  // Finalizes the statements, ends the backups, closes the connection and empties both sets; nothing when
  // already closed. Does not touch addon->dbs: callers that hold the connection there take it
  // out themselves (close, the destructor), the clean-up hook empties the set afterwards.
  void CloseHandles();
  // Enters `statement` by its id; an id already present leaves the set unchanged.
  void AddStatement(StatementCore* statement);
  // Tells V8 how much native memory the connection holds (its page cache, and the image it was
  // opened from as that image now stands), so that a collection comes in time to free
  // connections dropped without close(); all of it is given back when the connection closes.
  // Called after the calls that grow it most (construction, prepare, exec); a change smaller
  // than kMemoryStep waits for a later call.
  void ReportMemory();
  static constexpr int64_t kMemoryStep = 1 << 20;

  // The connection; empty until the constructor has opened it, and again after CloseHandles.
  ConnectionHandle db_handle;
  ConnectionState state;
  // The logger function; released by the destructor, not by closing.
  Napi::FunctionReference logger;
  // The connection's live statements by ascending id; plain pointers, the JavaScript engine
  // owns the statements.
  std::set<StatementCore*, CompareStatement> statements;
  // The connection's live backups by ascending id; plain pointers, the JavaScript engine owns
  // the backups (each keeps this object alive).
  std::set<Backup*, CompareBackup> backups;
  // The bytes last reported to V8 by ReportMemory.
  int64_t reported_memory = 0;
  // "main" is an image loaded from a Buffer (SQLite's in-memory file, which ReportMemory counts).
  bool from_image = false;

 private:
  // The prototype's methods in their order, then the accessors. All are defined in database.cpp
  // except function, aggregate and table, which live with the module each one registers
  // (custom_function.cpp, custom_aggregate.cpp, custom_table.cpp).
  Napi::Value JS_prepare(const Napi::CallbackInfo& info);
  Napi::Value JS_exec(const Napi::CallbackInfo& info);
  Napi::Value JS_backup(const Napi::CallbackInfo& info);
  Napi::Value JS_serialize(const Napi::CallbackInfo& info);
  Napi::Value JS_function(const Napi::CallbackInfo& info);
  Napi::Value JS_aggregate(const Napi::CallbackInfo& info);
  Napi::Value JS_table(const Napi::CallbackInfo& info);
  Napi::Value JS_loadExtension(const Napi::CallbackInfo& info);
  Napi::Value JS_close(const Napi::CallbackInfo& info);
  Napi::Value JS_defaultSafeIntegers(const Napi::CallbackInfo& info);
  Napi::Value JS_unsafeMode(const Napi::CallbackInfo& info);
  Napi::Value JS_open(const Napi::CallbackInfo& info);
  Napi::Value JS_inTransaction(const Napi::CallbackInfo& info);

  // The constructor's body, run as a NativeBoundary: a failure leaves this object inert.
  void Construct(const Napi::CallbackInfo& info);

  // Loads a Buffer image into "main"; unwinds on failure, leaving `db` open.
  static void Deserialize(Napi::Env env, Napi::Object buffer, Addon* addon, sqlite3* db, bool readonly);
  // Raises the error of a failed open of `handle` (may be null), read from it before it closes.
  [[noreturn]] void ThrowOpenError(Napi::Env env, const ConnectionHandle& handle, const char* vfs_message, int rc);
};
