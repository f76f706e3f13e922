// How the shell and its platform layer return an expected failure: a Result holds a value or
// an Error with its text; a violated invariant is a panic instead (panic_sink.h).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// The failure side of a Result: one text that names the operation, the object and the cause
// ("open /x/shell.log: Permission denied"). Callers embed it in their own messages unchanged.
struct Error {
  std::string text;
};

// Thrown only when a caller reads the value of a failed Result (or the error of a good one):
// that is a programming fault, so it escapes as a panic rather than being a value.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A value of T or an Error. Plain value type, no thread rules of its own.
// Deliberately no operator bool: `if (result)` reads too much like "if the value is truthy".
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }

  T& value() & { check_value(); return std::get<0>(v_); }
  const T& value() const& { check_value(); return std::get<0>(v_); }
  T&& value() && { check_value(); return std::get<0>(std::move(v_)); }

  const Error& error() const {
    if (ok()) throw BadResultAccess("Result::error() on a value");
    return std::get<1>(v_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!ok()) throw BadResultAccess("Result::value() on error: " + std::get<1>(v_).text);
  }
  std::variant<T, Error> v_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !failed_; }
  const Error& error() const {
    if (!failed_) throw BadResultAccess("Result::error() on success");
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace platform
