/*
 * Defines the four process-wide type tags and fills each with random bits while the module file
 * loads, then implements the per-environment pieces of Addon. `initialize` stores its five
 * JavaScript helpers as persistent references, and two helpers define frozen and exported
 * properties. ConstructPrivate publishes the creating call in `creating_call` only while
 * napi_new_instance runs, so the private constructor can take it, and clears it afterwards whether
 * or not the construction succeeded.
 */
#include "addon.h"

#include <random>

napi_type_tag TypeTags::database;
napi_type_tag TypeTags::statement;
napi_type_tag TypeTags::statement_iterator;
napi_type_tag TypeTags::backup;

namespace {

// Each tag comes from a fresh device so that no state of one draw predicts another.
void DrawTag(napi_type_tag& tag) {
  std::random_device device("/dev/urandom");
  // Each draw is cut to its low 32 bits, so four draws fill the two 64-bit halves exactly: d1 and
  // d3 go high, d2 and d4 go low.
  const uint64_t d1 = static_cast<uint32_t>(device());
  const uint64_t d2 = static_cast<uint32_t>(device());
  const uint64_t d3 = static_cast<uint32_t>(device());
  const uint64_t d4 = static_cast<uint32_t>(device());
  tag.lower = (d1 << 32) | d2;
  tag.upper = (d3 << 32) | d4;
}

// Runs during the module file's static initialisation, before any environment registers it.
const bool kTagsDrawn = [] {
  DrawTag(TypeTags::backup);
  DrawTag(TypeTags::statement);
  DrawTag(TypeTags::database);
  DrawTag(TypeTags::statement_iterator);
  return true;
}();

}  // namespace

Napi::Value Addon::JS_initialize(const Napi::CallbackInfo& info) {
  // All five functions are checked before any reference is replaced, so a call that throws keeps
  // the helpers of an earlier call.
  static constexpr Expect kExpected[] = {Expect::kFunction, Expect::kFunction, Expect::kFunction,
                                         Expect::kFunction, Expect::kFunction};
  CheckArguments(info, kExpected);
  sqlite_error = Napi::Persistent(info[0].As<Napi::Function>());
  make_array = Napi::Persistent(info[1].As<Napi::Function>());
  append_to_array = Napi::Persistent(info[2].As<Napi::Function>());
  make_row_factory = Napi::Persistent(info[3].As<Napi::Function>());
  make_iterator_record = Napi::Persistent(info[4].As<Napi::Function>());
  return info.Env().Undefined();
}

void SetFrozen(Napi::Env env, Napi::Object target, napi_value key,
               Napi::Value value) {
  // Zero-initialising leaves utf8name, method, getter and setter null, and napi_enumerable alone
  // leaves the property neither writable nor configurable.
  napi_property_descriptor d{};
  d.name = key;
  d.value = value;
  d.attributes = napi_enumerable;
  CheckStatus(env, napi_define_properties(env, target, 1, &d));
}

void DefineExport(Napi::Env env, Napi::Object exports, const char* name, napi_value value) {
  napi_property_descriptor d{};
  d.utf8name = name;
  d.value = value;
  d.attributes = napi_default_jsproperty;
  CheckStatus(env, napi_define_properties(env, exports, 1, &d));
}

Napi::Object Addon::ConstructPrivate(Napi::Env env, const Napi::FunctionReference& constructor,
                                     const Napi::CallbackInfo& call) {
  napi_value function = constructor.Value();
  napi_value instance = nullptr;
  // Cleared right after the call, so a constructor that failed before taking it leaves no stale
  // pointer to a finished call.
  creating_call = &call;
  const napi_status status = napi_new_instance(env, function, 0, nullptr, &instance);
  creating_call = nullptr;
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  // A constructor that failed without an exception pending (a refused throw) leaves nothing to
  // add: the call returns undefined.
  if (status != napi_ok || pending) throw JsPending{};
  return Napi::Object(env, instance);
}
