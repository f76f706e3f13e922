// The addon's error protocol: how native code raises a failure, unwinds while a JavaScript
// exception is pending, and the boundaries where that ends. The bottom layer: it knows nothing of
// the addon's classes.
//
// Error protocol. A failure is raised by unwinding, in every layer; only the boundaries turn it
// into a pending JavaScript exception, and only they may leave one behind a normal return.
// - Raising. An error of our own is `throw Napi::TypeError::New(env, message)` (RangeError and
//   Error likewise; node-addon-api's Napi::Error holds the value to be thrown). A JavaScript
//   exception that is already pending (JavaScript we called threw: a getter, a Proxy trap, a
//   setter, the logger, a host function; or a Node-API call failed, the environment refusing to
//   run JavaScript at all included) unwinds as the C++ exception JsPending: CheckStatus for a
//   Node-API status, ThrowJsPending, or `throw JsPending{}` where the exception is known to be
//   pending. A SQLite failure is raised only through Database::ThrowSqliteError and
//   ThrowDatabaseError, which run the host's error class and unwind as JsPending.
// - JavaScript-facing methods (JS_*, accessors, constructor bodies, `initialize`) raise as above
//   and otherwise return their result; none returns a placeholder after raising. Their state
//   checks come first, in the documented order, with the texts of Refusal (database.h).
// - Internal helpers raise the same way and are [[noreturn]] where raising is all they do. None
//   answers a failure with a bool or a status while an exception is pending; a helper that asks
//   something (CallJS: "no value") answers with a value.
// - SQLite callbacks (x*) cannot unwind through SQLite's C frames. Their body is a helper run
//   inside SqliteCallbackBoundary, which ends the unwinding with the exception pending, fails the
//   SQLite call and sets the connection's js_error_pending; the method that ran SQLite then lets
//   that exception through unchanged (ThrowDatabaseError).
// - Boundaries: TypeSafeCallback (every method and accessor), NativeBoundary (every constructor
//   body: a failed construction leaves an inert object that nothing reaches, with the exception
//   pending) and SqliteCallbackBoundary. They catch JsPending and Napi::Error and nothing escapes
//   them; a Napi::Error is thrown with ThrowCaught, which keeps an exception already pending and
//   ignores a refused throw.
// - A JavaScript exception, once raised, stays pending in the environment until the outermost
//   native frame returns to JavaScript. Native code never takes a pending exception out to throw
//   it again: while the environment is being terminated (a `vm` timeout, worker.terminate(),
//   process.exit() in a worker) napi_throw fails, and a throw from inside a catch block would end
//   the whole process instead of the one environment.
// - State changed for the duration of a call (busy, iterator counts, bindings) is restored by
//   scope guards or catch blocks that rethrow, so it is right on every way out.
//
// Threads: the JavaScript thread of the environment `env` belongs to.
#pragma once

#include <napi.h>

#include <new>

// The C++ side of a pending JavaScript exception (see the error protocol above). Carries nothing:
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

// For the boundaries, which cannot unwind: each leaves exactly one pending JavaScript exception
// (unless the environment refuses it). Methods and helpers raise instead (see the protocol).
void ThrowError(Napi::Env env, const char* message);
void ThrowTypeError(Napi::Env env, const char* message);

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
