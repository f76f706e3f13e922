// Value conversion between SQLite and JavaScript, and the four row shapes of a statement.
//
// Threads: everything here runs on the JavaScript thread of the environment, inside the call that
// steps the statement or inside the SQLite callback that SQLite makes during that call. Nothing is
// locked. Each row function is called only while its statement is positioned on a row (after
// sqlite3_step returned SQLITE_ROW).
//
// Failure: a Node-API call that fails, and an exception raised by a host function (row-factory
// maker, row factory, array maker, a setter hit while a row is built), unwind as JsPending with
// that exception left pending, unchanged, so the method that asked for the row sees it (see the
// error protocol in js_error.h).
#pragma once

#include <napi.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "helpers.h"
#include "js_error.h"

// How a statement shapes its rows: the `mode` byte of Statement and StatementIterator.
enum RowMode : char {
  kRowObject = 0,  // an object built by the host's row factory (RowBuilder::GetRowJS)
  kRowPluck = 1,   // the value of the first column alone
  kRowExpand = 2,  // one plain object per table, "$" for expressions (Data::GetExpandedRowJS)
  kRowRaw = 3,     // an array of the values built by the host's array maker
};

// Through this a result conversion (Data::ResultValueFromJS) words its errors as whoever asked
// for it: user functions, aggregates, virtual tables. Not owned by the conversion.
class DataConverter {
 public:
  // The beginning of a conversion error message, naming the source of the value.
  virtual std::string GetDataErrorPrefix() = 0;

 protected:
  ~DataConverter() = default;
};

// Builds the object rows and raw rows of one statement through the host's functions. Owned by
// the statement (its StatementAux) and lives as long as it; keeps the row-factory maker and array
// maker that were current when the statement was prepared, whatever `initialize` does later.
class RowBuilder {
 public:
  // Takes strong references to both functions (none for an empty one).
  RowBuilder(Napi::Function make_row_factory, Napi::Function make_array);

  // The current row as an object made by the row factory. The factory is made from the column
  // names once per preparation of the statement: again only after SQLite has re-prepared it.
  // `factory` caches the factory's value for the duration of one JavaScript call (all() and
  // next() pass the same slot for every row of the call); start it as nullptr.
  napi_value GetRowJS(napi_env env, sqlite3_stmt* handle, bool safe_ints, napi_value* factory);
  // The current row as an array made by the array maker. `maker` caches the maker's value for
  // one call like `factory` above.
  napi_value GetRawRowJS(napi_env env, sqlite3_stmt* handle, bool safe_ints, napi_value* maker);

  Napi::FunctionReference make_row_factory;
  Napi::FunctionReference row_factory;  // empty until the first object row
  Napi::FunctionReference make_array;
  int column_count = -1;
  int reprepare_count = -1;  // SQLITE_STMTSTATUS_REPREPARE when row_factory was made

 private:
  napi_value MakeFactory(napi_env env, sqlite3_stmt* handle, int reprepares);
};

// Makes the Buffers of BLOB values up to kStagedBytes: the bytes are staged in an ArrayBuffer
// of the environment's own and a function compiled once per environment copies them into a
// new Buffer. A Buffer that Node-API makes (napi_create_buffer_copy) takes an off-heap backing
// store and a prototype change per value, about four times what V8 spends on a Buffer made in
// JavaScript, which for small values lives on the heap. Each Buffer made here is new and owns
// its bytes alone (offset 0, its own ArrayBuffer), exactly like one from Node-API.
//
// The staging area and the compiled function are never handed to other code, so nothing but
// Make writes the area and nothing can detach it; the function runs no code but its own (it
// captured what it calls when it was compiled), so no JavaScript can run between the staging
// and the copy.
class BlobMaker {
 public:
  static constexpr size_t kStagedBytes = 4096;
  // Compiles the function and allocates the area; on any failure the maker stays unready and
  // Make is never called (Node-API's copy serves every value).
  void Init(napi_env env, Helpers& helpers);
  bool ready() const { return staging_ != nullptr; }
  // A new Buffer holding a copy of `bytes` (1 to kStagedBytes of them).
  napi_value Make(napi_env env, const void* bytes, size_t length);
  // Drops both references; the maker is unready afterwards.
  void Reset();

 private:
  Napi::FunctionReference make_;
  Napi::Reference<Napi::Value> area_;
  unsigned char* staging_ = nullptr;
};

namespace Data {

// The value of result column `column` of the statement's current row: INTEGER as a Number (or a
// BigInt with `safe_ints`), FLOAT as a Number, TEXT as a string of SQLite's byte count (embedded
// NULs kept), BLOB as a new Buffer holding a copy (empty, never null, for a zero-length blob),
// NULL as null.
napi_value GetValueJS(napi_env env, sqlite3_stmt* handle, int column, bool safe_ints);
// The same for an argument of a user function, an aggregate step or a virtual table's filter;
// adds the bytes of a TEXT or BLOB value to `*held` when `held` is given.
napi_value GetValueJS(napi_env env, sqlite3_value* value, bool safe_ints, size_t* held = nullptr);

// The current row as an object holding one plain object per table, keyed by the table's name or
// "$" for a column without a table; a later column of the same table and name wins. Every key is
// an own property (DefineOwn), "__proto__" included.
napi_value GetExpandedRowJS(napi_env env, sqlite3_stmt* handle, bool safe_ints);

// Defines `key` on `object` as an own writable, enumerable, configurable data property, as an
// assignment to a plain object would, except that no setter runs and "__proto__" is a key like
// any other. Use it wherever a key comes from SQL (table, column or alias names).
void DefineOwn(napi_env env, napi_value object, napi_value key, napi_value value);

// A new plain object holding `keys[i]: values[i]` for the `count` keys, each defined as DefineOwn
// defines it: an object the addon makes and hands out keeps its keys whatever Object.prototype
// holds under them, and making it runs no JavaScript.
napi_value NewOwnObject(napi_env env, const napi_value* keys, const napi_value* values, size_t count);
// A new array of `count` elements, defined the same way (an element assigned to an array that
// does not hold it yet would run a setter that Object.prototype holds under its index).
napi_value NewOwnArray(napi_env env, const napi_value* elements, size_t count);

// The current row in the shape `mode` (RowMode); `builder` is the statement's, `cached` the
// cache slot of RowBuilder::GetRowJS or GetRawRowJS for the rows of one call.
napi_value GetRowJS(napi_env env, RowBuilder& builder, sqlite3_stmt* handle, bool safe_ints, char mode,
                    napi_value* cached);

// What a handle to a JavaScript value can keep alive, in bytes, when that is known: 0 for
// undefined, null, booleans and numbers, the digits of a BigInt; kUnbounded for anything else (a
// short string may be a slice of a long one, a one-byte view may keep a large buffer, an object
// anything at all). A batch of callbacks (StepBatch) goes on only past what it can count.
constexpr size_t kUnbounded = SIZE_MAX;
size_t HeldBy(napi_env env, napi_value value);

// Sets the result of the SQLite call of `context` from `value`: an empty value, null and
// undefined give NULL; a number a REAL; a BigInt that fits 64 bits an INTEGER; a string its UTF-8
// text; a Buffer or any other ArrayBufferView its bytes as a BLOB (zero length, never NULL, when
// empty). Anything else throws TypeError (prefix + " an invalid value"), a BigInt beyond 64 bits
// RangeError (prefix + " a bigint that was too big"); the SQLite callback's boundary then fails
// the call. Returns what the handle to `value` keeps alive, as HeldBy does.
size_t ResultValueFromJS(napi_env env, sqlite3_context* context, napi_value value, DataConverter* converter);

}  // namespace Data
