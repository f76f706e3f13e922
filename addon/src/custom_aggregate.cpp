#include "custom_aggregate.h"

#include "database.h"

namespace {

bool IsFunction(napi_env env, napi_value value) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

}  // namespace

CustomAggregate::CustomAggregate(napi_env env_in, Database* db_in, const char* name_in, napi_value start_in,
                                 napi_value step_in, napi_value inverse_in, napi_value result_in, bool safe_ints_in)
    : CustomFunction(env_in, db_in, name_in, step_in, safe_ints_in),
      result_is_function(IsFunction(env_in, result_in)),
      start_is_function(IsFunction(env_in, start_in)) {
  if (IsFunction(env, inverse_in)) inverse.Reset(env, inverse_in);
  if (result_is_function) result.Reset(env, result_in);
  start.Reset(env, start_in);
}

// Members go in reverse order: start, result, inverse, then the base's fn.
CustomAggregate::~CustomAggregate() = default;

void CustomAggregate::PropagateJSError(sqlite3_context* context) {
  DestroyAccumulator(context);
  CustomFunction::PropagateJSError(context);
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
  CheckStatus(env, napi_create_reference(env, value, 1, &acc->value));
  return acc;
}

void CustomAggregate::DestroyAccumulator(sqlite3_context* context) noexcept {
  // Size 0: the existing context only, never a new allocation.
  auto* acc = static_cast<Accumulator*>(sqlite3_aggregate_context(context, 0));
  if (acc == nullptr || acc->value == nullptr) return;
  napi_delete_reference(env, acc->value);
  acc->value = nullptr;
}

void CustomAggregate::xStep(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* self = static_cast<CustomAggregate*>(sqlite3_user_data(context));
  self->xStepBase(context, argc, argv, self->fn);
}

void CustomAggregate::xInverse(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* self = static_cast<CustomAggregate*>(sqlite3_user_data(context));
  self->xStepBase(context, argc, argv, self->inverse);
}

void CustomAggregate::xValue(sqlite3_context* context) {
  static_cast<CustomAggregate*>(sqlite3_user_data(context))->xValueBase(context, false);
}

void CustomAggregate::xFinal(sqlite3_context* context) {
  static_cast<CustomAggregate*>(sqlite3_user_data(context))->xValueBase(context, true);
}

template <class Body>
void CustomAggregate::ForGroup(sqlite3_context* context, Body&& body) {
  CallbackScope scope(env);
  SqliteCallbackBoundary(
      env,
      [&] {
        Accumulator* acc = GetAccumulator(context);
        if (acc != nullptr && acc->value != nullptr) body(acc);
      },
      [&] { PropagateJSError(context); });
}

void CustomAggregate::xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, const JsRef& step) {
  ForGroup(context, [&](Accumulator* acc) {
    CallArgs<5> args(static_cast<size_t>(argc) + 1);
    CheckStatus(env, napi_get_reference_value(env, acc->value, &args[0]));
    for (int i = 0; i < argc; i++) args[i + 1] = Data::GetValueJS(env, argv[i], safe_ints);
    napi_value returned = CallJS(env, step.Get(), nullptr, args.size(), args.data());
    if (returned == nullptr) return;
    napi_valuetype type;
    CheckStatus(env, napi_typeof(env, returned, &type));
    if (type == napi_undefined) return;
    napi_ref replacement = nullptr;
    CheckStatus(env, napi_create_reference(env, returned, 1, &replacement));
    napi_delete_reference(env, acc->value);
    acc->value = replacement;
  });
}

void CustomAggregate::xValueBase(sqlite3_context* context, bool final) {
  ForGroup(context, [&](Accumulator* acc) {
    if (!final) {
      acc->is_window = true;
    } else if (acc->is_window) {
      // After window evaluation the final call only cleans up.
      DestroyAccumulator(context);
      return;
    }
    napi_value value;
    CheckStatus(env, napi_get_reference_value(env, acc->value, &value));
    if (result_is_function) value = CallJS(env, result.Get(), nullptr, 1, &value);
    Data::ResultValueFromJS(env, context, value, this);
    if (final) DestroyAccumulator(context);
  });
}

Napi::Value Database::JS_aggregate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) throw Napi::TypeError::New(env, "Expected a first argument");
  if (info.Length() < 2 || !info[1].IsFunction()) throw Napi::TypeError::New(env, "Expected second argument to be a function");
  if (info.Length() < 3) throw Napi::TypeError::New(env, "Expected a third argument");
  if (info.Length() < 4) throw Napi::TypeError::New(env, "Expected a fourth argument");
  if (info.Length() < 5 || !info[4].IsString()) throw Napi::TypeError::New(env, "Expected fifth argument to be a string");
  if (!IsInt32(info[5])) throw Napi::TypeError::New(env, "Expected sixth argument to be a 32-bit signed integer");
  if (!IsInt32(info[6])) throw Napi::TypeError::New(env, "Expected seventh argument to be a 32-bit signed integer");
  if (info.Length() < 8 || !info[7].IsBoolean()) throw Napi::TypeError::New(env, "Expected eighth argument to be a boolean");
  if (info.Length() < 9 || !info[8].IsBoolean()) throw Napi::TypeError::New(env, "Expected ninth argument to be a boolean");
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
      db_handle, name.c_str(), argc, flags, record, &CustomAggregate::xStep, &CustomAggregate::xFinal,
      window ? &CustomAggregate::xValue : nullptr, window ? &CustomAggregate::xInverse : nullptr,
      &CustomFunction::xDestroy);
  if (rc != SQLITE_OK) ThrowRegistrationError(env, this, rc);
  return env.Undefined();
}
