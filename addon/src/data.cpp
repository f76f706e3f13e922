#include "data.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Rows up to this many columns keep their values on the stack; wider rows take one heap array.
constexpr int kStackValues = 16;

// The values of one row, converted in column order.
class RowValues {
 public:
  RowValues(napi_env env, sqlite3_stmt* handle, int count, bool safe_ints) : count_(count) {
    if (count > kStackValues) heap_ = std::make_unique<napi_value[]>(static_cast<size_t>(count));
    napi_value* values = data();
    for (int i = 0; i < count; i++) values[i] = Data::GetValueJS(env, handle, i, safe_ints);
  }
  napi_value* data() { return heap_ ? heap_.get() : stack_; }
  size_t size() const { return static_cast<size_t>(count_); }

 private:
  int count_;
  napi_value stack_[kStackValues];
  std::unique_ptr<napi_value[]> heap_;
};

napi_value Undefined(napi_env env) {
  napi_value undefined;
  CheckStatus(env, napi_get_undefined(env, &undefined));
  return undefined;
}

napi_value Call(napi_env env, napi_value function, size_t argc, const napi_value* argv) {
  napi_value result;
  CheckStatus(env, napi_call_function(env, Undefined(env), function, argc, argv, &result));
  return result;
}

// True when every byte is below 0x80. Such text is the same in Latin-1 and UTF-8, and V8 copies
// Latin-1 without decoding it.
bool IsAscii(const unsigned char* text, size_t bytes) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    seen |= word;
  }
  for (; i < bytes; i++) seen |= text[i];
  return (seen & 0x8080808080808080ull) == 0;
}

napi_value NewText(napi_env env, const unsigned char* text, int bytes) {
  napi_value value;
  // SQLite gives a null pointer for an empty text it never materialised.
  if (text == nullptr || bytes <= 0) {
    CheckStatus(env, napi_create_string_latin1(env, "", 0, &value));
    return value;
  }
  const size_t length = static_cast<size_t>(bytes);
  const char* chars = reinterpret_cast<const char*>(text);
  if (IsAscii(text, length)) {
    CheckStatus(env, napi_create_string_latin1(env, chars, length, &value));
  } else {
    CheckStatus(env, napi_create_string_utf8(env, chars, length, &value));
  }
  return value;
}

napi_value NewBlob(napi_env env, const void* blob, int bytes) {
  napi_value value;
  if (blob != nullptr && bytes > 0 && static_cast<size_t>(bytes) <= BlobMaker::kStagedBytes) {
    // The environment's instance data is its BlobMaker (module.cpp).
    void* data = nullptr;
    if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
      BlobMaker& maker = *static_cast<BlobMaker*>(data);
      if (maker.ready()) return maker.Make(env, blob, static_cast<size_t>(bytes));
    }
  }
  if (blob == nullptr || bytes <= 0) {
    CheckStatus(env, napi_create_buffer(env, 0, nullptr, &value));
  } else {
    CheckStatus(env, napi_create_buffer_copy(env, static_cast<size_t>(bytes), blob, nullptr, &value));
  }
  return value;
}

napi_value NewInteger(napi_env env, sqlite3_int64 integer, bool safe_ints) {
  napi_value value;
  if (safe_ints) {
    CheckStatus(env, napi_create_bigint_int64(env, integer, &value));
  } else if (integer >= INT32_MIN && integer <= INT32_MAX) {
    // V8 keeps these as small integers: no heap number, no test of the double for integrality.
    CheckStatus(env, napi_create_int32(env, static_cast<int32_t>(integer), &value));
  } else {
    CheckStatus(env, napi_create_double(env, static_cast<double>(integer), &value));
  }
  return value;
}

napi_value NewDouble(napi_env env, double number) {
  napi_value value;
  CheckStatus(env, napi_create_double(env, number, &value));
  return value;
}

napi_value Null(napi_env env) {
  napi_value value;
  CheckStatus(env, napi_get_null(env, &value));
  return value;
}


}  // namespace

