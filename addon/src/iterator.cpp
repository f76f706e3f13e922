#include "iterator.h"

#include <vector>

#include "data.h"
#include "fd_vfs.h"
#include "step_batch.h"
#include "statement.h"

namespace {

constexpr uint16_t kMaxIterators = 65535;

}  // namespace

void StatementIterator::Init(Napi::Env env, Napi::Object exports, Addon* addon) {
  napi_property_descriptor symbol_iterator =
      MethodDescriptor<StatementIterator, &StatementIterator::JS_symbolIterator>(nullptr, addon);
  symbol_iterator.name = Napi::Symbol::WellKnown(env, "iterator");
  std::vector<Napi::ClassPropertyDescriptor<StatementIterator>> methods = {
      MethodDescriptor<StatementIterator, &StatementIterator::JS_next>("next", addon),
      MethodDescriptor<StatementIterator, &StatementIterator::JS_return>("return", addon),
      symbol_iterator,
  };
  Napi::Function cls = DefineClass(env, "StatementIterator", methods, addon);
  DefineExport(env, exports, "StatementIterator", cls);
  addon->statement_iterator_constructor = Napi::Persistent(cls);
}

StatementIterator::StatementIterator(const Napi::CallbackInfo& info) : Napi::ObjectWrap<StatementIterator>(info) {
  NativeBoundary(info.Env(), [&] { Construct(info); });
}

void StatementIterator::Construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto [addon, self, call, statement_this] =
      BeginPrivateConstruction<StatementIterator>(info, "Disabled constructor");
  Statement* statement = Statement::Unwrap(statement_this);
  ConnectionState& connection = statement->db->state;
  if (!statement->returns_data) throw Napi::TypeError::New(env, Refusal::kNoData);
  statement->RequireCallable(env);
  if (connection.iterators == kMaxIterators) throw Napi::RangeError::New(env, "Too many active database iterators");

  {
    // Binding may run JavaScript (getters); the connection is busy meanwhile. On failure the
    // bindings are cleared and nothing else has changed.
    connection.busy = true;
    try {
      statement->BindCall(call);
    } catch (...) {
      statement->EndCall();
      connection.busy = false;
      throw;
    }
    connection.busy = false;
  }

  stmt = statement;
  handle = statement->handle.get();
  state = &connection;
  bound = statement->bound;
  safe_ints = statement->safe_ints;
  mode = statement->mode;
  alive = true;
  logged = !connection.logger_present;
  statement->locked = true;
  connection.iterators++;
  try {
    SetFrozen(env, self, addon->strings[ConstantStrings::kStatement], statement_this);
    if (env.IsExceptionPending()) throw JsPending{};
  } catch (...) {
    End();
    throw;
  }
}

Napi::Value StatementIterator::NewRecord(Napi::Env env, napi_value value, Addon* addon, bool done) {
  napi_value record;
  if (done) {
    const napi_value keys[] = {addon->strings[ConstantStrings::kValue], addon->strings[ConstantStrings::kDone]};
    napi_value values[] = {value, nullptr};
    CheckStatus(env, napi_get_boolean(env, true, &values[1]));
    return Napi::Value(env, Data::NewOwnObject(env, keys, values, 2));
  }
  if (addon->make_iterator_record.IsEmpty()) {
    throw Napi::Error::New(env, "The iterator record maker is missing; call initialize() first");
  }
  napi_value undefined;
  CheckStatus(env, napi_get_undefined(env, &undefined));
  CheckStatus(env, napi_call_function(env, undefined, addon->make_iterator_record.Value(), 1, &value, &record));
  return Napi::Value(env, record);
}

void StatementIterator::End() {
  alive = false;
  stmt->locked = false;
  state->iterators--;
  // The connection may have closed under an iteration only through the environment's teardown,
  // which finalizes the handle; nothing is touched then.
  if (stmt->alive) {
    // The reset cleans up the groups that window aggregates still hold open: the connection is
    // busy meanwhile, so nothing run there can close it or replace an aggregate under the reset.
    const BusyScope busy(*state);
    sqlite3_reset(handle);
    if (!bound) sqlite3_clear_bindings(handle);
  }
}

Napi::Value StatementIterator::Return(Napi::Env env) {
  End();
  return NewRecord(env, env.Undefined(), state->addon, true);
}

void StatementIterator::Throw(Napi::Env env) {
  // Reset first: it moves the step's error onto the connection, where the report reads it.
  // Everything is settled before the error class runs, since it may use the connection.
  End();
  stmt->db->ThrowDatabaseError(env);
}

Napi::Value StatementIterator::JS_next(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (state->busy) throw Napi::TypeError::New(env, Refusal::kDbBusy);
  if (!alive) return NewRecord(env, env.Undefined(), state->addon, true);
  if (!state->open) {
    End();
    throw Napi::TypeError::New(env, Refusal::kNotOpen);
  }
  state->busy = true;
  if (!logged) {
    logged = true;
    try {
      stmt->db->Log(env, handle);
    } catch (const JsPending&) {
      state->busy = false;
      End();
      throw;
    }
  }
  FdVfs::AdvanceOperation();
  const int rc = Step(env, state->addon, handle);
  state->busy = false;
  if (rc == SQLITE_DONE) return Return(env);
  if (rc != SQLITE_ROW) Throw(env);
  napi_value cached = nullptr;
  napi_value row = Data::GetRowJS(env, stmt->aux->row_builder, handle, safe_ints, mode, &cached);
  return NewRecord(env, row, state->addon, false);
}

Napi::Value StatementIterator::JS_return(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (state->busy) throw Napi::TypeError::New(env, Refusal::kDbBusy);
  if (alive) return Return(env);
  return NewRecord(env, env.Undefined(), state->addon, true);
}

Napi::Value StatementIterator::JS_symbolIterator(const Napi::CallbackInfo& info) { return info.This(); }
