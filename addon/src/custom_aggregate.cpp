#include "custom_aggregate.h"

#include "database.h"

namespace {

bool IsFunction(napi_env env, napi_value value) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

// Called with an aggregate's step and inverse (or undefined), returns [values, fast step, fast
// inverse or undefined]. A fast function is called with the group's slot and the SQL arguments
// (at most four) and calls the user's function exactly as the native path would: `this`
// undefined, the slot's value first, then the arguments, as many as SQLite gave. When the user's
// function throws it clears the slot before the exception leaves (native code cannot write it
// while the exception is pending). It reads no global, so nothing user code changes reaches it.
constexpr char kAggregateStepsSource[] = R"JS((function (step, inverse) {
  'use strict';
  const values = { __proto__: null };
  const fast = (fn) => function (slot, a, b, c, d) {
    let r;
    try {
      switch (arguments.length) {
        case 1: r = fn(values[slot]); break;
        case 2: r = fn(values[slot], a); break;
        case 3: r = fn(values[slot], a, b); break;
        case 4: r = fn(values[slot], a, b, c); break;
        default: r = fn(values[slot], a, b, c, d); break;
      }
    } catch (e) {
      values[slot] = undefined;
      throw e;
    }
    if (r !== undefined) values[slot] = r;
  };
  return [values, fast(step), typeof inverse === 'function' ? fast(inverse) : undefined];
}))JS";

constexpr int kFastArguments = 4;

}  // namespace

CustomAggregate::CustomAggregate(napi_env env_in, Database* db_in, const char* name_in, napi_value start_in,
                                 napi_value step_in, napi_value inverse_in, napi_value result_in, bool safe_ints_in)
    : CustomFunction(env_in, db_in, name_in, step_in, safe_ints_in),
      result_is_function(IsFunction(env_in, result_in)),
      start_is_function(IsFunction(env_in, start_in)) {
  if (IsFunction(env, inverse_in)) inverse.Reset(env, inverse_in);
  if (result_is_function) result.Reset(env, result_in);
  start.Reset(env, start_in);

  Addon* addon = db->state.addon;
  if (addon->make_aggregate_steps.IsEmpty()) {
    napi_value source, maker;
    CheckStatus(env, napi_create_string_utf8(env, kAggregateStepsSource, NAPI_AUTO_LENGTH, &source));
    CheckStatus(env, napi_run_script(env, source, &maker));
    addon->make_aggregate_steps = Napi::Persistent(Napi::Function(env, maker));
  }
  napi_value args[2] = {fn.Get(), inverse.empty() ? nullptr : inverse.Get()}, made, element;
  if (args[1] == nullptr) CheckStatus(env, napi_get_undefined(env, &args[1]));
  made = CallJS(env, addon->make_aggregate_steps.Value(), nullptr, 2, args);
  if (made == nullptr) ThrowJsPending(env);
  CheckStatus(env, napi_get_element(env, made, 0, &element));
  values.Reset(env, element);
  CheckStatus(env, napi_get_element(env, made, 1, &element));
  fast_step.Reset(env, element);
  if (!inverse.empty()) {
    CheckStatus(env, napi_get_element(env, made, 2, &element));
    fast_inverse.Reset(env, element);
  }
}

// Members go in reverse order: the fast functions and values, start, result, inverse, then the
// base's fn.
CustomAggregate::~CustomAggregate() = default;

void CustomAggregate::PropagateJSError(sqlite3_context* context) {
  DestroyAccumulator(context);
  CustomFunction::PropagateJSError(context);
}

napi_value CustomAggregate::Values() {
  napi_value object = values.Get();
  if (object == nullptr) ThrowJsPending(env);
  return object;
}

uint32_t CustomAggregate::TakeSlot() {
  if (free_slots.empty()) return slot_count++;
  const uint32_t slot = free_slots.back();
  free_slots.pop_back();
  return slot;
}

