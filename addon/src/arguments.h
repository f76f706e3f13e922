// The reader of a method's positional arguments: each method lists what it expects of each
// argument, in order, and one check walks the list, so every refusal has the same form
// ("Expected third argument to be a boolean", "Expected a seventh argument").
//
// Threads: the JavaScript thread of the call's environment.
#pragma once

#include <napi.h>

#include <cstddef>
#include <string>

// What one positional argument must be.
enum class Expect : unsigned char {
  kPresent,          // passed at all, undefined included: "Expected a <nth> argument"
  kString,           // "Expected <nth> argument to be a string"
  kBoolean,          // "... to be a boolean"
  kFunction,         // "... to be a function"
  kObject,           // an object or a function: "... to be an object"
  kInt32,            // IsInt32: "... to be a 32-bit signed integer"
  kOptionalString,   // absent, or a string (the string's message)
  kOptionalBoolean,  // absent, or a boolean (the boolean's message)
};

// True for a number that is an integer in [-2^31, 2^31 - 1] and not -0.
bool IsInt32(Napi::Value value);

// Throws TypeError for the argument at `index` of `info` that fails `expect`.
[[noreturn]] void ThrowArgumentError(const Napi::CallbackInfo& info, size_t index, Expect expect);
bool Meets(const Napi::CallbackInfo& info, size_t index, Expect expect);

// Checks the arguments of `info` against `expected`, one entry per position, in order; the
// first that fails throws TypeError with its message. Arguments past the list are not looked at.
template <size_t N>
void CheckArguments(const Napi::CallbackInfo& info, const Expect (&expected)[N]) {
  for (size_t i = 0; i < N; i++) {
    if (!Meets(info, i, expected[i])) ThrowArgumentError(info, i, expected[i]);
  }
}

// The string argument at `index` of `info`, which CheckArguments has found to be a string, as
// UTF-8 for a path or name that SQLite or dlopen reads as C text: one with a NUL character, where
// the C text would silently end, throws TypeError "Expected <nth> argument to be a string without
// NUL characters".
std::string CText(const Napi::CallbackInfo& info, size_t index);

// The toggle argument of the methods that switch a mode on or off (pluck, expand, raw,
// safeIntegers, defaultSafeIntegers, unsafeMode): absent means true. Throws TypeError when it is
// not a boolean.
bool ToggleArgument(const Napi::CallbackInfo& info);
