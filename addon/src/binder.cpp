#include "binder.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "data.h"

namespace {

// Text up to this many UTF-8 bytes is read out of V8 into the stack; longer text goes straight
// into memory that SQLite then owns, so no text is copied twice.
constexpr size_t kStackText = 512;
// napi_get_value_string_utf8 stops short of a character that does not fit, so a result this
// close to the buffer's end may be cut.
constexpr size_t kUtf8Slack = 4;

const char kBadType[] = "SQLite3 can only bind numbers, strings, bigints, buffers, and null";
const char kTooMany[] = "Too many parameter values were provided";
const char kTooFew[] = "Too few parameter values were provided";
const char kTooBig[] = "The bound string, buffer, or bigint is too big";

}  // namespace

BindMap::Pair::Pair(Napi::Env env, const char* name_utf8, int index_in)
    : index(index_in) {
  // An internalized key: reading the property by it needs no string-table lookup per call.
  napi_value key;
  CheckStatus(env, node_api_create_property_key_utf8(env, name_utf8, NAPI_AUTO_LENGTH, &key));
  name = Napi::Persistent(Napi::String(env, key));
}

void BindMap::Grow() {
  int grown = (capacity << 1) | 2;
  auto next = std::make_unique<Pair[]>(static_cast<size_t>(grown));
  for (int i = 0; i < length; i++) {
    next[i].name = std::move(pairs[i].name);
    next[i].index = pairs[i].index;
  }
  pairs = std::move(next);
  capacity = grown;
}

void BindMap::Add(Napi::Env env, const char* name, int index) {
  if (length == capacity) Grow();
  pairs[length] = Pair(env, name, index);
  length++;
}

Binder::Binder(sqlite3_stmt* handle_in, BindMap& map, bool& has_bind_map, TextArena& arena)
    : handle(handle_in),
      parameter_count(sqlite3_bind_parameter_count(handle_in)),
      map_(map),
      has_bind_map_(has_bind_map),
      arena_(arena) {
  arena_.Reset();
}

void Binder::Fail(napi_env env, const char* message, bool range_error) {
  if (range_error) throw Napi::RangeError::New(env, message);
  throw Napi::TypeError::New(env, message);
}

void Binder::EnsureMap(napi_env env) {
  if (has_bind_map_) return;
  Napi::Env napi_env(env);
  for (int index = 1; index <= parameter_count; index++) {
    const char* name = sqlite3_bind_parameter_name(handle, index);
    if (name != nullptr) map_.Add(napi_env, name + 1, index);
  }
  has_bind_map_ = true;
}

void Binder::BindValue(napi_env env, napi_value value, int index) {
  napi_valuetype type = napi_undefined;
  if (value != nullptr) CheckStatus(env, napi_typeof(env, value, &type));
  BindTyped(env, value, type, index);
}

