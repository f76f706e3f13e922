#include "backup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "database.h"

namespace {

const char kNotOpen[] = "The database connection is not open";
const char kDbBusy[] = "This database connection is busy executing a query";

// Unwinds a failed construction with its exception left pending (see the error protocol in
// addon.h); the half-built object stays inert.
[[noreturn]] void ThrowPending(Napi::Env env) { ThrowJsPending(env); }

}  // namespace

bool Database::CompareBackup::operator()(const Backup* a, const Backup* b) const noexcept { return a->id < b->id; }

void Backup::Init(Napi::Env env, Napi::Object exports, Addon* addon) {
  std::vector<Napi::ClassPropertyDescriptor<Backup>> methods = {
      MethodDescriptor<Backup, &Backup::JS_transfer>("transfer", addon),
      MethodDescriptor<Backup, &Backup::JS_close>("close", addon),
  };
  Napi::Function cls = DefineClass(env, "Backup", methods, addon);
  exports.Set("Backup", cls);
  addon->backup_constructor = Napi::Persistent(cls);
}

Napi::Value Database::JS_backup(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) {
    return ThrowTypeError(env, "Expected first argument to be an object");
  }
  if (info.Length() < 2 || !info[1].IsString()) return ThrowTypeError(env, "Expected second argument to be a string");
  if (info.Length() < 3 || !info[2].IsString()) return ThrowTypeError(env, "Expected third argument to be a string");
  if (info.Length() < 4 || !info[3].IsBoolean()) return ThrowTypeError(env, "Expected fourth argument to be a boolean");
  Addon* addon = state.addon;
  addon->creating_call = &info;
  Napi::Object backup = SafeConstruct(env, addon->backup_constructor.Value());
  addon->creating_call = nullptr;
  if (env.IsExceptionPending() || backup.IsEmpty()) return env.Undefined();
  return backup;
}

Backup::Backup(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Backup>(info) {
  NativeBoundary(info.Env(), [&] { Construct(info); });
}

void Backup::Construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Addon* addon = static_cast<Addon*>(info.Data());
  Napi::Object self = info.This().As<Napi::Object>();
  NAPI_THROW_IF_FAILED_VOID(env, napi_type_tag_object(env, self, &TYPE_TAG));
  const Napi::CallbackInfo& call = addon->TakeCreatingCall(env, "Disabled constructor");
  Napi::Object database_this = call.This().As<Napi::Object>();
  Database* source = Database::Unwrap(database_this);
  if (!source->state.open) throw Napi::TypeError::New(env, kNotOpen);
  if (source->state.busy) throw Napi::TypeError::New(env, kDbBusy);

  const std::string attached = call[1].As<Napi::String>().Utf8Value();
  const std::string dest_file = call[2].As<Napi::String>().Utf8Value();
  const bool unlink_arg = call[3].As<Napi::Boolean>().Value();
  // SQLite would stop reading the path at its first NUL and write somewhere else.
  if (dest_file.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(env, "Expected third argument to be a string without NUL characters");
  }

  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(dest_file.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    if (dest != nullptr) {
      Database::ThrowSqliteError(env, addon, dest);
    } else {
      Database::ThrowSqliteError(env, addon, sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
    }
    sqlite3_close(dest);
    ThrowPending(env);
  }
  sqlite3_extended_result_codes(dest, 1);
  sqlite3_limit(dest, SQLITE_LIMIT_LENGTH, 2147483647);
  sqlite3_backup* handle = sqlite3_backup_init(dest, "main", source->db_handle, attached.c_str());
  if (handle == nullptr) {
    // The destination holds SQLite's message (an unknown schema name, for example); the file
    // that the open may have created stays.
    Database::ThrowSqliteError(env, addon, dest);
    sqlite3_close(dest);
    ThrowPending(env);
  }

  try {
    source_object = Napi::Persistent(database_this);
  } catch (...) {
    sqlite3_backup_finish(handle);
    sqlite3_close(dest);
    throw;
  }
  db = source;
  dest_handle = dest;
  backup_handle = handle;
  id = addon->next_id++;
  unlink = unlink_arg;
  alive = true;
  source->backups.insert(this);

  try {
    SetFrozen(env, self, addon->cs.database, call[0]);
    if (env.IsExceptionPending()) ThrowPending(env);
  } catch (...) {
    // A failed construction leaves an inert object: end the backup here.
    source->backups.erase(this);
    CloseHandles();
    throw;
  }
}

Backup::~Backup() {
  if (alive) {
    db->backups.erase(this);
    CloseHandles();
  }
}

void Backup::CloseHandles() {
  if (!alive) return;
  alive = false;
  const char* name = sqlite3_db_filename(dest_handle, "main");
  const std::string path = name != nullptr ? name : "";
  sqlite3_backup_finish(backup_handle);
  sqlite3_close(dest_handle);
  backup_handle = nullptr;
  dest_handle = nullptr;
  if (unlink && !path.empty()) std::remove(path.c_str());
}

Napi::Value Backup::JS_transfer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsInt32(info[0])) {
    return ThrowTypeError(env, "Expected first argument to be a 32-bit signed integer");
  }
  if (!db->state.open) return ThrowTypeError(env, kNotOpen);
  // Closed by its own close() while the source stays open: the handles are gone.
  if (!alive) return ThrowTypeError(env, "The backup has been closed");

  const int rc = sqlite3_backup_step(backup_handle, info[0].As<Napi::Number>().Int32Value());
  const int primary = rc & 0xff;
  if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_DONE) {
    Database::ThrowSqliteError(env, db->state.addon, sqlite3_errstr(primary), primary);
    return env.Undefined();
  }
  if (primary == SQLITE_DONE) unlink = false;
  const CS& cs = db->state.addon->cs;
  Napi::Object result = Napi::Object::New(env);
  result.Set(cs.totalPages.Value(), Napi::Number::New(env, sqlite3_backup_pagecount(backup_handle)));
  result.Set(cs.remainingPages.Value(), Napi::Number::New(env, sqlite3_backup_remaining(backup_handle)));
  return result;
}

Napi::Value Backup::JS_close(const Napi::CallbackInfo& info) {
  if (alive) {
    db->backups.erase(this);
    CloseHandles();
  }
  return info.This();
}
