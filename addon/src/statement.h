// `Statement`: one compiled SQL statement of one connection, made only by Database.prepare.
//
// Threads: the JavaScript thread of the environment that owns the connection; nothing is locked.
// The connection's `busy` flag guards against re-entry: it is held while the statement binds,
// logs, steps and builds its rows, so JavaScript run meanwhile (getters of a parameter object,
// the logger, a user function, the row factory, the host's array functions) cannot close the
// connection or run SQL on it. `locked` keeps the statement to its one live iterator.
//
// Ownership: the JavaScript engine owns the object; the connection's `statements` set holds a
// plain pointer while `alive`. The statement keeps a strong reference to its Database's
// JavaScript object, so the connection (and its handle) outlives every statement and iterator
// made from it; the connection's close finalizes the handle and clears `alive` instead.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <memory>

#include "addon.h"
#include "binder.h"
#include "data.h"
#include "database.h"

// The parts of a statement kept off its hot fields; owned by the statement.
struct StatementAux {
  StatementAux(Napi::Function make_row_factory, Napi::Function make_array)
      : row_builder(make_row_factory, make_array) {}
  BindMap bind_map;
  TextArena text_arena;  // the text of the current bindings (see TextArena)
  RowBuilder row_builder;
};

class Statement : public Napi::ObjectWrap<Statement>, public StatementCore {
 public:
  static inline const napi_type_tag& TYPE_TAG = TypeTags::statement;

  // Private: only Database.prepare constructs it (through Addon::creating_call); any other call
  // throws TypeError "Statements can only be constructed by the db.prepare() method".
  explicit Statement(const Napi::CallbackInfo& info);
  // Leaves the connection's set when still alive; the handle goes with StatementCore.
  ~Statement() override;

  // Defines the class "Statement" on `exports` and stores it in the Addon.
  static void Init(Napi::Env env, Napi::Object exports, Addon* addon);

  // The binding step of run, get, all and iterate: binds the call's arguments to an unbound
  // statement, or refuses any argument on a bound one. Unwinds on failure; the caller clears the
  // bindings of an unbound statement when its call ends, successful or not.
  void BindCall(const Napi::CallbackInfo& info);
  // The state checks of a call that binds or runs this statement, in the order callers are told
  // (connection closed, connection busy, statement owned by an iterator); each throws TypeError
  // with its Refusal.
  void RequireCallable(Napi::Env env) const;
  // Those of a call that changes how the statement runs (its row shape, its integers): the
  // connection not busy, the statement not owned by an iterator; a closed connection is no
  // reason to refuse.
  void RequireUnlocked(Napi::Env env) const {
    if (db->state.busy) throw Napi::TypeError::New(env, Refusal::kDbBusy);
    if (locked) throw Napi::TypeError::New(env, Refusal::kStmtBusy);
  }
  // Clears the call's bindings unless the statement is bound for good, has no parameters or is
  // already finalized.
  void EndCall() noexcept {
    if (!bound && has_parameters && alive) sqlite3_clear_bindings(handle.get());
  }

  Database* db = nullptr;  // the connection; kept alive by `database_object`
  std::unique_ptr<StatementAux> aux;
  bool locked = false;        // a live iterator owns the statement
  bool bound = false;         // parameters fixed for good (bind(), or prepare's bound flag)
  bool has_bind_map = false;  // aux->bind_map has been built
  bool has_parameters = false;  // the SQL has at least one parameter
  bool safe_ints = false;     // integers as BigInt; lastInsertRowid too
  char mode = kRowObject;     // RowMode
  bool returns_data = false;  // has result columns, or was prepared in pragma mode

 private:
  Napi::Value JS_run(const Napi::CallbackInfo& info);
  Napi::Value JS_get(const Napi::CallbackInfo& info);
  Napi::Value JS_all(const Napi::CallbackInfo& info);
  Napi::Value JS_iterate(const Napi::CallbackInfo& info);
  Napi::Value JS_bind(const Napi::CallbackInfo& info);
  Napi::Value JS_pluck(const Napi::CallbackInfo& info);
  Napi::Value JS_expand(const Napi::CallbackInfo& info);
  Napi::Value JS_raw(const Napi::CallbackInfo& info);
  Napi::Value JS_safeIntegers(const Napi::CallbackInfo& info);
  Napi::Value JS_columns(const Napi::CallbackInfo& info);
  Napi::Value JS_toString(const Napi::CallbackInfo& info);
  Napi::Value JS_busy(const Napi::CallbackInfo& info);

  // The constructor's body, run as a NativeBoundary: a failure leaves this object inert.
  void Construct(const Napi::CallbackInfo& info);

  // pluck/expand/raw: sets `mode` to `shape` on true, back to object rows on false only when the
  // mode is `shape`.
  Napi::Value SetShape(const Napi::CallbackInfo& info, char shape, const char* no_data_message);

  // Strong reference to the Database object that prepared the statement.
  Napi::ObjectReference database_object;
};
