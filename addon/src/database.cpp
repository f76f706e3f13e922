/*
 * Wraps one SQLite connection as the JavaScript class Database. The constructor opens it, either
 * by filename through sqlite3_open_v2 or by file descriptors through FdVfs, then sets limits and
 * flags, optionally loads an image from a buffer, registers itself in the addon's `dbs` set and
 * defines its frozen properties and accessors. Methods check arguments and the shared `state`
 * before they touch SQLite. Statements and backups are made through the addon's private
 * constructors and kept in sets, so CloseHandles can invalidate all of them before it releases the
 * connection. SQLite failures become instances of the host's error class through ThrowSqliteError,
 * and JavaScript exceptions unwind as JsPending.
 */
#include "database.h"

#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "fd_vfs.h"
#include "step_batch.h"

namespace {

// 2^29 minus 24: the largest text or blob a connection accepts.
constexpr int kMaxLength = 536870888;

// Whitespace and ';' are skipped before each prepare in JS_exec, so runs of separators between
// statements are consumed here. '\0' is not blank, so the scan stops at the end of the text.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ';';
}

// The constructor's ten positional arguments: filename, name, memory, readonly, fileMustExist,
// timeout, logger, buffer, fd, journalFd.
constexpr Expect kConstructorArguments[] = {
    Expect::kString,  Expect::kString,  Expect::kBoolean, Expect::kBoolean, Expect::kBoolean,
    Expect::kInt32,   Expect::kPresent, Expect::kPresent, Expect::kPresent, Expect::kPresent,
};

// True only for an int32 that is not negative; -1, for example, is rejected.
bool IsNonNegativeInt32(Napi::Value v) { return IsInt32(v) && v.As<Napi::Number>().Int32Value() >= 0; }

}  // namespace

// Orders Backup pointers by their `id`, not by address.
bool Database::CompareBackup::operator()(const Backup* a, const Backup* b) const noexcept { return a->id < b->id; }

// Registers eleven prototype methods. The `open` and `inTransaction` accessors are not among them;
// Construct defines those on each instance.
void Database::Init(Napi::Env env, Napi::Object exports, Addon* addon) {
  std::vector<Napi::ClassPropertyDescriptor<Database>> methods = {
      MethodDescriptor<Database, &Database::JS_prepare>("prepare", addon),
      MethodDescriptor<Database, &Database::JS_exec>("exec", addon),
      MethodDescriptor<Database, &Database::JS_backup>("backup", addon),
      MethodDescriptor<Database, &Database::JS_serialize>("serialize", addon),
      MethodDescriptor<Database, &Database::JS_function>("function", addon),
      MethodDescriptor<Database, &Database::JS_aggregate>("aggregate", addon),
      MethodDescriptor<Database, &Database::JS_table>("table", addon),
      MethodDescriptor<Database, &Database::JS_loadExtension>("loadExtension", addon),
      MethodDescriptor<Database, &Database::JS_close>("close", addon),
      MethodDescriptor<Database, &Database::JS_defaultSafeIntegers>("defaultSafeIntegers", addon),
      MethodDescriptor<Database, &Database::JS_unsafeMode>("unsafeMode", addon),
  };
  Napi::Function cls = DefineClass(env, "Database", methods, addon);
  DefineExport(env, exports, "Database", cls);
}