void Binder::BindTyped(napi_env env, napi_value value, napi_valuetype type, int index) {
  int rc;
  switch (type) {
    case napi_number: {
      double number;
      CheckStatus(env, napi_get_value_double(env, value, &number));
      rc = sqlite3_bind_double(handle, index, number);
      break;
    }
    case napi_bigint: {
      int64_t integer;
      bool lossless;
      CheckStatus(env, napi_get_value_bigint_int64(env, value, &integer, &lossless));
      if (!lossless) Fail(env, kTooBig, true);
      rc = sqlite3_bind_int64(handle, index, integer);
      break;
    }
    case napi_string: {
      // Short text goes into the statement's arena and is bound without a copy by SQLite (the
      // arena keeps it until the bindings are cleared); when the arena is nearly full, into the
      // stack, which SQLite copies. Text that fits neither is measured and read once more below.
      size_t length = 0;
      char* unused = arena_.Room() >= kStackText ? arena_.Unused() : nullptr;
      if (unused != nullptr) {
        const size_t room = arena_.Room();
        CheckStatus(env, napi_get_value_string_utf8(env, value, unused, room, &length));
        if (length + kUtf8Slack < room) {
          arena_.Take(length);
          rc = sqlite3_bind_text64(handle, index, unused, length, SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
      } else {
        char stack[kStackText];
        CheckStatus(env, napi_get_value_string_utf8(env, value, stack, sizeof stack, &length));
        if (length + kUtf8Slack < sizeof stack) {
          rc = sqlite3_bind_text64(handle, index, stack, length, SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      CheckStatus(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
      char* text = static_cast<char*>(sqlite3_malloc64(length + 1));
      if (text == nullptr) {
        rc = SQLITE_NOMEM;
        break;
      }
      napi_status status = napi_get_value_string_utf8(env, value, text, length + 1, &length);
      if (status != napi_ok) sqlite3_free(text);
      CheckStatus(env, status);
      // SQLite takes the text and frees it, on failure too.
      rc = sqlite3_bind_text64(handle, index, text, length, sqlite3_free, SQLITE_UTF8);
      break;
    }
    case napi_object: {
      // One call both recognises a view and reads it: anything that is not a Buffer, typed
      // array or DataView is refused by it.
      void* data = nullptr;
      size_t bytes = 0;
      if (napi_get_buffer_info(env, value, &data, &bytes) != napi_ok) Fail(env, kBadType, false);
      rc = BindBlob(index, data, bytes);
      break;
    }
    case napi_null:
    case napi_undefined:
      rc = sqlite3_bind_null(handle, index);
      break;
    default:
      Fail(env, kBadType, false);
  }
  Check(env, rc);
}

int Binder::BindBlob(int index, const void* data, size_t bytes) {
  // The byte length comes from Node-API for every kind of view (Buffer, typed array, DataView)
  // and travels as 64 bits, so no view is cut or misread. A blob that fits the statement's room
  // is copied there and bound without SQLite's own copy, like short text: the room outlives the
  // bindings, while the caller's bytes may change or go (JavaScript can run before the step).
  static const char kEmpty[] = "";
  if (data == nullptr || bytes == 0) return sqlite3_bind_blob64(handle, index, kEmpty, 0, SQLITE_STATIC);
  if (bytes <= arena_.Room()) {
    if (char* room = arena_.Unused()) {
      std::memcpy(room, data, bytes);
      arena_.Take(bytes);
      return sqlite3_bind_blob64(handle, index, room, bytes, SQLITE_STATIC);
    }
  }
  return sqlite3_bind_blob64(handle, index, data, bytes, SQLITE_TRANSIENT);
}

int Binder::NextAnonymous() {
  // Named and numbered slots are skipped; past the last parameter SQLite reports no name, and the
  // index is used as it is so that SQLite's range error reports the surplus value.
  do {
    anonymous_index++;
  } while (sqlite3_bind_parameter_name(handle, anonymous_index) != nullptr);
  return anonymous_index;
}

void Binder::BindAnonymousNumber(napi_env env, double number) {
  Check(env, sqlite3_bind_double(handle, NextAnonymous(), number));
}

void Binder::Check(napi_env env, int rc) {
  switch (rc) {
    case SQLITE_OK: return;
    case SQLITE_NOMEM: throw Napi::Error::New(env, "Out of memory");
    case SQLITE_TOOBIG: Fail(env, kTooBig, true);
    case SQLITE_RANGE: Fail(env, kTooMany, true);
    default:
      throw Napi::Error::New(env, "An unexpected error occured while trying to bind parameters");
  }
}

void Binder::BindAnonymous(napi_env env, napi_value value, napi_valuetype type) {
  BindTyped(env, value, type, NextAnonymous());
}

int Binder::BindObject(napi_env env, napi_value object) {
  for (int i = 0; i < map_.length; i++) {
    const BindMap::Pair& pair = map_.pairs[i];
    napi_value key = pair.name.Value();
    bool present = false;
    CheckStatus(env, napi_has_own_property(env, object, key, &present));
    if (!present) {
      const char* name = sqlite3_bind_parameter_name(handle, pair.index);
      std::string message = "Missing named parameter \"";
      message += name != nullptr ? name + 1 : "";
      message += '"';
      throw Napi::RangeError::New(env, message);
    }
    napi_value value;
    CheckStatus(env, napi_get_property(env, object, key, &value));
    BindValue(env, value, pair.index);
  }
  return map_.length;
}

void Binder::Bind(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  int count = 0;
  bool named_seen = false;
  for (size_t i = 0; i < info.Length(); i++) {
    napi_value arg = info[i];
    // A number is an anonymous value: one Node-API call both recognises and reads it.
    double number;
    if (napi_get_value_double(env, arg, &number) == napi_ok) {
      BindAnonymousNumber(env, number);
      count++;
      continue;
    }
    napi_valuetype type;
    CheckStatus(env, napi_typeof(env, arg, &type));
    if (type != napi_object && type != napi_function) {
      BindAnonymous(env, arg, type);
      count++;
      continue;
    }
    // A Buffer or other view is an anonymous blob: recognised and read by one call.
    void* data = nullptr;
    size_t bytes = 0;
    if (type == napi_object && napi_get_buffer_info(env, arg, &data, &bytes) == napi_ok) {
      Check(env, BindBlob(NextAnonymous(), data, bytes));
      count++;
      continue;
    }
    bool is_array = false;
    CheckStatus(env, napi_is_array(env, arg, &is_array));
    if (is_array) {
      uint32_t length = 0;
      CheckStatus(env, napi_get_array_length(env, arg, &length));
      if (static_cast<int32_t>(length) < 0) Fail(env, kTooMany, true);
      for (uint32_t j = 0; j < length; j++) {
        napi_value element;
        napi_valuetype element_type;
        CheckStatus(env, napi_get_element(env, arg, j, &element));
        CheckStatus(env, napi_typeof(env, element, &element_type));
        BindAnonymous(env, element, element_type);
      }
      count += static_cast<int>(length);
      continue;
    }
    bool plain = false;
    if (type == napi_object) {
      napi_value proto, null_value;
      CheckStatus(env, napi_get_null(env, &null_value));
      CheckStatus(env, napi_get_prototype(env, arg, &proto));
      CheckStatus(env, napi_strict_equals(env, proto, null_value, &plain));
      if (!plain) {
        napi_value proto_proto;
        CheckStatus(env, napi_get_prototype(env, proto, &proto_proto));
        CheckStatus(env, napi_strict_equals(env, proto_proto, null_value, &plain));
      }
    }
    if (plain) {
      if (named_seen) Fail(env, "You cannot specify named parameters in two different objects", false);
      EnsureMap(env);
      count += BindObject(env, arg);
      named_seen = true;
      continue;
    }
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) throw JsPending{};
    EnsureMap(env);
    if (map_.length != 0) Fail(env, "Named parameters can only be passed within plain objects", false);
    BindAnonymous(env, arg, type);
    count++;
  }
  if (count == parameter_count) return;
  if (count > parameter_count) Fail(env, kTooMany, true);
  if (named_seen) Fail(env, kTooFew, true);
  EnsureMap(env);
  if (map_.length != 0) Fail(env, "Missing named parameters", false);
  Fail(env, kTooFew, true);
}
