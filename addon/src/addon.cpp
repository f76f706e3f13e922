#include "addon.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "backup.h"
#include "database.h"
#include "fd_vfs.h"
#include "iterator.h"
#include "statement.h"

napi_type_tag TypeTags::database;
napi_type_tag TypeTags::statement;
napi_type_tag TypeTags::statement_iterator;
napi_type_tag TypeTags::backup;

namespace {

// Each tag comes from a fresh device so that no state of one draw predicts another.
void DrawTag(napi_type_tag& tag) {
  std::random_device device("/dev/urandom");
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

std::once_flag uri_once;

#define VELTRA_CODE(name) {name, #name}
constexpr struct {
  int code;
  const char* name;
} kCodeNames[] = {
    VELTRA_CODE(SQLITE_OK), VELTRA_CODE(SQLITE_ERROR), VELTRA_CODE(SQLITE_INTERNAL),
    VELTRA_CODE(SQLITE_PERM), VELTRA_CODE(SQLITE_ABORT), VELTRA_CODE(SQLITE_BUSY),
    VELTRA_CODE(SQLITE_LOCKED), VELTRA_CODE(SQLITE_NOMEM), VELTRA_CODE(SQLITE_READONLY),
    VELTRA_CODE(SQLITE_INTERRUPT), VELTRA_CODE(SQLITE_IOERR), VELTRA_CODE(SQLITE_CORRUPT),
    VELTRA_CODE(SQLITE_NOTFOUND), VELTRA_CODE(SQLITE_FULL), VELTRA_CODE(SQLITE_CANTOPEN),
    VELTRA_CODE(SQLITE_PROTOCOL), VELTRA_CODE(SQLITE_EMPTY), VELTRA_CODE(SQLITE_SCHEMA),
    VELTRA_CODE(SQLITE_TOOBIG), VELTRA_CODE(SQLITE_CONSTRAINT), VELTRA_CODE(SQLITE_MISMATCH),
    VELTRA_CODE(SQLITE_MISUSE), VELTRA_CODE(SQLITE_NOLFS), VELTRA_CODE(SQLITE_AUTH),
    VELTRA_CODE(SQLITE_FORMAT), VELTRA_CODE(SQLITE_RANGE), VELTRA_CODE(SQLITE_NOTADB),
    VELTRA_CODE(SQLITE_NOTICE), VELTRA_CODE(SQLITE_WARNING), VELTRA_CODE(SQLITE_ROW),
    VELTRA_CODE(SQLITE_DONE), VELTRA_CODE(SQLITE_ERROR_MISSING_COLLSEQ),
    VELTRA_CODE(SQLITE_ERROR_RETRY), VELTRA_CODE(SQLITE_ERROR_SNAPSHOT),
    VELTRA_CODE(SQLITE_IOERR_READ), VELTRA_CODE(SQLITE_IOERR_SHORT_READ),
    VELTRA_CODE(SQLITE_IOERR_WRITE), VELTRA_CODE(SQLITE_IOERR_FSYNC),
    VELTRA_CODE(SQLITE_IOERR_DIR_FSYNC), VELTRA_CODE(SQLITE_IOERR_TRUNCATE),
    VELTRA_CODE(SQLITE_IOERR_FSTAT), VELTRA_CODE(SQLITE_IOERR_UNLOCK),
    VELTRA_CODE(SQLITE_IOERR_RDLOCK), VELTRA_CODE(SQLITE_IOERR_DELETE),
    VELTRA_CODE(SQLITE_IOERR_BLOCKED), VELTRA_CODE(SQLITE_IOERR_NOMEM),
    VELTRA_CODE(SQLITE_IOERR_ACCESS), VELTRA_CODE(SQLITE_IOERR_CHECKRESERVEDLOCK),
    VELTRA_CODE(SQLITE_IOERR_LOCK), VELTRA_CODE(SQLITE_IOERR_CLOSE),
    VELTRA_CODE(SQLITE_IOERR_DIR_CLOSE), VELTRA_CODE(SQLITE_IOERR_SHMOPEN),
    VELTRA_CODE(SQLITE_IOERR_SHMSIZE), VELTRA_CODE(SQLITE_IOERR_SHMLOCK),
    VELTRA_CODE(SQLITE_IOERR_SHMMAP), VELTRA_CODE(SQLITE_IOERR_SEEK),
    VELTRA_CODE(SQLITE_IOERR_DELETE_NOENT), VELTRA_CODE(SQLITE_IOERR_MMAP),
    VELTRA_CODE(SQLITE_IOERR_GETTEMPPATH), VELTRA_CODE(SQLITE_IOERR_CONVPATH),
    VELTRA_CODE(SQLITE_IOERR_VNODE), VELTRA_CODE(SQLITE_IOERR_AUTH),
    VELTRA_CODE(SQLITE_IOERR_BEGIN_ATOMIC), VELTRA_CODE(SQLITE_IOERR_COMMIT_ATOMIC),
    VELTRA_CODE(SQLITE_IOERR_ROLLBACK_ATOMIC), VELTRA_CODE(SQLITE_IOERR_DATA),
    VELTRA_CODE(SQLITE_IOERR_CORRUPTFS), VELTRA_CODE(SQLITE_IOERR_IN_PAGE),
    VELTRA_CODE(SQLITE_LOCKED_SHAREDCACHE), VELTRA_CODE(SQLITE_LOCKED_VTAB),
    VELTRA_CODE(SQLITE_BUSY_RECOVERY), VELTRA_CODE(SQLITE_BUSY_SNAPSHOT),
    VELTRA_CODE(SQLITE_CANTOPEN_NOTEMPDIR), VELTRA_CODE(SQLITE_CANTOPEN_ISDIR),
    VELTRA_CODE(SQLITE_CANTOPEN_FULLPATH), VELTRA_CODE(SQLITE_CANTOPEN_CONVPATH),
    VELTRA_CODE(SQLITE_CANTOPEN_DIRTYWAL), VELTRA_CODE(SQLITE_CANTOPEN_SYMLINK),
    VELTRA_CODE(SQLITE_CORRUPT_VTAB), VELTRA_CODE(SQLITE_CORRUPT_SEQUENCE),
    VELTRA_CODE(SQLITE_CORRUPT_INDEX), VELTRA_CODE(SQLITE_READONLY_RECOVERY),
    VELTRA_CODE(SQLITE_READONLY_CANTLOCK), VELTRA_CODE(SQLITE_READONLY_ROLLBACK),
    VELTRA_CODE(SQLITE_READONLY_DBMOVED), VELTRA_CODE(SQLITE_READONLY_CANTINIT),
    VELTRA_CODE(SQLITE_READONLY_DIRECTORY), VELTRA_CODE(SQLITE_ABORT_ROLLBACK),
    VELTRA_CODE(SQLITE_CONSTRAINT_CHECK), VELTRA_CODE(SQLITE_CONSTRAINT_COMMITHOOK),
    VELTRA_CODE(SQLITE_CONSTRAINT_FOREIGNKEY), VELTRA_CODE(SQLITE_CONSTRAINT_FUNCTION),
    VELTRA_CODE(SQLITE_CONSTRAINT_NOTNULL), VELTRA_CODE(SQLITE_CONSTRAINT_PRIMARYKEY),
    VELTRA_CODE(SQLITE_CONSTRAINT_TRIGGER), VELTRA_CODE(SQLITE_CONSTRAINT_UNIQUE),
    VELTRA_CODE(SQLITE_CONSTRAINT_VTAB), VELTRA_CODE(SQLITE_CONSTRAINT_ROWID),
    VELTRA_CODE(SQLITE_CONSTRAINT_PINNED), VELTRA_CODE(SQLITE_CONSTRAINT_DATATYPE),
    VELTRA_CODE(SQLITE_NOTICE_RECOVER_WAL), VELTRA_CODE(SQLITE_NOTICE_RECOVER_ROLLBACK),
    VELTRA_CODE(SQLITE_NOTICE_RBU), VELTRA_CODE(SQLITE_WARNING_AUTOINDEX),
    VELTRA_CODE(SQLITE_AUTH_USER), VELTRA_CODE(SQLITE_OK_LOAD_PERMANENTLY),
    VELTRA_CODE(SQLITE_OK_SYMLINK),
};
#undef VELTRA_CODE
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == 107);

// Keeps the node-addon-api temporaries of a failed call from escaping registration: a failed
// step leaves its exception pending for the runtime and registration goes on.
template <class Step>
void RegistrationStep(napi_env env, Step&& step) {
  NativeBoundary(env, step);
}

}  // namespace

