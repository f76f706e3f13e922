// The handle scope that the SQLite callbacks of one sqlite3_step share.
//
// Threads: the JavaScript thread of the environment; one batch lives on the stack of the native
// method that steps.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "addon.h"

// One handle scope shared by the SQLite callbacks of one sqlite3_step, in place of a scope per
// callback: napi_open_handle_scope allocates its scope on the heap, about a tenth of a warm call
// of a user function. Constructed on the stack of the native method right before sqlite3_step
// and destroyed right after it, never around anything else. CallbackScope (custom_function.h) is
// its only user.
//
// Handle scopes must close in the reverse order of their opening. Why this one always does:
// - `Addon::step_batch` points at a batch only while control is inside that batch's sqlite3_step
//   and in no callback body: this constructor sets it right before the step, and every SQLite
//   callback that makes handles or runs JavaScript opens a CallbackScope, which clears it for
//   the callback's whole body and restores it on the way back into SQLite. sqlite3_step itself
//   runs only SQLite's code, the descriptor VFS (no Node-API) and those callbacks.
// - So a callback that finds a batch there runs directly under that step: every scope opened
//   since the batch's scope belonged to earlier callbacks of the step, or to native methods that
//   their JavaScript called, and all of them have closed. The batch's scope is the innermost one
//   at the callback's start and again at its end, once the callback's own JavaScript has
//   returned; it is opened at the first and closed at the end of a callback, or here.
// - JavaScript run by a callback (the user's function, a getter, a nested query on another
//   connection, the logger of that query, a virtual table's generator) sees no batch: a native
//   method it calls that steps SQLite makes a batch of its own, stacked on this one through
//   `outer_` and gone before the method returns; one that does not (a reset that finalizes an
//   aggregate, a prepare that connects a virtual table) leaves its callbacks a scope each.
// - The outcome of a callback does not matter: a JavaScript exception, a termination (a `vm`
//   timeout, worker.terminate(), process.exit() in a worker) or a C++ unwinding in the callback
//   body all end inside SqliteCallbackBoundary, so the scopes unwind in order and SQLite returns
//   here; napi_close_handle_scope works with an exception pending and while terminating.
// What the batch keeps alive stays as small as a scope per callback would keep it: a callback
// reports what the handles it left in the scope can hold (CallbackScope::Hold), and the scope goes
// on past it only when all of that is known (numbers, BigInts, booleans, null, and the text and
// BLOB values the callback made and counted); anything else (a value the user's JavaScript
// returned or an aggregate's value, which may be a string, a view or an object of any size)
// closes the scope right after that callback. Otherwise it closes after kCalls callbacks, or after
// the callback that took the counted bytes past kBytes.
class StepBatch {
 public:
  static constexpr uint32_t kCalls = 64;
  static constexpr size_t kBytes = 64 * 1024;

  StepBatch(napi_env env, Addon* addon) noexcept : env_(env), addon_(addon), outer_(addon->step_batch) {
    addon->step_batch = this;
  }
  ~StepBatch() {
    // Every callback of the step gave the batch back, and nothing stacked on it is left.
    assert(addon_->step_batch == this);
    Close();
    addon_->step_batch = outer_;
  }
  StepBatch(const StepBatch&) = delete;
  StepBatch& operator=(const StepBatch&) = delete;

  // At the start of a callback directly under this step: opens the scope unless it is open;
  // false when it cannot be opened.
  bool Enter() noexcept {
    // A callback directly under this step hid the batch before it asked (CallbackScope).
    assert(addon_->step_batch == nullptr);
    if (scope_ == nullptr && napi_open_handle_scope(env_, &scope_) != napi_ok) {
      scope_ = nullptr;
      return false;
    }
    return true;
  }
  // At the end of that callback, whose handles keep `bytes` bytes alive (Data::kUnbounded when
  // that is not known).
  void Leave(size_t bytes) noexcept {
    bytes_ = bytes >= kBytes - bytes_ ? kBytes : bytes_ + bytes;
    if (++calls_ >= kCalls || bytes_ >= kBytes) Close();
  }

 private:
  void Close() noexcept {
    if (scope_ != nullptr) napi_close_handle_scope(env_, scope_);
    scope_ = nullptr;
    calls_ = 0;
    bytes_ = 0;
  }

  napi_env env_;
  Addon* addon_;
  StepBatch* outer_;  // the batch this one interrupts; in practice none, see above
  napi_handle_scope scope_ = nullptr;
  uint32_t calls_ = 0;
  size_t bytes_ = 0;
};

// sqlite3_step of `statement` under a StepBatch of its own: the only way the addon steps a
// statement from a native method (run, get, all, an iterator's next, exec).
inline int Step(napi_env env, Addon* addon, sqlite3_stmt* statement) {
  StepBatch batch(env, addon);
  return sqlite3_step(statement);
}
