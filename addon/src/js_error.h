// The C++ side of the addon's error protocol (described at the top of addon.h): how native code
// unwinds while a JavaScript exception is pending, and the boundaries where that ends.
//
// Threads: the JavaScript thread of the environment `env` belongs to.
#pragma once

#include <napi.h>

#include <new>

// The C++ side of a pending JavaScript exception (see the error protocol in addon.h). Carries nothing:
// the exception itself stays in the environment.
struct JsPending {};

// Makes sure a JavaScript exception is pending: when none is, throws an Error with `fallback`, or
// with the message of the last failed Node-API call. A throw the environment refuses (it is being
// terminated) is ignored. Read the last error before any other Node-API call.
void EnsurePending(napi_env env, const char* fallback = nullptr) noexcept;
// EnsurePending, then unwinds as JsPending.
[[noreturn]] void ThrowJsPending(napi_env env, const char* fallback = nullptr);
// Unwinds as JsPending for a failed Node-API status, with the exception that made it fail left
// pending (or an Error with the runtime's message); nothing for napi_ok.
inline void CheckStatus(napi_env env, napi_status status) {
  if (status != napi_ok) ThrowJsPending(env);
}
// Throws the value of a caught Napi::Error unless an exception is already pending; a throw the
// environment refuses is ignored. Never throws in C++.
void ThrowCaught(napi_env env, const Napi::Error& error) noexcept;

// Runs `body` as a native boundary: JsPending and Napi::Error end there with the exception
// pending (see the error protocol). Used for method and constructor bodies, which node-addon-api
// would otherwise rethrow from inside its own catch block.
template <class Body>
void NativeBoundary(napi_env env, Body&& body) noexcept {
  try {
    body();
  } catch (const JsPending&) {
  } catch (const Napi::Error& e) {
    ThrowCaught(env, e);
  } catch (const std::bad_alloc&) {
    EnsurePending(env, "Out of memory");
  }
}