CustomAggregate::Accumulator* CustomAggregate::GetAccumulator(sqlite3_context* context) {
  auto* acc = static_cast<Accumulator*>(sqlite3_aggregate_context(context, sizeof(Accumulator)));
  if (acc == nullptr || acc->initialized) return acc;
  acc->initialized = true;
  napi_value value = start.Get();
  if (start_is_function) {
    value = CallJS(env, value, nullptr, 0, nullptr);
    if (value == nullptr) CheckStatus(env, napi_get_undefined(env, &value));
  }
  // A start value that is not a function is shared by every group, not copied.
  const uint32_t slot = TakeSlot();
  if (napi_set_element(env, Values(), slot, value) != napi_ok) {
    free_slots.push_back(slot);
    ThrowJsPending(env);
  }
  acc->slot = slot;
  acc->has_value = true;
  return acc;
}

void CustomAggregate::DestroyAccumulator(sqlite3_context* context) noexcept {
  // Size 0: the existing context only, never a new allocation.
  auto* acc = static_cast<Accumulator*>(sqlite3_aggregate_context(context, 0));
  if (acc == nullptr || !acc->has_value) return;
  acc->has_value = false;
  napi_value object = values.Get(), undefined;
  const bool cleared = object != nullptr && napi_get_undefined(env, &undefined) == napi_ok &&
                       napi_set_element(env, object, acc->slot, undefined) == napi_ok;
  (cleared ? free_slots : stale_slots).push_back(acc->slot);
}

void CustomAggregate::ClearStaleSlots() noexcept {
  napi_value object = values.Get(), undefined;
  if (object == nullptr || napi_get_undefined(env, &undefined) != napi_ok) return;
  // Refused while an exception is pending (a call at the end of a failed statement): they wait.
  for (; !stale_slots.empty(); stale_slots.pop_back()) {
    if (napi_set_element(env, object, stale_slots.back(), undefined) != napi_ok) return;
    free_slots.push_back(stale_slots.back());
  }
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
        if (!stale_slots.empty()) ClearStaleSlots();
        Accumulator* acc = GetAccumulator(context);
        if (acc != nullptr && acc->has_value) body(acc, scope);
      },
      [&] { PropagateJSError(context); });
}

void CustomAggregate::xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, const JsRef& step,
                                const JsRef& fast) {
  ForGroup(context, [&](Accumulator* acc, CallbackScope& scope) {
    size_t held = 0;
    CallArgs<kFastArguments + 1> args(static_cast<size_t>(argc) + 1);
    for (int i = 0; i < argc; i++) args[i + 1] = Data::GetValueJS(env, argv[i], safe_ints, &held);
    scope.Hold(held);
    if (argc <= kFastArguments) {
      CheckStatus(env, napi_create_uint32(env, acc->slot, &args[0]));
      CallJS(env, fast.Get(), nullptr, args.size(), args.data());
      return;
    }
    napi_value object = Values();
    CheckStatus(env, napi_get_element(env, object, acc->slot, &args[0]));
    napi_value returned = CallJS(env, step.Get(), nullptr, args.size(), args.data());
    if (returned == nullptr) return;
    napi_valuetype type;
    CheckStatus(env, napi_typeof(env, returned, &type));
    if (type == napi_undefined) return;
    CheckStatus(env, napi_set_element(env, object, acc->slot, returned));
  });
}

void CustomAggregate::xValueBase(sqlite3_context* context, bool final) {
  ForGroup(context, [&](Accumulator* acc, CallbackScope& scope) {
    if (!final) {
      acc->is_window = true;
    } else if (acc->is_window) {
      // After window evaluation the final call only cleans up.
      DestroyAccumulator(context);
      return;
    }
    napi_value value;
    CheckStatus(env, napi_get_element(env, Values(), acc->slot, &value));
    if (result_is_function) value = CallJS(env, result.Get(), nullptr, 1, &value);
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
  state.RequireIdle(env);

  const std::string name = info[4].As<Napi::String>().Utf8Value();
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
  if (rc != SQLITE_OK) ThrowRegistrationError(env, this, rc);
  return env.Undefined();
}
