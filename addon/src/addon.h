// Per-environment state of veltra_sqlite3 and the mechanisms every class uses: the `this` check
// of each method, the private-constructor protocol and frozen properties. Failures follow the
// error protocol of js_error.h.
//
// Threads: an `Addon` and everything reached from it belong to one JavaScript environment and
// are used only on that environment's thread; nothing here takes a lock. The four type tags
// are process-wide, written once while the module file loads and read-only afterwards.
#pragma once

#include <napi.h>

#include <cstdint>
#include <functional>
#include <set>

#include "arguments.h"
#include "constant_strings.h"
#include "data.h"
#include "helpers.h"
#include "js_error.h"
#include "receiver_cache.h"

class Database;
class StepBatch;

// Orders the open connections of an environment by address.
struct CompareDatabase {
  bool operator()(const Database* a, const Database* b) const noexcept {
    return std::less<const Database*>{}(a, b);
  }
};

// One per JavaScript environment that registers the module. Created by the module's entry
// (module.cpp), owned by the environment's clean-up hook there, which closes the connections left
// in `dbs` and then deletes it; each member releases what it holds. Classes and `initialize`
// carry a plain pointer to it as callback data.
struct Addon {
  Napi::FunctionReference statement_constructor;
  Napi::FunctionReference statement_iterator_constructor;
  Napi::FunctionReference backup_constructor;
  // The five functions of `initialize`; empty until it has run.
  Napi::FunctionReference sqlite_error;
  Napi::FunctionReference make_array;
  Napi::FunctionReference append_to_array;
  Napi::FunctionReference make_row_factory;
  Napi::FunctionReference make_iterator_record;
  // The call constructing a private object right now (prepare, iterate, backup); borrowed from
  // that call and null at every other time. See ConstructPrivate.
  const Napi::CallbackInfo* creating_call = nullptr;
  // Constructs the private class `constructor` with no arguments on behalf of `call`, which its
  // constructor takes as its creating call. Unwinds as JsPending when the construction failed,
  // with the exception that made it fail pending.
  Napi::Object ConstructPrivate(Napi::Env env, const Napi::FunctionReference& constructor,
                                const Napi::CallbackInfo& call);
  // The creating call, consumed: JavaScript that runs while the private object is built (getters
  // while binding, a virtual table's constructor while preparing) must not take this call, whose
  // `this` is not its own creator's, as its own. Without one, a TypeError with `refusal`.
  const Napi::CallbackInfo& TakeCreatingCall(Napi::Env env, const char* refusal) {
    if (creating_call == nullptr) throw Napi::TypeError::New(env, refusal);
    const Napi::CallbackInfo& call = *creating_call;
    creating_call = nullptr;
    return call;
  }
  // Ids of statements and backups; both kinds draw from this one counter.
  uint64_t next_id = 0;
  ConstantStrings strings;
  // The open connections of this environment; owns nothing. A connection is a member exactly
  // while it is open.
  std::set<Database*, CompareDatabase> dbs;
  // The JavaScript helpers the addon compiles for itself.
  Helpers helpers;
  // TypeSafeCallback's receivers by class, indexed by TypeTags::Slot.
  ReceiverCache receivers[4];
  // Makes the Buffers of small BLOB values; reached from the conversions through the
  // environment's instance data, which points at it.
  BlobMaker blob_maker;
  // The batch of the sqlite3_step running right now whose callbacks may share its handle scope,
  // or null (see StepBatch).
  StepBatch* step_batch = nullptr;

  Napi::Value JS_initialize(const Napi::CallbackInfo& info);
};

// The start of a private class's constructor body (Statement, StatementIterator, Backup): `this`
// tagged with the class's tag, and the creating call taken (Addon::TakeCreatingCall). Borrowed
// from the constructor's call; valid for the constructor body only.
struct PrivateConstruction {
  Addon* addon;
  Napi::Object self;
  const Napi::CallbackInfo& call;  // the creating call (prepare, iterate, backup)
  Napi::Object creator;            // its `this`: the Database or Statement that creates
};

