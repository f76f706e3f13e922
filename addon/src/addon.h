// Per-environment state of veltra_sqlite3 and the mechanisms every class uses: the `this`
// check of each method, the private-constructor protocol, frozen properties and error throws.
//
// Error protocol. A failure is raised by unwinding, in every layer; only the boundaries turn it
// into a pending JavaScript exception, and only they may leave one behind a normal return.
// - Raising. An error of our own is `throw Napi::TypeError::New(env, message)` (RangeError and
//   Error likewise; node-addon-api's Napi::Error holds the value to be thrown). A JavaScript
//   exception that is already pending (JavaScript we called threw: a getter, a Proxy trap, a
//   setter, the logger, a host function; or a Node-API call failed, the environment refusing to
//   run JavaScript at all included) unwinds as the C++ exception JsPending: CheckStatus for a
//   Node-API status, ThrowJsPending, or `throw JsPending{}` where the exception is known to be
//   pending. A SQLite failure is raised only through Database::ThrowSqliteError and
//   ThrowDatabaseError, which run the host's error class and unwind as JsPending.
// - JavaScript-facing methods (JS_*, accessors, constructor bodies, `initialize`) raise as above
//   and otherwise return their result; none returns a placeholder after raising. Their state
//   checks come first, in the documented order, with the texts of Refusal (database.h).
// - Internal helpers raise the same way and are [[noreturn]] where raising is all they do. None
//   answers a failure with a bool or a status while an exception is pending; a helper that asks
//   something (CallJS: "no value") answers with a value.
// - SQLite callbacks (x*) cannot unwind through SQLite's C frames. Their body is a helper run
//   inside SqliteCallbackBoundary, which ends the unwinding with the exception pending, fails the
//   SQLite call and sets the connection's js_error_pending; the method that ran SQLite then lets
//   that exception through unchanged (ThrowDatabaseError).
// - Boundaries: TypeSafeCallback (every method and accessor), NativeBoundary (every constructor
//   body: a failed construction leaves an inert object that nothing reaches, with the exception
//   pending) and SqliteCallbackBoundary. They catch JsPending and Napi::Error and nothing escapes
//   them; a Napi::Error is thrown with ThrowCaught, which keeps an exception already pending and
//   ignores a refused throw.
// - A JavaScript exception, once raised, stays pending in the environment until the outermost
//   native frame returns to JavaScript. Native code never takes a pending exception out to throw
//   it again: while the environment is being terminated (a `vm` timeout, worker.terminate(),
//   process.exit() in a worker) napi_throw fails, and a throw from inside a catch block would end
//   the whole process instead of the one environment.
// - State changed for the duration of a call (busy, iterator counts, bindings) is restored by
//   scope guards or catch blocks that rethrow, so it is right on every way out.
//
// Threads: an `Addon` and everything reached from it belong to one JavaScript environment and
// are used only on that environment's thread; nothing here takes a lock. The four type tags
// are process-wide, written once while the module file loads and read-only afterwards.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <new>
#include <set>
#include <unordered_map>

#include "arguments.h"
#include "data.h"
#include "js_error.h"

class Database;
class StepBatch;

// Orders the open connections of an environment by address.
struct CompareDatabase {
  bool operator()(const Database* a, const Database* b) const noexcept {
    return std::less<const Database*>{}(a, b);
  }
};

// The addon's constant strings: property keys made once per environment (internalized), so that
// no key is created per call or per row, and the code names of SQLite's result codes.
class ConstantStrings {
 public:
  // The property keys; kKeyNames (addon.cpp) spells each.
  enum Key : uint8_t {
    kDatabase, kReader, kSource, kMemory, kReadonly, kName, kNext, kDone, kValue, kChanges,
    kLastInsertRowid, kStatement, kColumn, kTable, kType, kTotalPages, kRemainingPages, kKeyCount
  };

  // Makes every key and code name; one that cannot be made stays empty.
  void Init(Napi::Env env);
  // Releases every key and code name; the environment's clean-up calls it.
  void Reset();
  // The key's string (empty when it could not be made).
  napi_value operator[](Key key) const { return keys_[key].Value(); }
  // The name of result code `code` ("SQLITE_CONSTRAINT_UNIQUE" for 2067), or null when it has
  // none; Database::ThrowSqliteError names those.
  napi_value CodeName(int code) const;

 private:
  // Enters `code` -> `name`; a code already present keeps its first name.
  void SetCode(Napi::Env env, int code, const char* name);

  Napi::Reference<Napi::String> keys_[kKeyCount];
  std::unordered_map<int, Napi::Reference<Napi::String>> codes_;
};

// Receivers of one class that passed its `this` check lately, in one environment; part of
// TypeSafeCallback. A type tag can never be removed or changed, and a live wrapped object keeps
// its native object, so a receiver that is the very same object (compared by identity) as one
// that passed the full check passes it again, with the same native object: a hit gives exactly
// the answer of the tag check and the unwrap, without their two private-symbol lookups. The
// references are weak: the cache keeps no object alive, and an object that has been collected
// reads back empty and matches nothing, so no stale native pointer is ever handed out.
struct ReceiverCache {
  static constexpr int kSlots = 4;
  static constexpr int kBypassCalls = 256;
  static constexpr int kMissCost = 8;
  static constexpr int kMaxCredit = 16;

