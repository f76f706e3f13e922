/*
 * Implements the error protocol's throwing helpers. EnsurePending leaves at most one pending
 * exception, ThrowJsPending adds the JsPending unwind, and ThrowCaught throws a caught
 * Napi::Error's value. ThrowError and ThrowTypeError build and throw an error without unwinding.
 */
#include "js_error.h"

#include <string>

void EnsurePending(napi_env env, const char* fallback) noexcept {
  const char* message = fallback;
  const napi_extended_error_info* last = nullptr;
  // An explicit fallback wins. Only without one is the last Node-API error's text used, read
  // before any other Node-API call can replace it.
  if (message == nullptr && napi_get_last_error_info(env, &last) == napi_ok && last != nullptr) {
    message = last->error_message;
  }
  // Copied: the next Node-API call may overwrite the last error's text.
  std::string text = message != nullptr ? message : "Error in native callback";
  bool pending = false;
  // An exception already pending, or a failed check, means nothing new is thrown.
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  ThrowError(Napi::Env(env), text.c_str());
}

void ThrowJsPending(napi_env env, const char* fallback) {
  EnsurePending(env, fallback);
  throw JsPending{};
}

void ThrowCaught(napi_env env, const Napi::Error& error) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  napi_value value = nullptr;
  // Reading the error's value may itself throw; that case falls back to EnsurePending's generic
  // Error.
  try {
    value = error.Value();
  } catch (...) {
    value = nullptr;
  }
  if (value == nullptr) {
    EnsurePending(env);
    return;
  }
  napi_throw(env, value);  // refused only while the environment is being terminated
}

namespace {

using CreateError = napi_status (*)(napi_env, napi_value, napi_value, napi_value*);

void ThrowNew(Napi::Env env, CreateError create, const char* message) {
  napi_value text, error;
  // When creating the text or the error fails, nothing is thrown here.
  if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) == napi_ok &&
      create(env, nullptr, text, &error) == napi_ok) {
    napi_throw(env, error);
  }
}

}  // namespace

void ThrowError(Napi::Env env, const char* message) { ThrowNew(env, &napi_create_error, message); }

void ThrowTypeError(Napi::Env env, const char* message) { ThrowNew(env, &napi_create_type_error, message); }
