// User-defined aggregates written in JavaScript (Database.aggregate); with an inverse step they
// are window functions too.
//
// Threads and ownership as for CustomFunction (custom_function.h): SQLite owns the record from
// registration on and deletes it through CustomFunction::xDestroy.
//
// Per group, SQLite keeps an Accumulator in the group's aggregate context (zero-filled on first
// use, freed by SQLite after the group's final call). The group's value lives in a slot of the
// record's `values` object, not behind a reference of its own: a reference would have to be
// deleted and made again at every step that returns a new value. A step or inverse of up to four
// SQL arguments goes through a small JavaScript function made for the record (`fast_step`,
// `fast_inverse`) that reads the slot, calls the user's function and writes what it returned
// back, all in one call into JavaScript; more arguments take the same path through Node-API's
// element access. The group is emptied at the final call, or at once when a JavaScript call of
// the group throws or a result cannot be converted; once emptied it stays empty and later calls
// for it do nothing. Its slot is cleared then too, except while a JavaScript exception is pending,
// which refuses every write from native code: such a slot keeps its value until the record's next
// callback that runs JavaScript, or until the record goes. A throwing step or inverse of the fast
// path clears its slot itself before the exception leaves it.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <vector>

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
    uint32_t slot;     // the group's index in `values`, while has_value
    bool has_value;    // the group holds a value (its start succeeded and nothing failed since)
    bool initialized;  // the start value has been taken for this group
    bool is_window;    // the group's current value has been asked for (window evaluation)
  };

  // The group's accumulator, its start value taken on first use; null when SQLite could not
  // provide the context (it has then set the out-of-memory error itself). Unwinds as JsPending
  // when the start function throws.
  Accumulator* GetAccumulator(sqlite3_context* context);
  // Clears the group's slot and gives it back; the group holds no value afterwards.
  void DestroyAccumulator(sqlite3_context* context) noexcept;
  // Clears the stale slots and gives them back, as far as the environment lets it now.
  void ClearStaleSlots() noexcept;
  // A free slot of `values`, for a group that starts.
  uint32_t TakeSlot();
  // Runs `body` with the group's accumulator as the body of a SQLite callback (see
  // SqliteCallbackBoundary), unless the group has no value; a failure fails the call through
  // PropagateJSError.
  template <class Body>
  void ForGroup(sqlite3_context* context, Body&& body);
  // `values`' value; unwinds as JsPending when it cannot be read.
  napi_value Values();
  // One step or inverse: `step` is the user's function, `fast` its function of up to four SQL
  // arguments (see above).
  void xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, const JsRef& step, const JsRef& fast);
  void xValueBase(sqlite3_context* context, bool final);

  const bool result_is_function;
  const bool start_is_function;
  JsRef inverse;
  JsRef result;
  JsRef start;
  // The values of the groups in progress, one slot each (an object without a prototype, so no
  // inherited setter sees a write); a slot given back holds undefined.
  JsRef values;
  JsRef fast_step;
  JsRef fast_inverse;  // empty without an inverse
  // Slots of `values` that no group uses and that hold undefined.
  std::vector<uint32_t> free_slots;
  // Slots given back while an exception was pending, which refuses the write that clears them:
  // they still hold a value and are cleared by the next callback of this record that can run.
  std::vector<uint32_t> stale_slots;
  uint32_t slot_count = 0;
};