  // The native object remembered for `receiver`, or null when it is not in the cache. Probes
  // first the slot that followed the last hit's slot the previous time, then the last hit's slot,
  // then the others: a run of calls on one receiver and a cycle of up to kSlots receivers
  // (BEGIN, INSERT, COMMIT) both hit at the first probe once they have gone round once.
  // While `bypass` counts down, Find answers null at once: the receivers miss too often (more of
  // them take turns than the cache holds), and probing and entering them would cost more than
  // the checks the hits save.
  void* Find(napi_env env, napi_value receiver) {
    probed = bypass == 0;
    if (!probed) {
      if (--bypass == 0) credit = kMaxCredit;
      return nullptr;
    }
    const int hinted = follows[last];
    for (int probe = -1, slot = hinted; probe < kSlots; slot = (last + ++probe) % kSlots) {
      if (refs[slot] == nullptr || (probe >= 0 && slot == hinted)) continue;
      napi_value cached = nullptr;
      bool same = false;
      if (napi_get_reference_value(env, refs[slot], &cached) != napi_ok || cached == nullptr) continue;
      if (napi_strict_equals(env, receiver, cached, &same) != napi_ok || !same) continue;
      follows[last] = slot;
      last = slot;
      if (credit < kMaxCredit) credit++;
      return natives[slot];
    }
    return nullptr;
  }
  // Whether a receiver that Find missed should be entered. A miss (probes, then the full check,
  // then a new reference) costs about as much as eight hits save: each hit earns one credit,
  // each miss spends kMissCost, and a cache out of credit is bypassed for kBypassCalls calls.
  bool Missed() {
    if (!probed) return false;
    credit -= kMissCost;
    if (credit >= 0) return true;
    credit = 0;
    bypass = kBypassCalls;
    return false;
  }
  // Enters `receiver`, which has just passed the full check and unwrapped to `native`, in place
  // of the oldest entry. A failure to make the reference leaves the slot empty.
  void Remember(napi_env env, napi_value receiver, void* native);
  // Deletes every reference; the environment's clean-up hook calls it.
  void Clear();

  napi_ref refs[kSlots] = {};
  void* natives[kSlots] = {};
  int last = 0;  // the slot of the last hit (or entry)
  int follows[kSlots] = {0, 1, 2, 3};  // per slot, the slot hit right after it the last time
  static_assert(kSlots == 4, "follows starts with each slot following itself");
  int next = 0;  // the slot the next entry replaces
  int credit = kMaxCredit;  // see Missed
  int bypass = 0;  // calls left that skip the cache
  bool probed = false;  // the last Find looked at the entries
  napi_env env = nullptr;  // the environment of the references, set with the first one
};

// One per JavaScript environment that registers the module. Created by InitAll, owned by the
// environment's clean-up hook (Addon::Cleanup), which closes the connections left in `dbs`
// and then frees it. Classes and `initialize` carry a plain pointer to it as callback data.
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
  // Builds the {changes, lastInsertRowid} result of Statement.run as one object literal, which
  // costs less than defining two properties through Node-API on every run; made by
  // Statement::Init, empty if that failed (run then defines the properties itself).
  Napi::FunctionReference run_result;
  // Makes an aggregate's `values` object and its step functions (custom_aggregate.cpp); compiled
  // at the first aggregate of the environment, empty until then.
  Napi::FunctionReference make_aggregate_steps;
  // TypeSafeCallback's receivers by class, indexed by TypeTags::Slot.
  ReceiverCache receivers[4];
  // Makes the Buffers of small BLOB values; reached from the conversions through the
  // environment's instance data, which is this Addon.
  BlobMaker blob_maker;
  // The batch of the sqlite3_step running right now whose callbacks may share its handle scope,
  // or null (see StepBatch).
  StepBatch* step_batch = nullptr;

  // Applies SQLITE_USE_URI ("1" on, "0" off, anything else: SQLite's default). Run once per
  // process, by the first environment that registers the module.
  static void ConfigureURI();
  // The environment clean-up hook: closes every connection still open, then frees `addon`.
  static void Cleanup(void* addon);
  Napi::Value JS_initialize(const Napi::CallbackInfo& info);
};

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
// Memory stays bounded for a query of any length: the scope closes after kCalls callbacks, and
// after the callback that took its text and BLOB values past kBytes (then nothing made in the
// batch is held any longer).
class StepBatch {
 public:
  static constexpr uint32_t kCalls = 64;
  static constexpr size_t kBytes = 64 * 1024;

  StepBatch(napi_env env, Addon* addon) noexcept : env_(env), addon_(addon), outer_(addon->step_batch) {
    addon->step_batch = this;
  }
  ~StepBatch() {
    Close();
    addon_->step_batch = outer_;
  }
  StepBatch(const StepBatch&) = delete;
  StepBatch& operator=(const StepBatch&) = delete;

  // At the start of a callback directly under this step: opens the scope unless it is open;
  // false when it cannot be opened.
  bool Enter() noexcept {
    if (scope_ == nullptr && napi_open_handle_scope(env_, &scope_) != napi_ok) {
      scope_ = nullptr;
      return false;
    }
    return true;
  }
  // At the end of that callback, which converted `bytes` bytes of text and BLOB values.
  void Leave(size_t bytes) noexcept {
    bytes_ += bytes;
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

// For the boundaries, which cannot unwind: each leaves exactly one pending JavaScript exception
// (unless the environment refuses it). Methods and helpers raise instead (see the protocol).
void ThrowError(Napi::Env env, const char* message);
void ThrowTypeError(Napi::Env env, const char* message);

// Defines `key` on `target` as an enumerable, read-only, non-configurable data property; unwinds
// on failure.
void SetFrozen(Napi::Env env, Napi::Object target, napi_value key,
               Napi::Value value);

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

// Registers the module in one environment and returns `exports`.
Napi::Object InitAll(Napi::Env env, Napi::Object exports);