void ConstantStrings::Init(Napi::Env env) {
  static constexpr const char* kKeyNames[] = {
      "database", "reader", "source",   "memory", "readonly", "name", "next",       "done",          "value",
      "changes",  "lastInsertRowid", "statement", "column", "table", "type", "totalPages", "remainingPages"};
  static_assert(std::size(kKeyNames) == kKeyCount, "one name per key, in the order of Key");
  for (int key = 0; key < kKeyCount; key++) {
    keys_[key].Reset();
    napi_value string;
    // Internalized: a property read or write by this key skips the string-table lookup.
    if (node_api_create_property_key_utf8(env, kKeyNames[key], NAPI_AUTO_LENGTH, &string) != napi_ok) continue;
    keys_[key] = Napi::Persistent(Napi::String(env, string));
  }
  for (const auto& c : kCodeNames) SetCode(env, c.code, c.name);
}

void ConstantStrings::Reset() {
  codes_.clear();
  for (auto& key : keys_) key.Reset();
}

napi_value ConstantStrings::CodeName(int code) const {
  auto found = codes_.find(code);
  if (found == codes_.end() || found->second.IsEmpty()) return nullptr;
  return found->second.Value();
}

void ConstantStrings::SetCode(Napi::Env env, int code, const char* name) {
  if (codes_.count(code) != 0) return;
  napi_value string;
  if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &string) != napi_ok) return;
  codes_.emplace(code, Napi::Persistent(Napi::String(env, string)));
}