Database::Database(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Database>(info) {
  NativeBoundary(info.Env(), [&] { Construct(info); });
}

void Database::Construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  state.addon = static_cast<Addon*>(info.Data());
  Napi::Object self = info.This().As<Napi::Object>();
  // The tag goes on `self` first, so code can later tell a Database object apart with
  // napi_check_object_type_tag.
  CheckStatus(env, napi_type_tag_object(env, self, &TYPE_TAG));

  CheckArguments(info, kConstructorArguments);
  const bool memory = info[2].As<Napi::Boolean>().Value();
  const bool readonly = info[3].As<Napi::Boolean>().Value();
  const bool must_exist = info[4].As<Napi::Boolean>().Value();
  const int timeout = info[5].As<Napi::Number>().Int32Value();
  Napi::Value logger_arg = info[6];
  Napi::Value buffer = info[7];
  Napi::Value fd_arg = info[8];
  Napi::Value journal_arg = info[9];

  // readonly wins over fileMustExist. For example, readonly=false with must_exist=true gives
  // READWRITE without CREATE, so a missing file fails to open instead of being created.
  const int flags = readonly     ? SQLITE_OPEN_READONLY
                    : must_exist ? SQLITE_OPEN_READWRITE
                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

  // `opened` lives only inside this block. SQLite may hand back a connection even when opening
  // failed, and ThrowOpenError reads its message from `handle`.
  ConnectionHandle handle;
  const char* vfs_message = nullptr;
  int rc;
  {
    sqlite3* opened = nullptr;
    if (fd_arg.IsNumber()) {
      // Once `fd` is a number, the journal descriptor must be a valid non-negative int32 as well.
      if (!IsNonNegativeInt32(fd_arg) || !IsNonNegativeInt32(journal_arg)) {
        throw Napi::TypeError::New(env, "Expected file descriptors to be non-negative 32-bit integers");
      }
      const int fd = fd_arg.As<Napi::Number>().Int32Value();
      const int journal_fd = journal_arg.As<Napi::Number>().Int32Value();
      // Validate returns a message describing the problem, or nullptr when the descriptors are
      // acceptable.
      if (const char* problem = FdVfs::Validate(fd, journal_fd, readonly)) throw Napi::TypeError::New(env, problem);
      rc = FdVfs::Open(fd, journal_fd, flags, &opened, &vfs_message);
    } else {
      const std::string filename = CText(info, 0);
      rc = sqlite3_open_v2(filename.c_str(), &opened, flags, nullptr);
    }
    handle.reset(opened);
  }
  if (rc != SQLITE_OK) ThrowOpenError(env, handle, vfs_message, rc);

  sqlite3* connection = handle.get();
  // Extended codes give errors such as SQLITE_CONSTRAINT_UNIQUE. The busy timeout is in
  // milliseconds. Text, blob and SQL length are capped at kMaxLength. Extension loading is enabled
  // through the C API. Defensive mode starts on, and JS_unsafeMode turns it off.
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_timeout(connection, timeout);
  sqlite3_limit(connection, SQLITE_LIMIT_LENGTH, kMaxLength);
  sqlite3_limit(connection, SQLITE_LIMIT_SQL_LENGTH, kMaxLength);
  sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

  // At this point the connection is still only in the local `handle` and is not yet registered, so
  // a throw from Deserialize leaves `dbs` untouched.
  if (buffer.IsBuffer()) {
    Deserialize(env, buffer.As<Napi::Object>(), state.addon, connection, readonly);
    from_image = true;
  }

  // The handle is moved and the state marked open before the object joins `dbs`, so anything that
  // walks `dbs` finds an open connection.
  db_handle = std::move(handle);
  state.open = true;
  state.logger_present = logger_arg.IsFunction();
  if (state.logger_present) logger = Napi::Persistent(logger_arg.As<Napi::Function>());
  state.addon->dbs.insert(this);

  // From here on the connection is registered; a failure must undo that before it throws.
  try {
    const ConstantStrings& strings = state.addon->strings;
    SetFrozen(env, self, strings[ConstantStrings::kMemory], Napi::Boolean::New(env, memory));
    SetFrozen(env, self, strings[ConstantStrings::kReadonly], Napi::Boolean::New(env, readonly));
    SetFrozen(env, self, strings[ConstantStrings::kName], info[1]);
    napi_property_descriptor accessors[] = {
        AccessorDescriptor<Database, &Database::JS_open>("open", state.addon),
        AccessorDescriptor<Database, &Database::JS_inTransaction>("inTransaction", state.addon),
    };
    // Accessors are defined one at a time. An exception left pending by those calls turns into
    // JsPending, which the catch below sees.
    for (const auto& accessor : accessors) CheckStatus(env, napi_define_properties(env, self, 1, &accessor));
    if (env.IsExceptionPending()) throw JsPending{};
  } catch (...) {
    state.addon->dbs.erase(this);
    CloseHandles();
    throw;
  }
  // For an image, this first report already counts its size.
  ReportMemory();
}

// Each ThrowSqliteError throws, so the first matching case ends the function. With a connection
// and an FdVfs message, the VFS text is used with the connection's extended code. With a
// connection alone, the connection's own message is used. With no connection, the VFS text or
// sqlite3_errstr(rc) is used with `rc`.
void Database::ThrowOpenError(Napi::Env env, const ConnectionHandle& handle, const char* vfs_message, int rc) {
  if (handle != nullptr && vfs_message != nullptr) {
    ThrowSqliteError(env, state.addon, vfs_message, sqlite3_extended_errcode(handle.get()));
  }
  if (handle != nullptr) ThrowSqliteError(env, state.addon, handle.get());
  ThrowSqliteError(env, state.addon, vfs_message != nullptr ? vfs_message : sqlite3_errstr(rc), rc);
}

