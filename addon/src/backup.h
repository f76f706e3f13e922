// `Backup`: copies one schema of an open connection into a database file, page by page, with
// SQLite's online backup interface. Made only by Database.backup.
//
// Threads: the JavaScript thread of the environment that owns the source connection; the
// destination connection is private to the backup and used on that thread only. Nothing here
// is locked.
//
// Ownership: the JavaScript engine owns the object; the source connection's `backups` set holds
// a plain pointer to it while it is alive. The backup holds a strong reference to the source's
// JavaScript object, so `db` stays valid for the backup's whole life (transfer reads it also
// after the source has closed). It owns `dest_handle` and `backup_handle` while `alive`.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>

#include "addon.h"
#include "handles.h"

class Database;

class Backup : public Napi::ObjectWrap<Backup> {
 public:
  static inline const napi_type_tag& TYPE_TAG = TypeTags::backup;

  // Private: only Database.backup constructs it (through Addon::creating_call); any other call
  // throws TypeError "Disabled constructor". On failure no destination connection stays open.
  explicit Backup(const Napi::CallbackInfo& info);
  ~Backup() override;

  // Defines the class "Backup" on `exports` and stores it in the Addon.
  static void Init(Napi::Env env, Napi::Object exports, Addon* addon);

  // Ends the backup: finishes it, closes the destination, and removes the destination file
  // while `unlink` is still set. Nothing when already ended. Does not touch the source's
  // `backups` set: callers that hold the backup there take it out themselves.
  void CloseHandles();

  Database* db = nullptr;  // the source; kept alive by `source_object`
  // Both empty once ended; `backup_handle` is declared last so that it goes first.
  ConnectionHandle dest_handle;
  BackupHandle backup_handle;
  uint64_t id = 0;  // from Addon::next_id, shared with statements; orders the source's set
  bool alive = false;
  bool unlink = false;  // remove the destination when closed before a step reported completion

 private:
  Napi::Value JS_transfer(const Napi::CallbackInfo& info);
  Napi::Value JS_close(const Napi::CallbackInfo& info);

  // The constructor's body, run as a NativeBoundary: a failure leaves this object inert.
  void Construct(const Napi::CallbackInfo& info);

  Napi::ObjectReference source_object;
};
