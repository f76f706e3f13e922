// User-defined aggregates written in JavaScript (Database.aggregate); with an inverse step they
// are window functions too.
//
// Threads and ownership as for CustomFunction (custom_function.h): SQLite owns the record from
// registration on and deletes it through CustomFunction::xDestroy.
//
// Per group, SQLite keeps an Accumulator in the group's aggregate context (zero-filled on first
// use, freed by SQLite after the group's final call). The group's value lives in the `value`
// property of a small object of the group's own, its box (made by the helper kGroupBox: `value`
// is its own from the start and nothing of Object.prototype reaches it, so no read or write of
// the box runs JavaScript, its clean-up included), held by one reference for the group's
// life: a reference to the value itself would have to be deleted and made again at every step that
// returns a new value. A step or inverse of up to four SQL arguments goes through a small JavaScript
// function made for the record (`fast_step`, `fast_inverse`) that reads the box, calls the user's
// function and writes what it returned back, all in one call into JavaScript; more arguments take
// the same path through Node-API's property access. The group is emptied at the final call, or at
// once when a JavaScript call of the group throws or a result cannot be converted: its reference
// is deleted, which needs no JavaScript and works while an exception is pending, and the box is
// emptied too when the environment lets native code write (a handle to the box may stay in the
// step's scope until it closes; a failure closes it as the statement stops). Once emptied a group
// stays empty and later calls for it do nothing.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>

#include "custom_function.h"

class CustomAggregate : public CustomFunction {
 public:
  // `start` is kept whatever it is; `inverse` and `result` only when they are functions. Unwinds
  // as JsPending when a reference cannot be made.
  CustomAggregate(napi_env env, Database* db, const char* name, napi_value start, napi_value step,
                  napi_value inverse, napi_value result, bool safe_ints);
  ~CustomAggregate() override;

  // Releases the group's accumulator, then fails the call as CustomFunction does.
  void PropagateJSError(sqlite3_context* context) override;

  static void xStep(sqlite3_context* context, int argc, sqlite3_value** argv);
  static void xInverse(sqlite3_context* context, int argc, sqlite3_value** argv);
  static void xValue(sqlite3_context* context);
  static void xFinal(sqlite3_context* context);

 private:
  // Plain data: SQLite zero-fills it, and frees it without running a destructor.
  struct Accumulator {
    napi_ref box;      // the group's box; null before its start and once it is emptied
    bool initialized;  // the start value has been taken for this group
    bool is_window;    // the group's current value has been asked for (window evaluation)
  };

  // The group's accumulator, its start value taken on first use; null when SQLite could not
  // provide the context (it has then set the out-of-memory error itself). Unwinds as JsPending
  // when the start function throws.
  Accumulator* GetAccumulator(sqlite3_context* context, CallbackScope& scope);
  // Deletes the group's box; the group holds no value afterwards. Never fails.
  void DestroyAccumulator(sqlite3_context* context) noexcept;
  // Runs `body` with the group's accumulator and box as the body of a SQLite callback (see
  // SqliteCallbackBoundary), unless the group has no value; a failure fails the call through
  // PropagateJSError.
  template <class Body>
  void ForGroup(sqlite3_context* context, Body&& body);
  // The key of the box's value ("value").
  napi_value ValueKey() const;
  // One step or inverse: `step` is the user's function, `fast` its function of up to four SQL
  // arguments (see above).
  void xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, const JsRef& step, const JsRef& fast);
  void xValueBase(sqlite3_context* context, bool final);

  const bool result_is_function;
  const bool start_is_function;
  JsRef inverse;
  JsRef result;
  JsRef start;
  JsRef fast_step;
  JsRef fast_inverse;  // empty without an inverse
};
