// User-defined aggregates written in JavaScript (Database.aggregate); with an inverse step they
// are window functions too.
//
// Threads and ownership as for CustomFunction (custom_function.h): SQLite owns the record from
// registration on and deletes it through CustomFunction::xDestroy.
//
// Per group, SQLite keeps an Accumulator in the group's aggregate context (zero-filled on first
// use, freed by SQLite after the group's final call). Its `value` reference is released at the
// final call, or at once when a JavaScript call of the group throws or a result cannot be
// converted; once released it stays empty and later calls for the group do nothing.
#pragma once

#include <napi.h>
#include <sqlite3.h>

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
    napi_ref value;    // the current accumulated value; null when none
    bool initialized;  // the start value has been taken for this group
    bool is_window;    // the group's current value has been asked for (window evaluation)
  };

  // The group's accumulator, its start value taken on first use; null when SQLite could not
  // provide the context (it has then set the out-of-memory error itself). Unwinds as JsPending
  // when the start function throws.
  Accumulator* GetAccumulator(sqlite3_context* context);
  void DestroyAccumulator(sqlite3_context* context) noexcept;
  // Runs `body` with the group's accumulator as the body of a SQLite callback (see
  // SqliteCallbackBoundary), unless the group has none or has been released; a failure fails the
  // call through PropagateJSError.
  template <class Body>
  void ForGroup(sqlite3_context* context, Body&& body);
  void xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, const JsRef& step);
  void xValueBase(sqlite3_context* context, bool final);

  const bool result_is_function;
  const bool start_is_function;
  JsRef inverse;
  JsRef result;
  JsRef start;
};