void BlobMaker::Init(napi_env env, Helpers& helpers) {
  napi_value factory = helpers.Find(env, Helper::kBlobMaker), area, view, empty, proto, global, args[2], make;
  void* bytes = nullptr;
  if (factory == nullptr || napi_create_arraybuffer(env, kStagedBytes, &bytes, &area) != napi_ok ||
      napi_create_typedarray(env, napi_uint8_array, kStagedBytes, area, 0, &view) != napi_ok ||
      napi_create_buffer(env, 0, nullptr, &empty) != napi_ok || napi_get_prototype(env, empty, &proto) != napi_ok ||
      napi_get_global(env, &global) != napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &make);
    return;
  }
  args[0] = view;
  args[1] = proto;
  if (napi_call_function(env, global, factory, 2, args, &make) != napi_ok) {
    napi_get_and_clear_last_exception(env, &make);
    return;
  }
  make_ = Napi::Persistent(Napi::Function(env, make));
  area_ = Napi::Persistent(Napi::Value(env, area));
  staging_ = static_cast<unsigned char*>(bytes);
  // One trial: the maker is used only if what it makes is a Buffer with the staged bytes.
  staging_[0] = 0x5a;
  napi_value trial = Make(env, staging_, 1);
  bool is_buffer = false;
  void* data = nullptr;
  size_t length = 0;
  if (trial == nullptr || napi_is_buffer(env, trial, &is_buffer) != napi_ok || !is_buffer ||
      napi_get_buffer_info(env, trial, &data, &length) != napi_ok || length != 1 ||
      *static_cast<unsigned char*>(data) != 0x5a) {
    Reset();
  }
}

napi_value BlobMaker::Make(napi_env env, const void* bytes, size_t length) {
  if (bytes != staging_) std::memcpy(staging_, bytes, length);
  napi_value size, blob;
  CheckStatus(env, napi_create_uint32(env, static_cast<uint32_t>(length), &size));
  CheckStatus(env, napi_call_function(env, Undefined(env), make_.Value(), 1, &size, &blob));
  return blob;
}

void BlobMaker::Reset() {
  staging_ = nullptr;
  make_.Reset();
  area_.Reset();
}

RowBuilder::RowBuilder(Napi::Function make_row_factory_fn, Napi::Function make_array_fn) {
  if (!make_row_factory_fn.IsEmpty()) make_row_factory = Napi::Persistent(make_row_factory_fn);
  if (!make_array_fn.IsEmpty()) make_array = Napi::Persistent(make_array_fn);
}

napi_value RowBuilder::MakeFactory(napi_env env, sqlite3_stmt* handle, int reprepares) {
  if (make_row_factory.IsEmpty()) {
    throw Napi::Error::New(env, "The row-factory maker is missing; call initialize() first");
  }
  int count = sqlite3_column_count(handle);
  column_count = count;
  std::unique_ptr<napi_value[]> names = std::make_unique<napi_value[]>(static_cast<size_t>(count) + 1);
  for (int i = 0; i < count; i++) {
    const char* name = sqlite3_column_name(handle, i);
    if (name == nullptr) throw Napi::Error::New(env, "Out of memory");
    CheckStatus(env, napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &names[i]));
  }
  row_factory.Reset();
  napi_value factory = Call(env, make_row_factory.Value(), static_cast<size_t>(count), names.get());
  napi_valuetype type;
  CheckStatus(env, napi_typeof(env, factory, &type));
  if (type != napi_function) throw Napi::TypeError::New(env, "The row-factory maker did not return a function");
  row_factory = Napi::Persistent(Napi::Function(env, factory));
  // Only a factory that was really made marks this preparation as served, so a maker that threw
  // is asked again at the next row instead of leaving the statement without rows.
  reprepare_count = reprepares;
  return factory;
}

