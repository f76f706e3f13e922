// Parameter binding: turns the JavaScript arguments of a statement call into SQLite bindings.
//
// Threads: the environment's JavaScript thread, inside the calling method. Binding reads
// properties of the caller's objects and so can run JavaScript (getters, Proxy traps); callers
// hold their connection busy while it runs, so such code cannot close the connection or re-run
// the statement under the binder.
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <memory>

// The named parameters of one statement (":a", "@a", "$a", "?1"), asked of SQLite once and kept
// for the statement's life, with each name (prefix removed) held as a persistent JavaScript string.
class BindMap {
 public:
  struct Pair {
    Pair() = default;
    // Makes the JavaScript string of `name` (UTF-8) and keeps a strong reference to it.
    Pair(Napi::Env env, const char* name, int index);
    Napi::Reference<Napi::String> name;
    int index = 0;
  };

  // Enlarges `pairs` to (capacity << 1) | 2 slots, moving the pairs in use.
  void Grow(Napi::Env env);
  // Appends a pair, growing first when full.
  void Add(Napi::Env env, const char* name, int index);

  std::unique_ptr<Pair[]> pairs;  // ascending by index; the first `length` of `capacity` in use
  int capacity = 0;
  int length = 0;
};

// One binding pass over the arguments of one call. Built by the caller as {handle, parameter
// count, 0, true}; dropped after the call.
class Binder {
 public:
  Binder(sqlite3_stmt* handle, BindMap& map, bool& has_bind_map);

  // Binds the first `argc` arguments of `info` (a position past the real arguments reads
  // undefined) and checks that exactly parameter_count values were bound. False means a
  // JavaScript exception is pending; the values bound so far stay until the caller clears them.
  bool Bind(const Napi::CallbackInfo& info, size_t argc);

  sqlite3_stmt* handle;
  int parameter_count;
  int anonymous_index = 0;
  bool success = true;

 private:
  // Binds one value at one index; on failure throws the error into JavaScript and clears success.
  void BindValue(napi_env env, napi_value value, int index);
  // BindValue for a value whose type the caller has already asked.
  void BindTyped(napi_env env, napi_value value, napi_valuetype type, int index);
  // Binds the next anonymous slot (skipping named and numbered ones).
  void BindAnonymous(napi_env env, napi_value value, napi_valuetype type);
  // Builds the map on first need. False when building failed (exception pending).
  bool EnsureMap(napi_env env);
  // Binds every named parameter from the own properties of `object`. Returns the number bound.
  int BindObject(napi_env env, napi_value object);
  bool Fail(napi_env env, const char* message, bool range_error);

  BindMap& map_;
  bool& has_bind_map_;
};