// Begins the construction of a T from `info`, its constructor's call; without a creating call
// (user code called the constructor), a TypeError with `refusal`.
template <class T>
PrivateConstruction BeginPrivateConstruction(const Napi::CallbackInfo& info, const char* refusal) {
  Napi::Env env = info.Env();
  auto* addon = static_cast<Addon*>(info.Data());
  Napi::Object self = info.This().As<Napi::Object>();
  CheckStatus(env, napi_type_tag_object(env, self, &T::TYPE_TAG));
  const Napi::CallbackInfo& call = addon->TakeCreatingCall(env, refusal);
  return PrivateConstruction{addon, self, call, call.This().As<Napi::Object>()};
}

// The classes' 128-bit tags, drawn from the system random device when the module file loads.
// Each class names its own as `static inline const napi_type_tag& TYPE_TAG = TypeTags::...`;
// every constructor tags its `this` and TypeSafeCallback checks the tag before anything else.
struct TypeTags {
  static napi_type_tag database;
  static napi_type_tag statement;
  static napi_type_tag statement_iterator;
  static napi_type_tag backup;

  // The index of the class whose tag is `tag` in Addon::receivers.
  static constexpr int Slot(const napi_type_tag* tag) {
    return tag == &database ? 0 : tag == &statement ? 1 : tag == &statement_iterator ? 2 : 3;
  }
};

// Defines `key` on `target` as an enumerable, read-only, non-configurable data property; unwinds
// on failure.
void SetFrozen(Napi::Env env, Napi::Object target, napi_value key,
               Napi::Value value);

// Defines `name` on the module's `exports` as an own writable, enumerable, configurable data
// property: assigned, it would go to a setter that Object.prototype holds under that name.
void DefineExport(Napi::Env env, Napi::Object exports, const char* name, napi_value value);

// The raw Node-API callback of every method and accessor of a class T (a Napi::ObjectWrap<T>
// with a static `TYPE_TAG`): a receiver that does not carry T's tag gets TypeError "Illegal
// invocation"; otherwise `Method` runs on the wrapped object, as a NativeBoundary. The callback
// data is the environment's Addon, whose ReceiverCache of T answers for receivers that passed
// before.
template <class T, Napi::Value (T::*Method)(const Napi::CallbackInfo&)>
napi_value TypeSafeCallback(napi_env env, napi_callback_info info) {
  Napi::CallbackInfo call(env, info);
  napi_value receiver = call.This();
  auto* addon = static_cast<Addon*>(call.Data());
  ReceiverCache* cache = addon != nullptr ? &addon->receivers[TypeTags::Slot(&T::TYPE_TAG)] : nullptr;
  T* self = cache != nullptr && receiver != nullptr ? static_cast<T*>(cache->Find(env, receiver)) : nullptr;
  if (self == nullptr) {
    bool tagged = false;
    if (receiver == nullptr ||
        napi_check_object_type_tag(env, receiver, &T::TYPE_TAG, &tagged) != napi_ok || !tagged) {
      bool pending = false;
      napi_is_exception_pending(env, &pending);
      if (pending) {
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
      }
      ThrowTypeError(call.Env(), "Illegal invocation");
      return nullptr;
    }
    NativeBoundary(env, [&] { self = Napi::ObjectWrap<T>::Unwrap(Napi::Object(env, receiver)); });
    if (self == nullptr) {
      ThrowTypeError(call.Env(), "Illegal invocation");
      return nullptr;
    }
    if (cache != nullptr && cache->Missed()) cache->Remember(env, receiver, self);
  }
  napi_value result = nullptr;
  NativeBoundary(env, [&] { result = (self->*Method)(call); });
  return result;
}

// A method descriptor for napi_define_class: writable, enumerable, configurable, data = addon.
template <class T, Napi::Value (T::*Method)(const Napi::CallbackInfo&)>
napi_property_descriptor MethodDescriptor(const char* name, Addon* addon) {
  napi_property_descriptor d{};
  d.utf8name = name;
  d.method = &TypeSafeCallback<T, Method>;
  d.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  d.data = addon;
  return d;
}

// A getter-only, enumerable, non-configurable accessor for napi_define_properties on one object.
template <class T, Napi::Value (T::*Getter)(const Napi::CallbackInfo&)>
napi_property_descriptor AccessorDescriptor(const char* name, Addon* addon) {
  napi_property_descriptor d{};
  d.utf8name = name;
  d.getter = &TypeSafeCallback<T, Getter>;
  d.attributes = napi_enumerable;
  d.data = addon;
  return d;
}
