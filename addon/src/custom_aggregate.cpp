/*
 * Registers JavaScript aggregates and window functions with SQLite and runs them for each group.
 * Database::JS_aggregate checks the arguments, builds a CustomAggregate record and hands it to
 * sqlite3_create_window_function, which owns it from then on. Each of SQLite's step, inverse,
 * value and final callbacks goes through ForGroup. ForGroup fetches the group's Accumulator from
 * its aggregate context, along with the group's box, and runs the work inside
 * SqliteCallbackBoundary. When that work fails, PropagateJSError empties the group before the call
 * reports the error.
 */
#include "custom_aggregate.h"

#include "database.h"

namespace {

// A failed typeof query counts as "not a function", so a bad value is just not kept rather than
// raising an error.
bool IsFunction(napi_env env, napi_value value) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}


// The argument arrays get one slot more than this: slot 0 carries the box (fast path) or the
// current value (slow path).
constexpr int kFastArguments = 4;

}  // namespace

CustomAggregate::CustomAggregate(napi_env env_in, Database* db_in, const char* name_in, napi_value start_in,
                                 napi_value step_in, napi_value inverse_in, napi_value result_in, bool safe_ints_in)
    : CustomFunction(env_in, db_in, name_in, step_in, safe_ints_in),
      result_is_function(IsFunction(env_in, result_in)),
      start_is_function(IsFunction(env_in, start_in)) {
  // inverse stays empty unless it is a function. In that case `window` is false in JS_aggregate,
  // so xInverse is never registered.
  if (IsFunction(env, inverse_in)) inverse.Reset(env, inverse_in);
  if (result_is_function) result.Reset(env, result_in);
  // A start function is called once per group in GetAccumulator; any other start value is passed
  // as it is.
  start.Reset(env, start_in);

  // Compiled here rather than at the first group, inside a SQLite callback.
  db->state.addon->helpers.Get(env, Helper::kGroupBox);
  // The maker turns the user's step into the fast function; if it throws, the constructor unwinds
  // as JsPending.
  napi_value maker = db->state.addon->helpers.Get(env, Helper::kFastStep);
  napi_value made = CallJS(env, maker, nullptr, 1, &step_in);
  if (made == nullptr) ThrowJsPending(env);
  fast_step.Reset(env, made);
  if (!inverse.empty()) {
    made = CallJS(env, maker, nullptr, 1, &inverse_in);
    if (made == nullptr) ThrowJsPending(env);
    fast_inverse.Reset(env, made);
  }
}

// Members go in reverse order: the fast functions, start, result, inverse, then the base's fn.
CustomAggregate::~CustomAggregate() = default;

// Emptying first means every later callback for this group finds a null box and does nothing.
void CustomAggregate::PropagateJSError(sqlite3_context* context) {
  DestroyAccumulator(context);
  CustomFunction::PropagateJSError(context);
}

napi_value CustomAggregate::ValueKey() const { return db->state.addon->strings[ConstantStrings::kValue]; }

CustomAggregate::Accumulator* CustomAggregate::GetAccumulator(sqlite3_context* context, CallbackScope& scope) {
  auto* acc = static_cast<Accumulator*>(sqlite3_aggregate_context(context, sizeof(Accumulator)));
  // initialized is set before the start value is made. If making it throws, the box stays null and
  // the group stays empty instead of retrying the start at the next step.
  if (acc == nullptr || acc->initialized) return acc;
  acc->initialized = true;
  napi_value value = start.Get();
  if (start_is_function) {
    value = CallJS(env, value, nullptr, 0, nullptr);
    if (value == nullptr) CheckStatus(env, napi_get_undefined(env, &value));
    scope.Hold(Data::HeldBy(env, value));
  }
  // A start value that is not a function is shared by every group, not copied; the record holds
  // it anyway, so its handle keeps nothing alive.
  napi_value box = CallJS(env, db->state.addon->helpers.Get(env, Helper::kGroupBox), nullptr, 1, &value);
  if (box == nullptr) ThrowJsPending(env);
  // A count of 1 keeps the box alive between SQLite callbacks until DestroyAccumulator deletes the
  // reference.
  CheckStatus(env, napi_create_reference(env, box, 1, &acc->box));
  return acc;
}

void CustomAggregate::DestroyAccumulator(sqlite3_context* context) noexcept {
  // Size 0: the existing context only, never a new allocation.
  auto* acc = static_cast<Accumulator*>(sqlite3_aggregate_context(context, 0));
  if (acc == nullptr || acc->box == nullptr) return;
  napi_value box = nullptr, undefined;
  // Refused while an exception is pending or the environment is going: the box then goes with
  // the handles of the failing call.
  if (napi_get_reference_value(env, acc->box, &box) == napi_ok && box != nullptr &&
      napi_get_undefined(env, &undefined) == napi_ok) {
    // Redefining `value` as undefined lets the group's value be collected even while a handle to
    // the box lingers in the calling scope.
    napi_property_descriptor cleared{};
    cleared.name = ValueKey();
    cleared.value = undefined;
    cleared.attributes = napi_default_jsproperty;
    napi_define_properties(env, box, 1, &cleared);
  }
  // The reference is deleted even when the clearing above was refused. Nulling it makes a second
  // call, such as xFinal after a failed step, return at once.
  napi_delete_reference(env, acc->box);
  acc->box = nullptr;
}

void CustomAggregate::xStep(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* self = static_cast<CustomAggregate*>(sqlite3_user_data(context));
  self->xStepBase(context, argc, argv, self->fn, self->fast_step);
}

