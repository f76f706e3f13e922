#include "statement.h"

#include <string>
#include <vector>

#include "fd_vfs.h"
#include "step_batch.h"

namespace {

const char kBound[] = "This statement already has bound parameters";


// all() hands its rows to the host in chunks of at most this many values per call.
constexpr size_t kChunk = 1024;

// One call of a statement after its state checks: holds the connection busy, and runs the end
// of the call once, on every way out: the bindings of an unbound statement are cleared, then the
// connection is free again.
class CallScope {
 public:
  CallScope(Statement& statement, ConnectionState& state) : statement_(statement), state_(state) {
    state_.busy = true;
  }
  // The start of run, get and all: binds the call's arguments and runs the logger. The object is
  // whole once the delegated constructor has returned, so a failure here ends the call too.
  CallScope(Statement& statement, ConnectionState& state, const Napi::CallbackInfo& info)
      : CallScope(statement, state) {
    statement_.BindCall(info);
    statement_.db->Log(info.Env(), statement_.handle.get());
  }
  ~CallScope() { End(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Ends the call early, before JavaScript that may use the connection runs (an error class):
  // the call must not touch the statement afterwards, since that code may have closed the
  // connection or started an iteration of the statement with bindings of its own.
  void End() {
    if (ended_) return;
    ended_ = true;
    statement_.EndCall();
    state_.busy = false;
  }

 private:
  Statement& statement_;
  ConnectionState& state_;
  bool ended_ = false;
};

// The error path of run, get and all after a failed step or reset: the call ends, then the
// connection's error is raised, or the pending exception of a callback is let through unchanged.
[[noreturn]] void ThrowStepError(Napi::Env env, Database* db, CallScope& scope) {
  scope.End();
  db->ThrowDatabaseError(env);
}

// Accepted after the first statement of a source: blanks, semicolons and comments, up to the
// terminating zero byte. An unterminated comment at the end is accepted; a lone '-' or '/' is not.
bool OnlyTrivia(const char* p) {
  for (;;) {
    const char c = *p;
    if (c == '\0') return true;
    if (c == ' ' || c == ';' || (c >= 9 && c <= 13)) {
      p++;
    } else if (c == '-' && p[1] == '-') {
      p += 2;
      while (*p != '\0' && *p != '\n') p++;
      if (*p == '\0') return true;
      p++;
    } else if (c == '/' && p[1] == '*') {
      p += 2;
      while (*p != '\0' && !(p[0] == '*' && p[1] == '/')) p++;
      if (*p == '\0') return true;
      p += 2;
    } else {
      return false;
    }
  }
}

napi_value NullableString(napi_env env, const char* text) {
  napi_value value;
  if (text == nullptr) {
    CheckStatus(env, napi_get_null(env, &value));
  } else {
    CheckStatus(env, napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value));
  }
  return value;
}

}  // namespace

void Statement::Init(Napi::Env env, Napi::Object exports, Addon* addon) {
  std::vector<Napi::ClassPropertyDescriptor<Statement>> methods = {
      MethodDescriptor<Statement, &Statement::JS_run>("run", addon),
      MethodDescriptor<Statement, &Statement::JS_get>("get", addon),
      MethodDescriptor<Statement, &Statement::JS_all>("all", addon),
      MethodDescriptor<Statement, &Statement::JS_iterate>("iterate", addon),
      MethodDescriptor<Statement, &Statement::JS_bind>("bind", addon),
      MethodDescriptor<Statement, &Statement::JS_pluck>("pluck", addon),
      MethodDescriptor<Statement, &Statement::JS_expand>("expand", addon),
      MethodDescriptor<Statement, &Statement::JS_raw>("raw", addon),
      MethodDescriptor<Statement, &Statement::JS_safeIntegers>("safeIntegers", addon),
      MethodDescriptor<Statement, &Statement::JS_columns>("columns", addon),
      MethodDescriptor<Statement, &Statement::JS_toString>("toString", addon),
  };
  Napi::Function cls = DefineClass(env, "Statement", methods, addon);
  DefineExport(env, exports, "Statement", cls);
  addon->statement_constructor = Napi::Persistent(cls);
}

Statement::Statement(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Statement>(info) {
  NativeBoundary(info.Env(), [&] { Construct(info); });
}

void Statement::Construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Everything is read from the creating call before SQLite runs: preparing may run JavaScript
  // (a virtual table's constructor) that makes a creating call of its own.
  const auto [addon, self, call, database_this] =
      BeginPrivateConstruction<Statement>(info, "Statements can only be constructed by the db.prepare() method");
  Database* database = Database::Unwrap(database_this);
  ConnectionState& state = database->state;
  state.RequireFree(env);
  Napi::String source = call[0].As<Napi::String>();
  Napi::Value database_arg = call[1];
  const bool pragma_mode = call[2].As<Napi::Boolean>().Value();
  // Bound for good from the start: no call may bind arguments.
  const bool bound_arg = call[3].As<Napi::Boolean>().Value();
  if (pragma_mode) state.RequireNoIteratorUnlessUnsafe(env);

  const unsigned flags = pragma_mode || bound_arg ? 0 : SQLITE_PREPARE_PERSISTENT;
  const std::string sql = source.Utf8Value();
  StatementHandle prepared;
  const char* tail = nullptr;
  FdVfs::AdvanceOperation();
  // Preparing can run JavaScript (a virtual table's factory, a deterministic user function that
  // the planner evaluates): the connection is busy meanwhile, so such code cannot close it.
  state.busy = true;
  sqlite3_stmt* made = nullptr;
  const int rc = sqlite3_prepare_v3(database->db_handle.get(), sql.c_str(), static_cast<int>(sql.size() + 1),
                                    flags, &made, &tail);
  prepared.reset(made);
  state.busy = false;
  if (rc != SQLITE_OK) database->ThrowDatabaseError(env);
  if (prepared == nullptr) throw Napi::RangeError::New(env, "The supplied SQL string contains no statements");
  if (!OnlyTrivia(tail)) throw Napi::RangeError::New(env, "The supplied SQL string contains more than one statement");

  returns_data = sqlite3_column_count(prepared.get()) > 0 || pragma_mode;
  has_parameters = sqlite3_bind_parameter_count(prepared.get()) > 0;
  // Before `initialize` the references are empty, and so are the functions handed on.
  aux = std::make_unique<StatementAux>(addon->make_row_factory.Value(), addon->make_array.Value());
  database_object = Napi::Persistent(database_this);
  db = database;
  handle = std::move(prepared);
  id = addon->next_id++;
  bound = bound_arg;
  safe_ints = state.safe_ints;
  alive = true;
  database->AddStatement(this);

  try {
    const ConstantStrings& strings = addon->strings;
    SetFrozen(env, self, strings[ConstantStrings::kReader], Napi::Boolean::New(env, returns_data));
    const bool readonly = sqlite3_stmt_readonly(handle.get()) != 0;
    SetFrozen(env, self, strings[ConstantStrings::kReadonly], Napi::Boolean::New(env, readonly));
    SetFrozen(env, self, strings[ConstantStrings::kSource], source);
    SetFrozen(env, self, strings[ConstantStrings::kDatabase], database_arg);
    napi_property_descriptor busy = AccessorDescriptor<Statement, &Statement::JS_busy>("busy", addon);
    CheckStatus(env, napi_define_properties(env, self, 1, &busy));
    if (env.IsExceptionPending()) throw JsPending{};
  } catch (...) {
    // The destructor will not run for a constructor that throws: undo the registration here.
    database->statements.erase(this);
    alive = false;
    handle.reset();
    throw;
  }
}

// A closed connection has released the handle already.
Statement::~Statement() {
  if (!alive) return;
  db->statements.erase(this);
  // Finalizing a statement dropped in the middle of an iteration cleans up the groups its window
  // aggregates hold open: busy meanwhile, as every reset and finalization of the connection is.
  const BusyScope busy(db->state);
  handle.reset();
}

void Statement::BindCall(const Napi::CallbackInfo& info) {
  if (bound) {
    if (info.Length() > 0) throw Napi::TypeError::New(info.Env(), kBound);
    return;
  }
  // Nothing to bind and nothing to refuse: no Binder.
  if (!has_parameters && info.Length() == 0) return;
  Binder(handle.get(), aux->bind_map, has_bind_map, aux->text_arena).Bind(info);
}

void Statement::RequireCallable(Napi::Env env) const {
  db->state.RequireFree(env);
  if (locked) throw Napi::TypeError::New(env, Refusal::kStmtBusy);
}

Napi::Value Statement::JS_run(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ConnectionState& state = db->state;
  RequireCallable(env);
  state.RequireNoIteratorUnlessUnsafe(env);
  CallScope scope(*this, state, info);

  sqlite3* connection = db->db_handle.get();
  const int before = sqlite3_total_changes(connection);
  FdVfs::AdvanceOperation();
  Step(env, state.addon, handle.get());
  if (sqlite3_reset(handle.get()) != SQLITE_OK) ThrowStepError(env, db, scope);
  const int changes = sqlite3_total_changes(connection) == before ? 0 : sqlite3_changes(connection);
  const sqlite3_int64 rowid = sqlite3_last_insert_rowid(connection);

  napi_value result, values[2];
  CheckStatus(env, napi_create_int32(env, changes, &values[0]));
  if (safe_ints) {
    CheckStatus(env, napi_create_bigint_int64(env, rowid, &values[1]));
  } else if (rowid >= INT32_MIN && rowid <= INT32_MAX) {
    CheckStatus(env, napi_create_int32(env, static_cast<int32_t>(rowid), &values[1]));
  } else {
    CheckStatus(env, napi_create_double(env, static_cast<double>(rowid), &values[1]));
  }
  // One object literal: V8 gives it its fixed shape at once, which costs less than defining two
  // properties through Node-API on every run.
  napi_value make = state.addon->helpers.Get(env, Helper::kRunResult);
  CheckStatus(env, napi_call_function(env, env.Undefined(), make, 2, values, &result));
  return Napi::Value(env, result);
}

Napi::Value Statement::JS_get(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ConnectionState& state = db->state;
  if (!returns_data) throw Napi::TypeError::New(env, Refusal::kNoData);
  RequireCallable(env);
  CallScope scope(*this, state, info);

  FdVfs::AdvanceOperation();
  const int rc = Step(env, state.addon, handle.get());
  if (rc == SQLITE_ROW) {
    napi_value row, cached = nullptr;
    try {
      row = Data::GetRowJS(env, aux->row_builder, handle.get(), safe_ints, mode, &cached);
    } catch (...) {
      sqlite3_reset(handle.get());
      throw;
    }
    sqlite3_reset(handle.get());
    return Napi::Value(env, row);
  }
  if (sqlite3_reset(handle.get()) != SQLITE_OK || rc != SQLITE_DONE) ThrowStepError(env, db, scope);
  return env.Undefined();
}

Napi::Value Statement::JS_all(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ConnectionState& state = db->state;
  if (!returns_data) throw Napi::TypeError::New(env, Refusal::kNoData);
  RequireCallable(env);
  CallScope scope(*this, state, info);

  const bool safe = safe_ints;
  const char shape = mode;
  RowBuilder& builder = aux->row_builder;
  // The values stay reachable through the call's own handle scope until they are handed over.
  std::vector<napi_value> rows;
  rows.reserve(8);
  napi_value cached = nullptr;
  FdVfs::AdvanceOperation();
  try {
    while (Step(env, state.addon, handle.get()) == SQLITE_ROW) {
      rows.push_back(Data::GetRowJS(env, builder, handle.get(), safe, shape, &cached));
    }
  } catch (...) {
    sqlite3_reset(handle.get());
    throw;
  }
  if (sqlite3_reset(handle.get()) != SQLITE_OK) ThrowStepError(env, db, scope);
  if (rows.size() >= (uint64_t{1} << 32)) throw Napi::RangeError::New(env, "Array overflow (too many rows returned)");

  Addon* addon = state.addon;
  if (addon->make_array.IsEmpty() || addon->append_to_array.IsEmpty()) {
    throw Napi::Error::New(env, "The array functions are missing; call initialize() first");
  }
  napi_value undefined = env.Undefined();
  size_t first = rows.size() < kChunk ? rows.size() : kChunk;
  napi_value array;
  CheckStatus(env, napi_call_function(env, undefined, addon->make_array.Value(), first, rows.data(), &array));
  if (first < rows.size()) {
    napi_value append = addon->append_to_array.Value();
    napi_value args[kChunk + 1];
    args[0] = array;
    for (size_t at = first; at < rows.size();) {
      const size_t n = rows.size() - at < kChunk ? rows.size() - at : kChunk;
      for (size_t i = 0; i < n; i++) args[i + 1] = rows[at + i];
      napi_value ignored;
      CheckStatus(env, napi_call_function(env, undefined, append, n + 1, args, &ignored));
      at += n;
    }
  }
  return Napi::Value(env, array);
}

Napi::Value Statement::JS_iterate(const Napi::CallbackInfo& info) {
  Addon* addon = db->state.addon;
  return addon->ConstructPrivate(info.Env(), addon->statement_iterator_constructor, info);
}

Napi::Value Statement::JS_bind(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ConnectionState& state = db->state;
  if (bound) throw Napi::TypeError::New(env, "The bind() method can only be invoked once per statement object");
  RequireCallable(env);
  {
    CallScope scope(*this, state);  // clears the bindings unless they became bound below
    Binder(handle.get(), aux->bind_map, has_bind_map, aux->text_arena).Bind(info);
    bound = true;
  }
  return info.This();
}

Napi::Value Statement::SetShape(const Napi::CallbackInfo& info, char shape, const char* no_data_message) {
  Napi::Env env = info.Env();
  if (!returns_data) throw Napi::TypeError::New(env, no_data_message);
  RequireUnlocked(env);
  if (ToggleArgument(info)) {
    mode = shape;
  } else if (mode == shape) {
    mode = kRowObject;
  }
  return info.This();
}

Napi::Value Statement::JS_pluck(const Napi::CallbackInfo& info) {
  return SetShape(info, kRowPluck, "The pluck() method is only for statements that return data");
}

Napi::Value Statement::JS_expand(const Napi::CallbackInfo& info) {
  return SetShape(info, kRowExpand, "The expand() method is only for statements that return data");
}

Napi::Value Statement::JS_raw(const Napi::CallbackInfo& info) {
  return SetShape(info, kRowRaw, "The raw() method is only for statements that return data");
}

Napi::Value Statement::JS_safeIntegers(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  RequireUnlocked(env);
  safe_ints = ToggleArgument(info);
  return info.This();
}

Napi::Value Statement::JS_columns(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ConnectionState& state = db->state;
  if (!returns_data) throw Napi::TypeError::New(env, "The columns() method is only for statements that return data");
  state.RequireFree(env);
  const ConstantStrings& strings = state.addon->strings;
  const int count = sqlite3_column_count(handle.get());
  // Every text is taken from the statement first; the descriptions are then made with their keys
  // defined, not assigned, so that nothing inherited from Object.prototype runs or takes them.
  std::vector<napi_value> texts(5 * static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    const char* column[] = {sqlite3_column_name(handle.get(), i), sqlite3_column_origin_name(handle.get(), i),
                            sqlite3_column_table_name(handle.get(), i), sqlite3_column_database_name(handle.get(), i),
                            sqlite3_column_decltype(handle.get(), i)};
    for (size_t k = 0; k < 5; k++) texts[5 * i + k] = NullableString(env, column[k]);
  }
  const napi_value keys[] = {strings[ConstantStrings::kName], strings[ConstantStrings::kColumn],
                             strings[ConstantStrings::kTable], strings[ConstantStrings::kDatabase],
                             strings[ConstantStrings::kType]};
  std::vector<napi_value> entries(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) entries[i] = Data::NewOwnObject(env, keys, &texts[5 * i], 5);
  return Napi::Value(env, Data::NewOwnArray(env, entries.data(), entries.size()));
}

Napi::Value Statement::JS_toString(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (alive && bound) {
    char* expanded = sqlite3_expanded_sql(handle.get());
    if (expanded != nullptr) {
      napi_value text;
      const napi_status status = napi_create_string_utf8(env, expanded, NAPI_AUTO_LENGTH, &text);
      sqlite3_free(expanded);
      CheckStatus(env, status);
      return Napi::Value(env, text);
    }
  }
  napi_value source;
  CheckStatus(env, napi_get_property(env, info.This(), db->state.addon->strings[ConstantStrings::kSource], &source));
  return Napi::Value(env, source);
}

Napi::Value Statement::JS_busy(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), alive && locked);
}
