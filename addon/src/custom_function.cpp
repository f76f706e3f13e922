/*
 * Registers JavaScript functions as SQLite scalar functions and runs them when SQLite calls back.
 * Database::JS_function checks its arguments and builds a CustomFunction that holds a JsRef to the
 * function, then hands the record to SQLite as user data. On each call, xFunc converts SQLite's
 * arguments to JavaScript values, calls the function through CallJS inside SqliteCallbackBoundary,
 * and turns the returned value into the result. A throw ends in PropagateJSError, which sets
 * js_error_pending before failing the call.
 */
#include "custom_function.h"

#include "database.h"

// Emptied first, so a failed napi_create_reference leaves no stale reference behind. env_ is
// stored before the new reference, so a later Reset() deletes it in the environment that made it.
void JsRef::Reset(napi_env env, napi_value value) {
  Reset();
  env_ = env;
  CheckStatus(env, napi_create_reference(env, value, 1, &ref_));
}

void JsRef::Reset() noexcept {
  if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  ref_ = nullptr;
}

napi_value JsRef::Get() const noexcept {
  napi_value value = nullptr;
  // A value that cannot be read comes back as nullptr, the same as an empty reference.
  if (ref_ != nullptr && napi_get_reference_value(env_, ref_, &value) != napi_ok) return nullptr;
  return value;
}

napi_value CallJS(napi_env env, napi_value function, napi_value receiver, size_t argc, const napi_value* argv) {
  if (receiver == nullptr && napi_get_undefined(env, &receiver) != napi_ok) throw JsPending{};
  napi_value value = nullptr;
  const napi_status status = napi_call_function(env, receiver, function, argc, argv, &value);
  if (status == napi_ok) return value;
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  // Not ThrowJsPending: a terminating environment refuses any new exception anyway.
  if (pending || status == napi_cannot_run_js || status == napi_pending_exception) throw JsPending{};
  return nullptr;
}

void ThrowRegistrationError(Napi::Env env, Database* db, int rc) {
  // The mask takes the primary code out of an extended one, so every misuse variant matches.
  if ((rc & 0xff) == SQLITE_MISUSE) Database::ThrowSqliteError(env, db->state.addon, sqlite3_errstr(rc), rc);
  db->ThrowDatabaseError(env);
}

bool SafeIntegersArgument(int32_t value, const Database* db) {
  // E.g. 5 takes the connection's current safe_ints, 1 or -1 gives true, and 0 gives false.
  return value >= 2 ? db->state.safe_ints : value != 0;
}

CustomFunction::CustomFunction(napi_env env_in, Database* db_in, const char* name_in, napi_value fn_in,
                               bool safe_ints_in)
    : name(name_in), db(db_in), env(env_in), safe_ints(safe_ints_in) {
  fn.Reset(env, fn_in);
}

CustomFunction::~CustomFunction() = default;

void CustomFunction::PropagateJSError(sqlite3_context* context) {
  db->state.js_error_pending = true;
  sqlite3_result_error(context, "", 0);
}

// E.g. for a function named twice, an oversized bigint reads "User-defined function twice()
// returned a bigint that was too big".
std::string CustomFunction::GetDataErrorPrefix() { return "User-defined function " + name + "() returned"; }

void CustomFunction::xDestroy(void* self) { delete static_cast<CustomFunction*>(self); }

void CustomFunction::xFunc(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* self = static_cast<CustomFunction*>(sqlite3_user_data(context));
  napi_env env = self->env;
  // Batched: the arguments and the result may stay alive until the step's batch closes, which is
  // why their sizes are counted with Hold.
  CallbackScope scope(env, self->db->state.addon, true);
  SqliteCallbackBoundary(
      env,
      [&] {
        size_t held = 0;
        CallArgs<4> args(static_cast<size_t>(argc));
        // Text and BLOB arguments add their byte counts to held, e.g. a 10-byte text and a 20-byte
        // BLOB give 30.
        for (int i = 0; i < argc; i++) args[i] = Data::GetValueJS(env, argv[i], self->safe_ints, &held);
        scope.Hold(held);
        // A call that gave no value gives NULL. The returned value stays in the scope: its size
        // decides whether a batch may go on.
        napi_value value = CallJS(env, self->fn.Get(), nullptr, args.size(), args.data());
        scope.Hold(Data::ResultValueFromJS(env, context, value, self));
      },
      [&] { self->PropagateJSError(context); });
}

Napi::Value Database::JS_function(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // fn, name, argc, safeIntegers, deterministic, directOnly
  static constexpr Expect kExpected[] = {Expect::kFunction, Expect::kString,  Expect::kInt32,
                                         Expect::kInt32,    Expect::kBoolean, Expect::kBoolean};
  CheckArguments(info, kExpected);
  // Whatever unsafe mode says: replacing a function that a running statement may call would free
  // the record SQLite is using.
  state.RequireIdle(env);

  const std::string name = info[1].As<Napi::String>().Utf8Value();
  const int argc = info[2].As<Napi::Number>().Int32Value();
  const bool safe = SafeIntegersArgument(info[3].As<Napi::Number>().Int32Value(), this);
  int flags = SQLITE_UTF8;
  if (info[4].As<Napi::Boolean>().Value()) flags |= SQLITE_DETERMINISTIC;
  if (info[5].As<Napi::Boolean>().Value()) flags |= SQLITE_DIRECTONLY;

  // If the constructor unwinds, the new-expression frees the memory, and nothing has reached
  // SQLite yet.
  auto* record = new CustomFunction(env, this, name.c_str(), info[0], safe);
  // SQLite owns the record from here on, and has destroyed it when this fails.
  const int rc = sqlite3_create_function_v2(db_handle.get(), name.c_str(), argc, flags, record, &CustomFunction::xFunc,
                                            nullptr, nullptr, &CustomFunction::xDestroy);
  if (rc != SQLITE_OK) ThrowRegistrationError(env, this, rc);
  return env.Undefined();
}
