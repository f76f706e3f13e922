#include "backup.h"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "database.h"

namespace {

// The destination's length limit: the largest SQLite accepts, so that every value of the source
// fits (SQLite lowers it to its compile-time maximum).
constexpr int kDestinationMaxLength = std::numeric_limits<int>::max();

// Raises the error of the destination connection `dest` (null: it could not be allocated); the
// caller still owns it, so the error is read before it closes. The file that the open may have
// created stays.
[[noreturn]] void ThrowDestinationError(Napi::Env env, Addon* addon, sqlite3* dest) {
  if (dest == nullptr) Database::ThrowSqliteError(env, addon, sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
  Database::ThrowSqliteError(env, addon, dest);
}

}  // namespace

void Backup::Init(Napi::Env env, Napi::Object exports, Addon* addon) {
  std::vector<Napi::ClassPropertyDescriptor<Backup>> methods = {
      MethodDescriptor<Backup, &Backup::JS_transfer>("transfer", addon),
      MethodDescriptor<Backup, &Backup::JS_close>("close", addon),
  };
  Napi::Function cls = DefineClass(env, "Backup", methods, addon);
  DefineExport(env, exports, "Backup", cls);
  addon->backup_constructor = Napi::Persistent(cls);
}

Backup::Backup(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Backup>(info) {
  NativeBoundary(info.Env(), [&] { Construct(info); });
}

void Backup::Construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto [addon, self, call, database_this] = BeginPrivateConstruction<Backup>(info, "Disabled constructor");
  Database* source = Database::Unwrap(database_this);
  source->state.RequireFree(env);

  const std::string attached = call[1].As<Napi::String>().Utf8Value();
  // SQLite would stop reading the path at its first NUL and write somewhere else.
  const std::string dest_file = CText(call, 2);
  const bool unlink_arg = call[3].As<Napi::Boolean>().Value();

  ConnectionHandle dest;
  {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(dest_file.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    dest.reset(opened);
    if (rc != SQLITE_OK) ThrowDestinationError(env, addon, dest.get());
  }
  sqlite3_extended_result_codes(dest.get(), 1);
  sqlite3_limit(dest.get(), SQLITE_LIMIT_LENGTH, kDestinationMaxLength);
  // Declared after `dest`: on a failure below it is finished before the destination closes.
  BackupHandle handle(sqlite3_backup_init(dest.get(), "main", source->db_handle.get(), attached.c_str()));
  // SQLite's message (an unknown schema name, for example) is on the destination.
  if (handle == nullptr) ThrowDestinationError(env, addon, dest.get());

  source_object = Napi::Persistent(database_this);
  db = source;
  dest_handle = std::move(dest);
  backup_handle = std::move(handle);
  id = addon->next_id++;
  unlink = unlink_arg;
  alive = true;
  source->backups.insert(this);

  try {
    SetFrozen(env, self, addon->strings[ConstantStrings::kDatabase], call[0]);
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
  const char* name = sqlite3_db_filename(dest_handle.get(), "main");
  const std::string path = name != nullptr ? name : "";
  backup_handle.reset();
  dest_handle.reset();
  if (unlink && !path.empty()) std::remove(path.c_str());
}

Napi::Value Backup::JS_transfer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  static constexpr Expect kExpected[] = {Expect::kInt32};  // pages
  CheckArguments(info, kExpected);
  if (!db->state.open) throw Napi::TypeError::New(env, Refusal::kNotOpen);
  // Closed by its own close() while the source stays open: the handles are gone.
  if (!alive) throw Napi::TypeError::New(env, "The backup has been closed");

  const int rc = sqlite3_backup_step(backup_handle.get(), info[0].As<Napi::Number>().Int32Value());
  const int primary = rc & 0xff;
  if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_DONE) {
    Database::ThrowSqliteError(env, db->state.addon, sqlite3_errstr(primary), primary);
  }
  if (primary == SQLITE_DONE) unlink = false;
  const ConstantStrings& strings = db->state.addon->strings;
  const napi_value keys[] = {strings[ConstantStrings::kTotalPages], strings[ConstantStrings::kRemainingPages]};
  napi_value values[2];
  CheckStatus(env, napi_create_double(env, sqlite3_backup_pagecount(backup_handle.get()), &values[0]));
  CheckStatus(env, napi_create_double(env, sqlite3_backup_remaining(backup_handle.get()), &values[1]));
  return Napi::Value(env, Data::NewOwnObject(env, keys, values, 2));
}

Napi::Value Backup::JS_close(const Napi::CallbackInfo& info) {
  if (alive) {
    db->backups.erase(this);
    CloseHandles();
  }
  return info.This();
}