napi_value RowBuilder::GetRowJS(napi_env env, sqlite3_stmt* handle, bool safe_ints, napi_value* factory) {
  int reprepares = sqlite3_stmt_status(handle, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (reprepares != reprepare_count) {
    // The row is read before the maker runs: in an iterator's next() the connection is free
    // meanwhile, and the maker may end the iteration and close the connection, which resets or
    // finalizes `handle`. MakeFactory itself reads the names before it calls out.
    RowValues values(env, handle, sqlite3_column_count(handle), safe_ints);
    *factory = MakeFactory(env, handle, reprepares);
    return Call(env, *factory, values.size(), values.data());
  }
  if (*factory == nullptr) *factory = row_factory.Value();
  RowValues values(env, handle, column_count, safe_ints);
  return Call(env, *factory, values.size(), values.data());
}

napi_value RowBuilder::GetRawRowJS(napi_env env, sqlite3_stmt* handle, bool safe_ints, napi_value* maker) {
  if (*maker == nullptr) {
    if (make_array.IsEmpty()) throw Napi::Error::New(env, "The array maker is missing; call initialize() first");
    *maker = make_array.Value();
  }
  column_count = sqlite3_column_count(handle);
  RowValues values(env, handle, column_count, safe_ints);
  return Call(env, *maker, values.size(), values.data());
}

namespace Data {

napi_value GetValueJS(napi_env env, sqlite3_stmt* handle, int column, bool safe_ints) {
  // One column lookup, then direct reads of the value: the sqlite3_column_* accessors would each
  // repeat the lookup and the allocation-failure check. (The connection runs without a mutex of
  // its own, so the column's value needs no protection on this thread.)
  return GetValueJS(env, sqlite3_column_value(handle, column), safe_ints);
}

napi_value GetValueJS(napi_env env, sqlite3_value* value, bool safe_ints, size_t* held) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return NewInteger(env, sqlite3_value_int64(value), safe_ints);
    case SQLITE_FLOAT:
      return NewDouble(env, sqlite3_value_double(value));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_value_text(value);
      const int bytes = sqlite3_value_bytes(value);
      if (held != nullptr && bytes > 0) *held += static_cast<size_t>(bytes);
      return NewText(env, text, bytes);
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_value_blob(value);
      const int bytes = sqlite3_value_bytes(value);
      if (held != nullptr && bytes > 0) *held += static_cast<size_t>(bytes);
      return NewBlob(env, blob, bytes);
    }
    default:
      return Null(env);
  }
}

napi_value GetExpandedRowJS(napi_env env, sqlite3_stmt* handle, bool safe_ints) {
  // The whole row is read before the first property is made, so nothing done to the row can
  // reach `handle`. Table and column names are defined as own data properties, never assigned:
  // an assignment to "__proto__" would change the object's prototype and lose the value, and an
  // assignment can run a setter inherited from Object.prototype.
  const int count = sqlite3_column_count(handle);
  napi_value stack[3 * kStackValues];
  std::unique_ptr<napi_value[]> heap;
  if (count > kStackValues) heap = std::make_unique<napi_value[]>(3 * static_cast<size_t>(count));
  napi_value* cells = heap ? heap.get() : stack;  // per column: table key, name, value
  for (int i = 0; i < count; i++) {
    const char* table = sqlite3_column_table_name(handle, i);
    const char* name = sqlite3_column_name(handle, i);
    if (name == nullptr) throw Napi::Error::New(env, "Out of memory");
    CheckStatus(env, napi_create_string_utf8(env, table ? table : "$", NAPI_AUTO_LENGTH, &cells[3 * i]));
    CheckStatus(env, napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &cells[3 * i + 1]));
    cells[3 * i + 2] = GetValueJS(env, handle, i, safe_ints);
  }
  napi_value row;
  CheckStatus(env, napi_create_object(env, &row));
  for (int i = 0; i < count; i++) {
    napi_value key = cells[3 * i], inner;
    bool present = false;
    CheckStatus(env, napi_has_own_property(env, row, key, &present));
    if (present) {
      CheckStatus(env, napi_get_property(env, row, key, &inner));
    } else {
      CheckStatus(env, napi_create_object(env, &inner));
      DefineOwn(env, row, key, inner);
    }
    DefineOwn(env, inner, cells[3 * i + 1], cells[3 * i + 2]);
  }
  return row;
}

void DefineOwn(napi_env env, napi_value object, napi_value key, napi_value value) {
  napi_property_descriptor property{};
  property.name = key;
  property.value = value;
  property.attributes = napi_default_jsproperty;
  CheckStatus(env, napi_define_properties(env, object, 1, &property));
}

namespace {

void DefineAll(napi_env env, napi_value object, const napi_value* keys, const napi_value* values, size_t count) {
  if (count == 0) return;
  std::vector<napi_property_descriptor> properties(count);
  for (size_t i = 0; i < count; i++) {
    properties[i].name = keys[i];
    properties[i].value = values[i];
    properties[i].attributes = napi_default_jsproperty;
  }
  CheckStatus(env, napi_define_properties(env, object, count, properties.data()));
}

}  // namespace

