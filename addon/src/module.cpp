// The module's entry: registers the classes in each environment that loads the module file, and
// the environment's clean-up. The top layer: it alone knows every class.
//
// Threads: each environment registers on its own JavaScript thread; what is process-wide (the
// URI setting, the descriptor VFS's tracking of SQLite's own) is done once under std::call_once.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "addon.h"
#include "backup.h"
#include "database.h"
#include "fd_vfs.h"
#include "iterator.h"
#include "statement.h"

namespace {

std::once_flag uri_once;

// Keeps the node-addon-api temporaries of a failed call from escaping registration: a failed
// step leaves its exception pending for the runtime and registration goes on.
template <class Step>
void RegistrationStep(napi_env env, Step&& step) {
  NativeBoundary(env, step);
}

// Applies SQLITE_USE_URI ("1" on, "0" off, anything else: SQLite's default). Run once per
// process, by the first environment that registers the module.
void ConfigureURI() {
  const char* value = std::getenv("SQLITE_USE_URI");
  if (value == nullptr) return;
  if (std::strcmp(value, "1") == 0) {
    sqlite3_config(SQLITE_CONFIG_URI, 1);
  } else if (std::strcmp(value, "0") == 0) {
    sqlite3_config(SQLITE_CONFIG_URI, 0);
  }
}

// The environment's clean-up hook: closes every connection still open, then deletes the Addon,
// whose members release what they hold.
void Cleanup(void* data) {
  auto* addon = static_cast<Addon*>(data);
  // CloseHandles leaves `dbs` alone, so iterating it here is safe.
  for (Database* db : addon->dbs) db->CloseHandles();
  addon->dbs.clear();
  delete addon;
}

// A failure leaves the prototypes as they are, with no exception pending.
void WarmPrototypes(napi_env env, napi_value exports, Helpers& helpers) noexcept {
  napi_value warmer = helpers.Find(env, Helper::kPrototypeWarmer), ignored;
  bool ok = warmer != nullptr;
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

// Registers the module in one environment and returns `exports`.
Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
  Napi::HandleScope scope(env);
  std::call_once(uri_once, &ConfigureURI);
  FdVfs::TrackBaseVfs();

  auto* addon = new Addon();
  addon->strings.Init(env);

  if (napi_add_env_cleanup_hook(env, &Cleanup, addon) != napi_ok) {
    // No hook: the record lives as long as the process, as the environment's objects may still
    // reach it.
  }

  // The conversions find the BlobMaker here; it outlives every call that converts a value.
  if (napi_set_instance_data(env, &addon->blob_maker, nullptr, nullptr) == napi_ok) {
    addon->blob_maker.Init(env, addon->helpers);
  }

  RegistrationStep(env, [&] { Database::Init(env, exports, addon); });
  RegistrationStep(env, [&] { Statement::Init(env, exports, addon); });
  RegistrationStep(env, [&] { StatementIterator::Init(env, exports, addon); });
  RegistrationStep(env, [&] { Backup::Init(env, exports, addon); });
  WarmPrototypes(env, exports, addon->helpers);

  RegistrationStep(env, [&] {
    Napi::Function initialize = Napi::Function::New(
        env, [](const Napi::CallbackInfo& info) { return static_cast<Addon*>(info.Data())->JS_initialize(info); },
        "initialize", addon);
    DefineExport(env, exports, "initialize", initialize);
  });
  return exports;
}

}  // namespace

// Also exports node_api_module_get_api_version_v1, answering NAPI_VERSION (10).
NAPI_MODULE_INIT() {
  return Napi::details::WrapCallback(env, [&]() -> napi_value {
    return InitAll(Napi::Env(env), Napi::Object(env, exports));
  });
}
