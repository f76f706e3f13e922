// The small JavaScript functions the addon compiles for itself, once per environment: the
// result object of Statement.run, an aggregate's fast step and its groups' boxes, the maker of
// small BLOB Buffers and the warmer of the classes' prototypes. Each is compiled at its first use
// in one way, and fails in one way.
//
// Threads: the JavaScript thread of the environment. Owned by the environment's Addon.
#pragma once

#include <napi.h>

#include <cstdint>

enum class Helper : uint8_t { kRunResult, kFastStep, kGroupBox, kBlobMaker, kPrototypeWarmer, kCount };

class Helpers {
 public:
  // The helper's function, compiled at its first use. Unwinds as JsPending, with the exception
  // that stopped the compilation pending, when it cannot be compiled (the environment refusing to
  // run scripts); a later use tries again.
  napi_value Get(napi_env env, Helper helper);
  // For the helpers that only make something faster: the function, or null with no exception
  // left pending when it cannot be compiled (the caller then does without).
  napi_value Find(napi_env env, Helper helper) noexcept;

 private:
  Napi::FunctionReference functions_[static_cast<int>(Helper::kCount)];
};