napi_value NewOwnObject(napi_env env, const napi_value* keys, const napi_value* values, size_t count) {
  napi_value object;
  CheckStatus(env, napi_create_object(env, &object));
  DefineAll(env, object, keys, values, count);
  return object;
}

napi_value NewOwnArray(napi_env env, const napi_value* elements, size_t count) {
  napi_value array;
  CheckStatus(env, napi_create_array_with_length(env, count, &array));
  // Node-API defines properties by name only: an index is given as its string.
  std::vector<napi_value> indexes(count);
  for (size_t i = 0; i < count; i++) {
    const std::string index = std::to_string(i);
    CheckStatus(env, napi_create_string_utf8(env, index.data(), index.size(), &indexes[i]));
  }
  DefineAll(env, array, indexes.data(), elements, count);
  return array;
}

napi_value GetRowJS(napi_env env, RowBuilder& builder, sqlite3_stmt* handle, bool safe_ints, char mode,
                    napi_value* cached) {
  switch (mode) {
    case kRowPluck: return GetValueJS(env, handle, 0, safe_ints);
    case kRowExpand: return GetExpandedRowJS(env, handle, safe_ints);
    case kRowRaw: return builder.GetRawRowJS(env, handle, safe_ints, cached);
    default: return builder.GetRowJS(env, handle, safe_ints, cached);
  }
}

size_t HeldBy(napi_env env, napi_value value) {
  if (value == nullptr) return 0;
  napi_valuetype type;
  CheckStatus(env, napi_typeof(env, value, &type));
  switch (type) {
    case napi_undefined:
    case napi_null:
    case napi_boolean:
    case napi_number:
      return 0;
    case napi_bigint: {
      size_t words = 0;
      CheckStatus(env, napi_get_value_bigint_words(env, value, nullptr, &words, nullptr));
      return words * sizeof(uint64_t);
    }
    default:
      return kUnbounded;
  }
}

size_t ResultValueFromJS(napi_env env, sqlite3_context* context, napi_value value, DataConverter* converter) {
  if (value == nullptr) {
    sqlite3_result_null(context);
    return 0;
  }
  // A number is recognised and read by one call; anything else is typed next.
  double number;
  if (napi_get_value_double(env, value, &number) == napi_ok) {
    sqlite3_result_double(context, number);
    return 0;
  }
  napi_valuetype type;
  CheckStatus(env, napi_typeof(env, value, &type));
  switch (type) {
    case napi_bigint: {
      int64_t integer;
      bool lossless;
      CheckStatus(env, napi_get_value_bigint_int64(env, value, &integer, &lossless));
      if (lossless) {
        sqlite3_result_int64(context, integer);
        return sizeof(uint64_t);
      }
      throw Napi::RangeError::New(env, converter->GetDataErrorPrefix() + " a bigint that was too big");
    }
    case napi_string: {
      size_t length;
      CheckStatus(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
      // Handed to SQLite with sqlite3_free as destructor: the text is copied once, out of V8.
      char* text = static_cast<char*>(sqlite3_malloc64(length + 1));
      if (text == nullptr) {
        sqlite3_result_error_nomem(context);
        return kUnbounded;
      }
      napi_status status = napi_get_value_string_utf8(env, value, text, length + 1, &length);
      if (status != napi_ok) sqlite3_free(text);
      CheckStatus(env, status);
      sqlite3_result_text64(context, text, length, sqlite3_free, SQLITE_UTF8);
      return kUnbounded;
    }
    case napi_object: {
      // One call both recognises a Buffer or other view and reads it.
      void* data = nullptr;
      size_t bytes = 0;
      if (napi_get_buffer_info(env, value, &data, &bytes) == napi_ok) {
        if (data == nullptr || bytes == 0) {
          sqlite3_result_zeroblob(context, 0);
        } else {
          sqlite3_result_blob64(context, data, bytes, SQLITE_TRANSIENT);
        }
        return kUnbounded;
      }
      break;
    }
    case napi_null:
    case napi_undefined:
      sqlite3_result_null(context);
      return 0;
    default:
      break;
  }
  throw Napi::TypeError::New(env, converter->GetDataErrorPrefix() + " an invalid value");
}

}  // namespace Data
