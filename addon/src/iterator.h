// `StatementIterator`: yields a statement's rows one `next` at a time, stepping SQLite once per
// call. Made only by Statement.iterate.
//
// Threads: the JavaScript thread of the environment; nothing is locked. While the iterator is
// live its statement is `locked` and its connection counts it in `iterators` (at most 65535),
// which keeps run, exec, close and the like away from the connection (see database.h). The
// connection is held busy only during the logger call, the step and the reset that ends the
// iteration; the row factory and the host's record maker run with the connection free.
//
// Ownership: the JavaScript engine owns the object. `stmt` is kept reachable by the frozen
// `statement` property, and the statement keeps its connection's object alive, so both pointers
// stay valid for the iterator's life. Destroying a live iterator releases nothing on purpose: a
// destructor cannot safely reset a statement that may already be finalized, so an abandoned
// iteration leaves the statement locked and the connection's count raised.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include "addon.h"
#include "database.h"

class Statement;

class StatementIterator : public Napi::ObjectWrap<StatementIterator> {
 public:
  static inline const napi_type_tag& TYPE_TAG = TypeTags::statement_iterator;

  // Private: only Statement.iterate constructs it (through Addon::creating_call); any other
  // call throws TypeError "Disabled constructor".
  explicit StatementIterator(const Napi::CallbackInfo& info);
  ~StatementIterator() override = default;

  // Defines the class "StatementIterator" on `exports` and stores it in the Addon.
  static void Init(Napi::Env env, Napi::Object exports, Addon* addon);

  // The iterator result for `value`: with `done` a plain {value, done: true} built here (its keys
  // its own, see Data::NewOwnObject), else
  // whatever the host's record maker returns for the row.
  static Napi::Value NewRecord(Napi::Env env, napi_value value, Addon* addon, bool done);

  Statement* stmt = nullptr;
  sqlite3_stmt* handle = nullptr;  // borrowed from `stmt`, which owns it
  ConnectionState* state = nullptr;
  bool bound = false;
  bool safe_ints = false;
  char mode = 0;
  bool alive = false;
  bool logged = false;  // the logger has seen this iteration (true from the start without one)

 private:
  Napi::Value JS_next(const Napi::CallbackInfo& info);
  Napi::Value JS_return(const Napi::CallbackInfo& info);
  Napi::Value JS_symbolIterator(const Napi::CallbackInfo& info);

  // The constructor's body, run as a NativeBoundary: a failure leaves this object inert.
  void Construct(const Napi::CallbackInfo& info);

  // Ends the iteration: unlocks the statement, lowers the count, resets the statement (with the
  // connection busy), clears the bindings of an unbound statement.
  void End();
  // The normal end: End() and the final record.
  Napi::Value Return(Napi::Env env);
  // The end by error: End(), then the connection's error (or the pending exception of a
  // callback) is raised.
  [[noreturn]] void Throw(Napi::Env env);
};