void ReceiverCache::Remember(napi_env call_env, napi_value receiver, void* native) {
  env = call_env;
  const int slot = next;
  next = (next + 1) % kSlots;
  if (refs[slot] != nullptr) napi_delete_reference(env, refs[slot]);
  refs[slot] = nullptr;
  natives[slot] = nullptr;
  // Count 0: a weak reference, which never keeps the receiver alive.
  if (napi_create_reference(env, receiver, 0, &refs[slot]) != napi_ok) {
    refs[slot] = nullptr;
    return;
  }
  natives[slot] = native;
  follows[last] = slot;
  last = slot;
}

void ReceiverCache::Clear() {
  for (int slot = 0; slot < kSlots; slot++) {
    if (refs[slot] != nullptr) napi_delete_reference(env, refs[slot]);
    refs[slot] = nullptr;
    natives[slot] = nullptr;
  }
}

void Addon::ConfigureURI() {
  const char* value = std::getenv("SQLITE_USE_URI");
  if (value == nullptr) return;
  if (std::strcmp(value, "1") == 0) {
    sqlite3_config(SQLITE_CONFIG_URI, 1);
  } else if (std::strcmp(value, "0") == 0) {
    sqlite3_config(SQLITE_CONFIG_URI, 0);
  }
}

void Addon::Cleanup(void* data) {
  auto* addon = static_cast<Addon*>(data);
  // CloseHandles leaves `dbs` alone, so iterating it here is safe.
  for (Database* db : addon->dbs) db->CloseHandles();
  addon->dbs.clear();
  addon->strings.Reset();
  Napi::FunctionReference* functions[] = {
      &addon->make_aggregate_steps, &addon->make_iterator_record, &addon->make_row_factory, &addon->append_to_array,
      &addon->make_array, &addon->sqlite_error, &addon->backup_constructor,
      &addon->statement_iterator_constructor, &addon->statement_constructor};
  for (auto* f : functions) f->Reset();
  for (ReceiverCache& cache : addon->receivers) cache.Clear();
  addon->blob_maker.Reset();
  delete addon;
}

Napi::Value Addon::JS_initialize(const Napi::CallbackInfo& info) {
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

void EnsurePending(napi_env env, const char* fallback) noexcept {
  const char* message = fallback;
  const napi_extended_error_info* last = nullptr;
  if (message == nullptr && napi_get_last_error_info(env, &last) == napi_ok && last != nullptr) {
    message = last->error_message;
  }
  // Copied: the next Node-API call may overwrite the last error's text.
  std::string text = message != nullptr ? message : "Error in native callback";
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  ThrowError(Napi::Env(env), text.c_str());
}

void ThrowJsPending(napi_env env, const char* fallback) {
  EnsurePending(env, fallback);
  throw JsPending{};
}

void ThrowCaught(napi_env env, const Napi::Error& error) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  napi_value value = nullptr;
  try {
    value = error.Value();
  } catch (...) {
    value = nullptr;
  }
  if (value == nullptr) {
    EnsurePending(env);
    return;
  }
  napi_throw(env, value);  // refused only while the environment is being terminated
}