// Erases from `dbs` only while still open, because JS_close and a failed construction have already
// erased it. CloseHandles does nothing on a closed connection.
Database::~Database() {
  if (state.open) state.addon->dbs.erase(this);
  CloseHandles();
}

// Always ends by throwing. The arguments are the message and the code's name; an unknown code such
// as 9999 becomes "UNKNOWN_SQLITE_ERROR_9999".
void Database::ThrowSqliteError(Napi::Env env, Addon* addon, const char* message, int code) {
  // `initialize` has not run: there is no host error class to build.
  if (addon == nullptr || addon->sqlite_error.IsEmpty()) throw Napi::Error::New(env, message);
  Napi::HandleScope scope(env);
  napi_value args[2];
  CheckStatus(env, napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &args[0]));
  args[1] = addon->strings.CodeName(code);
  if (args[1] == nullptr) {
    const std::string name = "UNKNOWN_SQLITE_ERROR_" + std::to_string(code);
    CheckStatus(env, napi_create_string_utf8(env, name.c_str(), name.size(), &args[1]));
  }
  // The error class is JavaScript: it may close the connection, and `message` with it, so nothing
  // below reads `message`. When the class itself threw, its exception is what the caller sees.
  napi_value error;
  // If the error class's constructor fails, ThrowJsPending takes over. If it succeeds but leaves
  // an exception pending, that exception is kept instead of `error`.
  if (napi_new_instance(env, addon->sqlite_error.Value(), 2, args, &error) != napi_ok) ThrowJsPending(env);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) napi_throw(env, error);
  throw JsPending{};
}

// A message FdVfs recorded for this connection and code takes precedence over sqlite3_errmsg.
void Database::ThrowSqliteError(Napi::Env env, Addon* addon, sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  if (const char* recorded = FdVfs::TakeRecordedError(db, code)) ThrowSqliteError(env, addon, recorded, code);
  ThrowSqliteError(env, addon, sqlite3_errmsg(db), code);
}

// When `js_error_pending` is set, the JavaScript exception already pending is rethrown instead of
// SQLite's message. The flag is cleared first so it cannot affect the next failure.
void Database::ThrowDatabaseError(Napi::Env env) {
  if (state.js_error_pending) {
    state.js_error_pending = false;
    throw JsPending{};
  }
  ThrowSqliteError(env, state.addon, db_handle.get());
}

// Does nothing without a logger. Otherwise it passes the SQL with bound values expanded, falling
// back to the plain text when sqlite3_expanded_sql returns nullptr.
void Database::Log(Napi::Env env, sqlite3_stmt* statement) {
  if (!state.logger_present) return;
  char* expanded = sqlite3_expanded_sql(statement);
  const char* text = expanded != nullptr ? expanded : sqlite3_sql(statement);
  napi_value arg;
  if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &arg) == napi_ok) {
    napi_value result;
    napi_call_function(env, env.Undefined(), logger.Value(), 1, &arg, &result);
  }
  // Freed whether or not the string was created or the logger call succeeded; sqlite3_free accepts
  // nullptr.
  sqlite3_free(expanded);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  // Cleared on every call. A logger exception is reported by the JsPending below, not through the
  // flag.
  state.js_error_pending = false;
  if (pending) throw JsPending{};
}

// Runs once: `open` turns false first, so later calls return at once. ReportMemory then sees 0
// held and returns the whole reported amount to V8.
void Database::CloseHandles() {
  if (!state.open) return;
  state.open = false;
  ReportMemory();
  // Finalizing a statement in the middle of an iteration cleans up the groups its window
  // aggregates hold open: the connection is busy meanwhile, as well as closed.
  const BusyScope busy(state);
  // Each statement is marked dead before its handle is released, so objects still holding the
  // StatementCore can see it is gone.
  for (StatementCore* s : statements) {
    s->alive = false;
    s->handle.reset();
  }
  statements.clear();
  for (Backup* b : backups) b->CloseHandles();
  backups.clear();
  // The connection is released only after every statement and backup has let go of its handles.
  db_handle.reset();
}

void Database::AddStatement(StatementCore* statement) { statements.insert(statement); }

