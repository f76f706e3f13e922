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
#include <new>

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
  void Grow();
  // Appends a pair, growing first when full.
  void Add(Napi::Env env, const char* name, int index);

  std::unique_ptr<Pair[]> pairs;  // ascending by index; the first `length` of `capacity` in use
  int capacity = 0;
  int length = 0;
};

// Room for the text values of one statement's bindings, so that short text is copied once, out
// of V8 into memory that stays put while SQLite holds the bindings, instead of into a stack
// buffer and then again into memory SQLite allocates and frees per value. Owned by the statement
// (its StatementAux). Never grows: what is handed out stays where it is until Reset.
class TextArena {
 public:
  static constexpr size_t kSize = 2048;
  // Forgets everything handed out. Only when no binding of the statement points into the arena:
  // a Binder is made for a statement whose bindings are all cleared (an unbound statement
  // between calls, or one that bind() is about to fix for good).
  void Reset() { used_ = 0; }
  // Where the next bytes go (Room() of them are free), allocated on first need; null when that
  // fails.
  char* Unused() {
    if (!bytes_) bytes_.reset(new (std::nothrow) char[kSize]);
    return bytes_ ? bytes_.get() + used_ : nullptr;
  }
  size_t Room() const { return kSize - used_; }
  // Keeps the `bytes` just written at Unused().
  void Take(size_t bytes) { used_ += bytes; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t used_ = 0;
};

// One binding pass over the arguments of one call, made by the call for one statement whose
// bindings are all cleared, from the statement's BindMap (`has_bind_map` says whether it is built
// yet) and TextArena; dropped after the call.
class Binder {
 public:
  // `arena` is the statement's (reset here, see TextArena::Reset): bound text stays in it until
  // the statement's bindings are cleared or the statement is finalized.
  Binder(sqlite3_stmt* handle, BindMap& map, bool& has_bind_map, TextArena& arena);

  // Binds the arguments of `info` and checks that exactly as many values were bound as the
  // statement has parameters. Unwinds on failure (see the error protocol in js_error.h); the
  // values bound so far stay until the caller clears them.
  void Bind(const Napi::CallbackInfo& info);

 private:
  // Binds one value at one index; unwinds on failure.
  void BindValue(napi_env env, napi_value value, int index);
  // BindValue for a value whose type the caller has already asked.
  void BindTyped(napi_env env, napi_value value, napi_valuetype type, int index);
  // Binds the next anonymous slot (skipping named and numbered ones).
  void BindAnonymous(napi_env env, napi_value value, napi_valuetype type);
  // Builds the map on first need.
  void EnsureMap(napi_env env);
  // Binds every named parameter from the own properties of `object`. Returns the number bound.
  int BindObject(napi_env env, napi_value object);
  // Throws RangeError or TypeError with `message`.
  [[noreturn]] void Fail(napi_env env, const char* message, bool range_error);

  // Binds the bytes of a view at `index`; the result code of SQLite's bind.
  int BindBlob(int index, const void* data, size_t bytes);
  // The index of the next anonymous slot.
  int NextAnonymous();
  // Binds one number that is the next anonymous value.
  void BindAnonymousNumber(napi_env env, double number);
  // Turns the result code of a bind call into the error it stands for.
  void Check(napi_env env, int rc);

  sqlite3_stmt* handle;
  int parameter_count;
  int anonymous_index = 0;
  BindMap& map_;
  bool& has_bind_map_;
  TextArena& arena_;
};