namespace {

using CreateError = napi_status (*)(napi_env, napi_value, napi_value, napi_value*);

void ThrowNew(Napi::Env env, CreateError create, const char* message) {
  napi_value text, error;
  if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) == napi_ok &&
      create(env, nullptr, text, &error) == napi_ok) {
    napi_throw(env, error);
  }
}

}  // namespace

void ThrowError(Napi::Env env, const char* message) { ThrowNew(env, &napi_create_error, message); }

void ThrowTypeError(Napi::Env env, const char* message) { ThrowNew(env, &napi_create_type_error, message); }

void SetFrozen(Napi::Env env, Napi::Object target, napi_value key,
               Napi::Value value) {
  napi_property_descriptor d{};
  d.name = key;
  d.value = value;
  d.attributes = napi_enumerable;
  CheckStatus(env, napi_define_properties(env, target, 1, &d));
}

Napi::Object Addon::ConstructPrivate(Napi::Env env, const Napi::FunctionReference& constructor,
                                     const Napi::CallbackInfo& call) {
  napi_value function = constructor.Value();
  napi_value instance = nullptr;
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

namespace {

// V8 keeps the prototype of a class made through Node-API in dictionary mode until a property
// load through it misses an inline cache that is already warm. Until then each call site of a
// method caches a lookup in the dictionary; when the prototype turns fast later, those caches are
// invalidated and miss again. A load through an object that inherits from the prototype, in a
// loop long enough to warm that load, turns it fast before any user code calls a method. It
// changes nothing that JavaScript can see, and an engine that keeps prototypes some other way
// merely runs the loop.
constexpr char kPrototypeWarmerSource[] = R"JS((function warmPrototype(proto) {
  'use strict';
  const heir = { __proto__: proto };
  let seen;
  for (let i = 0; i < 100; i++) seen = heir.constructor;
  return seen;
}))JS";

// A failure leaves the prototypes as they are, with no exception pending.
void WarmPrototypes(napi_env env, napi_value exports) noexcept {
  napi_value source, warmer, ignored;
  bool ok = napi_create_string_utf8(env, kPrototypeWarmerSource, NAPI_AUTO_LENGTH, &source) == napi_ok &&
            napi_run_script(env, source, &warmer) == napi_ok;
  for (const char* name : {"Database", "Statement", "StatementIterator", "Backup"}) {
    napi_value cls, prototype;
    ok = ok && napi_get_named_property(env, exports, name, &cls) == napi_ok &&
         napi_get_named_property(env, cls, "prototype", &prototype) == napi_ok;
    // Twice: the first call's loads leave the cache warm, the second's turn the prototype fast.
    for (int pass = 0; ok && pass < 2; pass++) {
      ok = napi_call_function(env, exports, warmer, 1, &prototype, &ignored) == napi_ok;
    }
  }
  bool pending = false;
  if (!ok && napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace

Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
  Napi::HandleScope scope(env);
  std::call_once(uri_once, &Addon::ConfigureURI);
  FdVfs::TrackBaseVfs();

  auto* addon = new Addon();
  addon->strings.Init(env);

  if (napi_add_env_cleanup_hook(env, &Addon::Cleanup, addon) != napi_ok) {
    // No hook: the record lives as long as the process, as the environment's objects may still
    // reach it.
  }

  // The conversions find the Addon here; it outlives every call that converts a value.
  if (napi_set_instance_data(env, addon, nullptr, nullptr) == napi_ok) addon->blob_maker.Init(env);

  RegistrationStep(env, [&] { Database::Init(env, exports, addon); });
  RegistrationStep(env, [&] { Statement::Init(env, exports, addon); });
  RegistrationStep(env, [&] { StatementIterator::Init(env, exports, addon); });
  RegistrationStep(env, [&] { Backup::Init(env, exports, addon); });
  WarmPrototypes(env, exports);

  RegistrationStep(env, [&] {
    Napi::Function initialize = Napi::Function::New(
        env, [](const Napi::CallbackInfo& info) { return static_cast<Addon*>(info.Data())->JS_initialize(info); },
        "initialize", addon);
    exports.Set("initialize", initialize);
  });
  return exports;
}

// Also exports node_api_module_get_api_version_v1, answering NAPI_VERSION (10).
NAPI_MODULE_INIT() {
  return Napi::details::WrapCallback(env, [&]() -> napi_value {
    return InitAll(Napi::Env(env), Napi::Object(env, exports));
  });
}