// Counts the page cache in use, plus the image size for a deserialized database.
void Database::ReportMemory() {
  int64_t held = 0;
  if (state.open) {
    int cache = 0, highwater = 0;
    if (sqlite3_db_status(db_handle.get(), SQLITE_DBSTATUS_CACHE_USED, &cache, &highwater, 0) == SQLITE_OK) held += cache;
    sqlite3_int64 size = 0;
    // Only for an image: on a file, this call would run SQL to measure it.
    if (from_image && sqlite3_serialize(db_handle.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY) != nullptr && size > 0) {
      held += size;
    }
  }
  const int64_t change = held - reported_memory;
  // Small changes are skipped until they reach kMemoryStep either way, except a drop to 0 held,
  // which is always reported. `reported_memory` changes only when V8 accepted the adjustment, so a
  // failed one is retried on the next call.
  if (change == 0 || (held != 0 && change < kMemoryStep && change > -kMemoryStep)) return;
  int64_t total = 0;
  if (napi_adjust_external_memory(Env(), change, &total) == napi_ok) reported_memory = held;
}

// Copies the bytes into memory from sqlite3_malloc64, because the FREEONCLOSE and RESIZEABLE flags
// let SQLite free and grow the buffer itself.
void Database::Deserialize(Napi::Env env, Napi::Object buffer, Addon* addon, sqlite3* db, bool readonly) {
  // Node-API's own byte length: right for every view kind (Buffer, Float16Array, DataView).
  void* bytes = nullptr;
  size_t length = 0;
  CheckStatus(env, napi_get_buffer_info(env, buffer, &bytes, &length));
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(length));
  // For length 0 a nullptr from sqlite3_malloc64 is allowed, and nothing is copied.
  if (length > 0 && copy == nullptr) throw Napi::Error::New(env, "Out of memory");
  if (length > 0) std::memcpy(copy, bytes, length);
  unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE;
  if (readonly) flags |= SQLITE_DESERIALIZE_READONLY;
  const auto size = static_cast<sqlite3_int64>(length);
  // SQLite owns `copy` from here on, on failure too.
  const int rc = sqlite3_deserialize(db, "main", copy, size, size, flags);
  if (rc == SQLITE_OK) return;
  // A plain SQLITE_ERROR gets a fixed message; other codes use SQLite's text for the code.
  if (rc == SQLITE_ERROR) ThrowSqliteError(env, addon, "unable to deserialize database", SQLITE_ERROR);
  ThrowSqliteError(env, addon, sqlite3_errstr(rc), rc);
}

Napi::Value Database::JS_prepare(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // source, database object, pragma mode, bound
  static constexpr Expect kExpected[] = {Expect::kString, Expect::kObject, Expect::kBoolean, Expect::kBoolean};
  CheckArguments(info, kExpected);
  // The statement constructor receives this call's arguments unchanged. The report afterwards
  // covers cache growth from preparing.
  Napi::Object statement = state.addon->ConstructPrivate(env, state.addon->statement_constructor, info);
  ReportMemory();
  return statement;
}

// Runs each statement of the text in turn: prepare, log, step until no more rows, then reset to
// collect its error. `busy` stays set for the whole run and is cleared before each throw shown
// here.
Napi::Value Database::JS_exec(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  static constexpr Expect kExpected[] = {Expect::kString};
  CheckArguments(info, kExpected);
  state.RequireFree(env);
  state.RequireNoIteratorUnlessUnsafe(env);

  const std::string sql = info[0].As<Napi::String>().Utf8Value();
  // Whatever ran before a failure may have grown the connection: reported on every way out.
  struct ReportOnExit {
    Database* db;
    ~ReportOnExit() { db->ReportMemory(); }
  } report{this};
  state.busy = true;
  FdVfs::AdvanceOperation();
  const char* tail = sql.c_str();
  for (;;) {
    while (IsBlank(*tail)) ++tail;
    StatementHandle statement;
    const char* next = nullptr;
    int prepared;
    {
      sqlite3_stmt* made = nullptr;
      prepared = sqlite3_prepare_v2(db_handle.get(), tail, -1, &made, &next);
      statement.reset(made);
    }
    // A null statement ends the loop. With an error code it is a failed prepare; with SQLITE_OK,
    // only blanks were left.
    if (statement == nullptr) {
      state.busy = false;
      if (prepared != SQLITE_OK) ThrowDatabaseError(env);
      break;
    }
    try {
      Log(env, statement.get());
    } catch (const JsPending&) {
      state.busy = false;
      throw;
    }
    while (Step(env, state.addon, statement.get()) == SQLITE_ROW) {
    }
    // Stepping is done; sqlite3_reset returns the error of the last step, if there was one.
    if (sqlite3_reset(statement.get()) != SQLITE_OK) {
      state.busy = false;
      ThrowDatabaseError(env);
    }
    tail = next;
  }
  return env.Undefined();
}

