/*
 * Implements the argument checks declared in arguments.h. Meets decides one position against one
 * Expect, and ThrowArgumentError turns a failure into a TypeError whose text is built from the
 * position's ordinal. The CheckArguments template walks a list using these two. ToggleArgument and
 * CText build on them for the toggle and C-text forms.
 */
#include "arguments.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr const char* kOrdinals[] = {"first", "second", "third", "fourth", "fifth",
                                     "sixth", "seventh", "eighth", "ninth", "tenth"};

// "first" for index 0.
std::string Ordinal(size_t index) {
  static_assert(std::size(kOrdinals) == 10, "the longest argument list is the constructor's ten");
  // Index 2 gives "third"; an index of 10 or more is spelled with digits, so index 10 gives
  // "11th".
  return index < std::size(kOrdinals) ? kOrdinals[index] : std::to_string(index + 1) + "th";
}

}  // namespace

bool IsInt32(Napi::Value value) {
  if (value.IsEmpty() || !value.IsNumber()) return false;
  const double x = value.As<Napi::Number>().DoubleValue();
  constexpr double kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  // 2147483648 fails here, while -2147483648 passes, because both bounds are inclusive.
  if (!(x >= kMin && x <= kMax)) return false;  // NaN fails here too
  // 1.5 truncates to 1, which differs, so a fraction fails.
  if (std::trunc(x) != x) return false;
  // -0 passes the range and integer tests, so it is refused here; +0 is accepted.
  return !(x == 0 && std::signbit(x));
}

bool Meets(const Napi::CallbackInfo& info, size_t index, Expect expect) {
  // An explicitly passed undefined counts as present, so it meets kPresent but fails
  // kOptionalString and kOptionalBoolean.
  const bool present = index < info.Length();
  switch (expect) {
    case Expect::kPresent: return present;
    case Expect::kString: return present && info[index].IsString();
    case Expect::kBoolean: return present && info[index].IsBoolean();
    case Expect::kFunction: return present && info[index].IsFunction();
    case Expect::kObject: return present && info[index].IsObject();
    case Expect::kInt32: return present && IsInt32(info[index]);
    case Expect::kOptionalString: return !present || info[index].IsString();
    case Expect::kOptionalBoolean: return !present || info[index].IsBoolean();
  }
  return false;
}

void ThrowArgumentError(const Napi::CallbackInfo& info, size_t index, Expect expect) {
  const std::string nth = Ordinal(index);
  const char* what = "";
  switch (expect) {
    // kPresent has its own message form ("Expected a second argument") and throws at once.
    case Expect::kPresent: throw Napi::TypeError::New(info.Env(), "Expected a " + nth + " argument");
    case Expect::kString:
    case Expect::kOptionalString: what = "a string"; break;
    case Expect::kBoolean:
    case Expect::kOptionalBoolean: what = "a boolean"; break;
    case Expect::kFunction: what = "a function"; break;
    case Expect::kObject: what = "an object"; break;
    case Expect::kInt32: what = "a 32-bit signed integer"; break;
  }
  throw Napi::TypeError::New(info.Env(), "Expected " + nth + " argument to be " + what);
}

bool ToggleArgument(const Napi::CallbackInfo& info) {
  static constexpr Expect kExpected[] = {Expect::kOptionalBoolean};
  CheckArguments(info, kExpected);
  // After the check, a present argument is a boolean, so only an explicit false gives false.
  return info.Length() == 0 || info[0].As<Napi::Boolean>().Value();
}

std::string CText(const Napi::CallbackInfo& info, size_t index) {
  std::string text = info[index].As<Napi::String>().Utf8Value();
  // Utf8Value keeps embedded NULs in the std::string, so find sees every NUL that C text would
  // stop at.
  if (text.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(info.Env(),
                               "Expected " + Ordinal(index) + " argument to be a string without NUL characters");
  }
  return text;
}