void CustomAggregate::xInverse(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* self = static_cast<CustomAggregate*>(sqlite3_user_data(context));
  self->xStepBase(context, argc, argv, self->inverse, self->fast_inverse);
}

void CustomAggregate::xValue(sqlite3_context* context) {
  static_cast<CustomAggregate*>(sqlite3_user_data(context))->xValueBase(context, false);
}

void CustomAggregate::xFinal(sqlite3_context* context) {
  static_cast<CustomAggregate*>(sqlite3_user_data(context))->xValueBase(context, true);
}

template <class Body>
void CustomAggregate::ForGroup(sqlite3_context* context, Body&& body) {
  CallbackScope scope(env, db->state.addon, true);
  SqliteCallbackBoundary(
      env,
      [&] {
        Accumulator* acc = GetAccumulator(context, scope);
        if (acc == nullptr || acc->box == nullptr) return;
        napi_value box;
        CheckStatus(env, napi_get_reference_value(env, acc->box, &box));
        if (box == nullptr) ThrowJsPending(env);
        // The box is small, and emptied whenever its group ends: its handle counts nothing.
        body(acc, box, scope);
      },
      [&] { PropagateJSError(context); });
}

void CustomAggregate::xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, const JsRef& step,
                                const JsRef& fast) {
  ForGroup(context, [&](Accumulator*, napi_value box, CallbackScope& scope) {
    // held counts the handles made while converting SQL values, so that the scope can account for
    // them.
    size_t held = 0;
    CallArgs<kFastArguments + 1> args(static_cast<size_t>(argc) + 1);
    for (int i = 0; i < argc; i++) args[i + 1] = Data::GetValueJS(env, argv[i], safe_ints, &held);
    scope.Hold(held);
    // For example, sum(x) has argc 1 and takes this path with args [box, x]; the fast function
    // writes the new value into the box itself.
    if (argc <= kFastArguments) {
      // The fast function returns nothing: the new value went into the box.
      args[0] = box;
      CallJS(env, fast.Get(), nullptr, args.size(), args.data());
      return;
    }
    // Slow path, for example five SQL arguments: step(value, a, b, c, d, e) is called, and its
    // result replaces `value` unless it is undefined or missing. An undefined result therefore
    // keeps the old value, which the step may have changed in place.
    const napi_value key = ValueKey();
    CheckStatus(env, napi_get_property(env, box, key, &args[0]));
    scope.Hold(Data::HeldBy(env, args[0]));
    napi_value returned = CallJS(env, step.Get(), nullptr, args.size(), args.data());
    scope.Hold(Data::HeldBy(env, returned));
    if (returned == nullptr) return;
    napi_valuetype type;
    CheckStatus(env, napi_typeof(env, returned, &type));
    if (type == napi_undefined) return;
    Data::DefineOwn(env, box, key, returned);
  });
}

void CustomAggregate::xValueBase(sqlite3_context* context, bool final) {
  ForGroup(context, [&](Accumulator* acc, napi_value box, CallbackScope& scope) {
    // Plain aggregates see only xFinal, which computes the result and then empties the group.
    // Window use calls xValue per row, producing a result without emptying, and later xFinal only
    // cleans up.
    if (!final) {
      acc->is_window = true;
    } else if (acc->is_window) {
      // After window evaluation the final call only cleans up.
      DestroyAccumulator(context);
      return;
    }
    napi_value value;
    CheckStatus(env, napi_get_property(env, box, ValueKey(), &value));
    if (result_is_function) {
      scope.Hold(Data::HeldBy(env, value));
      value = CallJS(env, result.Get(), nullptr, 1, &value);
    }
    // Converts the JavaScript value into the SQL result of this call.
    scope.Hold(Data::ResultValueFromJS(env, context, value, this));
    if (final) DestroyAccumulator(context);
  });
}

Napi::Value Database::JS_aggregate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // start, step, inverse, result, name, argc, safeIntegers, deterministic, directOnly
  static constexpr Expect kExpected[] = {Expect::kPresent, Expect::kFunction, Expect::kPresent,
                                         Expect::kPresent, Expect::kString,   Expect::kInt32,
                                         Expect::kInt32,   Expect::kBoolean,  Expect::kBoolean};
  CheckArguments(info, kExpected);
  // Registration is refused while the connection is busy.
  state.RequireIdle(env);

  const std::string name = info[4].As<Napi::String>().Utf8Value();
  // Passing an inverse function is what makes this a window function, with xValue and xInverse
  // registered.
  const bool window = info[2].IsFunction();
  const int argc = info[5].As<Napi::Number>().Int32Value();
  const bool safe = SafeIntegersArgument(info[6].As<Napi::Number>().Int32Value(), this);
  int flags = SQLITE_UTF8;
  if (info[7].As<Napi::Boolean>().Value()) flags |= SQLITE_DETERMINISTIC;
  if (info[8].As<Napi::Boolean>().Value()) flags |= SQLITE_DIRECTONLY;

  auto* record = new CustomAggregate(env, this, name.c_str(), info[0], info[1], info[2], info[3], safe);
  // SQLite owns the record from here on, and has destroyed it when this fails.
  const int rc = sqlite3_create_window_function(
      db_handle.get(), name.c_str(), argc, flags, record, &CustomAggregate::xStep, &CustomAggregate::xFinal,
      window ? &CustomAggregate::xValue : nullptr, window ? &CustomAggregate::xInverse : nullptr,
      &CustomFunction::xDestroy);
  // Reached after SQLite has already destroyed the record through xDestroy, so nothing is freed
  // here.
  if (rc != SQLITE_OK) ThrowRegistrationError(env, this, rc);
  return env.Undefined();
}
