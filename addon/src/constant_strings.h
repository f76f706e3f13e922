// The addon's constant strings, made once per environment: the property keys its methods read
// and write (internalized, so that no key is created per call or per row), and the code names of
// SQLite's result codes.
//
// Threads: the JavaScript thread of the environment. Owned by the environment's Addon; released
// with it.
#pragma once

#include <napi.h>

#include <cstdint>
#include <unordered_map>

// Each property key once: its name in code and the text of the key.
#define VELTRA_PROPERTY_KEYS(KEY)                                                                \
  KEY(kDatabase, "database") KEY(kReader, "reader") KEY(kSource, "source") KEY(kMemory, "memory") \
  KEY(kReadonly, "readonly") KEY(kName, "name") KEY(kNext, "next") KEY(kDone, "done")             \
  KEY(kValue, "value") KEY(kStatement, "statement") KEY(kColumn, "column") KEY(kTable, "table")   \
  KEY(kType, "type") KEY(kTotalPages, "totalPages") KEY(kRemainingPages, "remainingPages")

class ConstantStrings {
 public:
#define VELTRA_KEY_ENUM(key, text) key,
  enum Key : uint8_t { VELTRA_PROPERTY_KEYS(VELTRA_KEY_ENUM) kKeyCount };
#undef VELTRA_KEY_ENUM

  // Makes every key and code name; one that cannot be made stays empty.
  void Init(Napi::Env env);
  // The key's string (empty when it could not be made).
  napi_value operator[](Key key) const { return keys_[key].Value(); }
  // The name of result code `code` ("SQLITE_CONSTRAINT_UNIQUE" for 2067), or null when it has
  // none; Database::ThrowSqliteError names those.
  napi_value CodeName(int code) const;

 private:
  // Enters `code` -> `name`; a code already present keeps its first name.
  void SetCode(Napi::Env env, int code, const char* name);

  Napi::Reference<Napi::String> keys_[kKeyCount];
  std::unordered_map<int, Napi::Reference<Napi::String>> codes_;
};
