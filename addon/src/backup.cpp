#include "backup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "database.h"

namespace {

// Raises the error of the destination connection `dest` (null: it could not be allocated),
// read before it closes; the file that the open may have created stays.
[[noreturn]] void ThrowDestinationError(Napi::Env env, Addon* addon, sqlite3* dest) {
  try {
    if (dest == nullptr) Database::ThrowSqliteError(env, addon, sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
    Database::ThrowSqliteError(env, addon, dest);
  } catch (...) {
    sqlite3_close(dest);
    throw;
  }
}

}  // namespace

void Backup::Init(Napi::Env env, Napi::Object exports, Addon* addon) {
  std::vector<Napi::ClassPropertyDescriptor<Backup>> methods = {
      MethodDescriptor<Backup, &Backup::JS_transfer>("transfer", addon),
      MethodDescriptor<Backup, &Backup::JS_close>("close", addon),
  };
  Napi::Function cls = DefineClass(env, "Backup", methods, addon);
  exports.Set("Backup", cls);
  addon->backup_constructor = Napi::Persistent(cls);
}

Backup::Backup(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Backup>(info) {
  NativeBoundary(info.Env(), [&] { Construct(info); });
}

void Backup::Construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Addon* addon = static_cast<Addon*>(info.Data());
  Napi::Object self = info.This().As<Napi::Object>();
  CheckStatus(env, napi_type_tag_object(env, self, &TYPE_TAG));
  const Napi::CallbackInfo& call = addon->TakeCreatingCall(env, "Disabled constructor");
  Napi::Object database_this = call.This().As<Napi::Object>();
  Database* source = Database::Unwrap(database_this);
  source->state.RequireFree(env);

  const std::string attached = call[1].As<Napi::String>().Utf8Value();
  const std::string dest_file = call[2].As<Napi::String>().Utf8Value();
  const bool unlink_arg = call[3].As<Napi::Boolean>().Value();
  // SQLite would stop reading the path at its first NUL and write somewhere else.
  if (dest_file.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(env, "Expected third argument to be a string without NUL characters");
  }

  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(dest_file.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    ThrowDestinationError(env, addon, dest);
  }
  sqlite3_extended_result_codes(dest, 1);
  sqlite3_limit(dest, SQLITE_LIMIT_LENGTH, 2147483647);
  sqlite3_backup* handle = sqlite3_backup_init(dest, "main", source->db_handle, attached.c_str());
  // SQLite's message (an unknown schema name, for example) is on the destination.
  if (handle == nullptr) ThrowDestinationError(env, addon, dest);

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
    if (env.IsExceptionPending()) throw JsPending{};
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
    throw Napi::TypeError::New(env, "Expected first argument to be a 32-bit signed integer");
  }
  if (!db->state.open) throw Napi::TypeError::New(env, Refusal::kNotOpen);
  // Closed by its own close() while the source stays open: the handles are gone.
  if (!alive) throw Napi::TypeError::New(env, "The backup has been closed");

  const int rc = sqlite3_backup_step(backup_handle, info[0].As<Napi::Number>().Int32Value());
  const int primary = rc & 0xff;
  if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_DONE) {
    Database::ThrowSqliteError(env, db->state.addon, sqlite3_errstr(primary), primary);
  }
  if (primary == SQLITE_DONE) unlink = false;
  const CS& cs = db->state.addon->cs;
  napi_value result, total, remaining;
  CheckStatus(env, napi_create_double(env, sqlite3_backup_pagecount(backup_handle), &total));
  CheckStatus(env, napi_create_double(env, sqlite3_backup_remaining(backup_handle), &remaining));
  CheckStatus(env, napi_create_object(env, &result));
  CheckStatus(env, napi_set_property(env, result, cs.totalPages.Value(), total));
  CheckStatus(env, napi_set_property(env, result, cs.remainingPages.Value(), remaining));
  return Napi::Value(env, result);
}

Napi::Value Backup::JS_close(const Napi::CallbackInfo& info) {
  if (alive) {
    db->backups.erase(this);
    CloseHandles();
  }
  return info.This();
}