Napi::Value Database::JS_backup(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // database object, attached name, destination file, unlink
  static constexpr Expect kExpected[] = {Expect::kObject, Expect::kString, Expect::kString, Expect::kBoolean};
  CheckArguments(info, kExpected);
  return state.addon->ConstructPrivate(env, state.addon->backup_constructor, info);
}

Napi::Value Database::JS_serialize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  static constexpr Expect kExpected[] = {Expect::kString};
  CheckArguments(info, kExpected);
  state.RequireIdle(env);

  const std::string schema = info[0].As<Napi::String>().Utf8Value();
  // The image is copied into a Buffer that V8 allocates and frees itself as soon as it is
  // collected, and whose size it counts towards its next collection. A Buffer over SQLite's
  // own copy would be freed only by a finalizer that Node runs after the event loop turns, so a
  // synchronous loop of serialize() calls would keep every image. An in-memory image is copied
  // straight from SQLite's memory; any other is first collected by SQLite, then copied once more.
  sqlite3_int64 size = -1;
  // Tries a view of SQLite's own memory first. A nullptr with a non-zero size means there is none,
  // so SQLite is asked for a fresh copy, which is freed after the Buffer copy.
  const unsigned char* image = sqlite3_serialize(db_handle.get(), schema.c_str(), &size, SQLITE_SERIALIZE_NOCOPY);
  unsigned char* copy = nullptr;
  if (image == nullptr && size != 0) {
    copy = sqlite3_serialize(db_handle.get(), schema.c_str(), &size, 0);
    image = copy;
  }
  // A schema that does not exist also lands here (SQLite reports size -1).
  if (image == nullptr && size != 0) throw Napi::Error::New(env, "Out of memory");
  // An empty database gives an empty Buffer, not an error.
  if (image == nullptr || size == 0) return Napi::Buffer<char>::New(env, 0);
  napi_value result;
  const napi_status status = napi_create_buffer_copy(env, static_cast<size_t>(size), image, nullptr, &result);
  sqlite3_free(copy);
  if (status != napi_ok) ThrowJsPending(env, "Out of memory");
  return Napi::Value(env, result);
}

Napi::Value Database::JS_loadExtension(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // filename, entry point
  static constexpr Expect kExpected[] = {Expect::kString, Expect::kOptionalString};
  CheckArguments(info, kExpected);
  state.RequireIdle(env);

  const std::string filename = CText(info, 0);
  // Without the second argument, nullptr is passed, so SQLite derives the entry point from the
  // filename.
  const std::string entry = info.Length() >= 2 ? CText(info, 1) : std::string();
  char* message = nullptr;
  const int rc = sqlite3_load_extension(db_handle.get(), filename.c_str(), info.Length() >= 2 ? entry.c_str() : nullptr,
                                        &message);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it, because ThrowSqliteError reads it
    // afterwards.
    const std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    ThrowSqliteError(env, state.addon, text.c_str(), rc);
  }
  return env.Undefined();
}

// Closing an already closed database is a no-op; the idle check applies only while it is open.
Napi::Value Database::JS_close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (state.open) {
    state.RequireIdle(env);
    state.addon->dbs.erase(this);
    CloseHandles();
  }
  return env.Undefined();
}

Napi::Value Database::JS_defaultSafeIntegers(const Napi::CallbackInfo& info) {
  state.safe_ints = ToggleArgument(info);
  return info.Env().Undefined();
}

// Switching unsafe mode on turns SQLite's defensive flag off, and switching it off turns the flag
// back on.
Napi::Value Database::JS_unsafeMode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!state.open) throw Napi::TypeError::New(env, Refusal::kNotOpen);
  state.unsafe_mode = ToggleArgument(info);
  sqlite3_db_config(db_handle.get(), SQLITE_DBCONFIG_DEFENSIVE, state.unsafe_mode ? 0 : 1, nullptr);
  return env.Undefined();
}

Napi::Value Database::JS_open(const Napi::CallbackInfo& info) { return Napi::Boolean::New(info.Env(), state.open); }

// False once closed, without touching the handle. Otherwise true while autocommit is off, meaning
// a transaction is open.
Napi::Value Database::JS_inTransaction(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), state.open && sqlite3_get_autocommit(db_handle.get()) == 0);
}
