// User-defined SQL functions written in JavaScript (Database.function), and the pieces that
// aggregates (custom_aggregate) and virtual tables (custom_table) share with them: references
// to JavaScript values, argument lists, calls into JavaScript from a SQLite callback.
//
// Threads: SQLite calls the callbacks synchronously on the connection's JavaScript thread, inside
// the sqlite3_prepare/step/reset/finalize of an operation of that connection; nothing is locked.
// The connection is `busy` meanwhile (or closing), so JavaScript run from a callback cannot close
// it, redefine the running function or run SQL on it.
//
// Ownership: Database.function creates the record and hands it to SQLite as the function's user
// data; SQLite owns it from then on and deletes it through CustomFunction::xDestroy when the
// function is replaced, when the connection closes, or when the registration fails.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cassert>
#include <cstddef>
#include <memory>
#include <string>

#include "addon.h"
#include "data.h"
#include "step_batch.h"

class Database;

// A strong reference (count 1) to one JavaScript value of any type, or none. Used only on the
// thread of its environment.
class JsRef {
 public:
  JsRef() = default;
  JsRef(const JsRef&) = delete;
  JsRef& operator=(const JsRef&) = delete;
  ~JsRef() { Reset(); }

  // Refers to `value` from now on, releasing the previous value. Unwinds as JsPending when the
  // reference cannot be made (and then refers to nothing).
  void Reset(napi_env env, napi_value value);
  void Reset() noexcept;
  // The value, or nullptr when empty.
  napi_value Get() const noexcept;
  bool empty() const noexcept { return ref_ == nullptr; }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
};

// The arguments of one call into JavaScript: up to `N` on the stack, more in one heap array.
template <size_t N>
class CallArgs {
 public:
  explicit CallArgs(size_t count) : count_(count) {
    if (count > N) heap_ = std::make_unique<napi_value[]>(count);
  }
  napi_value* data() noexcept { return heap_ ? heap_.get() : stack_; }
  napi_value& operator[](size_t i) noexcept { return data()[i]; }
  size_t size() const noexcept { return count_; }

 private:
  size_t count_;
  napi_value stack_[N > 0 ? N : 1];
  std::unique_ptr<napi_value[]> heap_;
};

// The handle scope of one SQLite callback: the JavaScript values made for the call are released
// when it returns, or, for a `batched` callback directly under a StepBatch, with the batch (see
// StepBatch, step_batch.h, for why that keeps the scopes in order). Every SQLite callback that makes
// handles or runs JavaScript opens one first: it hides the step's batch from whatever runs in the
// callback, batched or not, and gives it back when the callback returns.
class CallbackScope {
 public:
  CallbackScope(napi_env env, Addon* addon, bool batched) : env_(env), addon_(addon), batch_(addon->step_batch) {
    addon->step_batch = nullptr;
    if (batched && batch_ != nullptr && batch_->Enter()) {
      in_batch_ = true;
    } else if (napi_open_handle_scope(env, &scope_) != napi_ok) {
      scope_ = nullptr;
    }
  }
  ~CallbackScope() {
    // Whatever ran in the callback gave back the batches it stacked.
    assert(addon_->step_batch == nullptr);
    if (scope_ != nullptr) napi_close_handle_scope(env_, scope_);
    if (in_batch_) batch_->Leave(held_);
    addon_->step_batch = batch_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // Counts what the handles made in the call keep alive: the bytes of the text and BLOB values it
  // made, Data::HeldBy of a value it was handed (Data::kUnbounded when not known). A batch closes
  // after a call that held too much, or anything it cannot count.
  void Hold(size_t bytes) noexcept { held_ = bytes > Data::kUnbounded - held_ ? Data::kUnbounded : held_ + bytes; }

 private:
  napi_env env_;
  Addon* addon_;
  StepBatch* batch_;  // the step's batch found at the start, given back at the end
  napi_handle_scope scope_ = nullptr;
  size_t held_ = 0;
  bool in_batch_ = false;
};

// Calls `function` with `receiver` as `this` (undefined when null) and the arguments, and returns
// its value; null when the call failed without an exception, which callers take as "no value".
// Unwinds as JsPending when it threw, or when the environment can no longer run JavaScript (the
// statement must then stop rather than go on row after row with no result).
napi_value CallJS(napi_env env, napi_value function, napi_value receiver, size_t argc, const napi_value* argv);

// Runs the body of a SQLite callback as a native boundary (see the error protocol in js_error.h): the
// body unwinds like any helper, a JsPending or Napi::Error escaping it ends here with the exception
// pending, and `on_error` runs to fail the SQLite call and set the connection's js_error_pending;
// exhausted memory fails it too. Nothing reaches SQLite's C frames.
template <class Body, class OnError>
void SqliteCallbackBoundary(napi_env env, Body&& body, OnError&& on_error) noexcept {
  bool failed = true;
  NativeBoundary(env, [&] {
    body();
    failed = false;
  });
  if (failed) on_error();
}

// Raises the error of a registration that SQLite refused with `rc` (sqlite3_create_function_v2,
// sqlite3_create_window_function, sqlite3_create_module_v2). SQLite refuses some registrations
// (an argument count out of its range, a name longer than 255 bytes) with SQLITE_MISUSE without
// recording an error on the connection, whose message is then stale ("not an error"): those get
// SQLite's own text for the code.
[[noreturn]] void ThrowRegistrationError(Napi::Env env, Database* db, int rc);

// Reads the safe-integer argument of function, aggregate and a virtual table's factory: 2 or more
// means the connection's current default (copied now), otherwise any value other than 0 is true.
bool SafeIntegersArgument(int32_t value, const Database* db);

// One scalar function; the base of CustomAggregate. A DataConverter for its results.
class CustomFunction : public DataConverter {
 public:
  // Takes a reference to `fn`; unwinds as JsPending when it cannot.
  CustomFunction(napi_env env, Database* db, const char* name, napi_value fn, bool safe_ints);
  virtual ~CustomFunction();

  // Fails the SQLite call of `context` after a JavaScript exception (thrown by fn, or by the
  // conversion of its result) and marks the connection's js_error_pending, so that the SQLite
  // error that follows is not reported over the JavaScript exception.
  virtual void PropagateJSError(sqlite3_context* context);
  std::string GetDataErrorPrefix() override;

  // SQLite's scalar callback: the arguments converted, fn called, its value the result.
  static void xFunc(sqlite3_context* context, int argc, sqlite3_value** argv);
  // SQLite's destructor of the user data: deletes the record (nothing for null).
  static void xDestroy(void* self);

 protected:
  const std::string name;
  Database* const db;  // borrowed; the connection destroys this record before it goes
  const napi_env env;
  JsRef fn;  // the scalar function, or an aggregate's step
  const bool safe_ints;
};
