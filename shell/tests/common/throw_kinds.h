// Every kind of exception that code handed to the platform may throw, and the one report each
// must cause at the boundary (platform::run_reporting), with a recorder of the platform's panic
// reports: the boundary tests of the headless and the gtk backend throw them through each place.
#pragma once

#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/panic_sink.h"

namespace korvane_test {

// What a body throws, and the report it must cause. A panic is reported by the shell before it
// unwinds (its own report, then PanicUnwind), as `korvane_lib::panic` does.
inline constexpr struct {
  const char* kind;
  const char* report;
} kThrowKinds[] = {
    {"std::exception", "boom"}, {"std::string", "boom"}, {"const char*", "boom"},
    {"other payload", "unknown exception"}, {"panic", "the panic's own report"},
};

[[noreturn]] inline void throw_kind(std::string_view kind) {
  struct NotText {};
  if (kind == "std::exception") throw std::runtime_error("boom");
  if (kind == "std::string") throw std::string("boom");
  if (kind == "const char*") throw "boom";
  if (kind == "other payload") throw NotText{};
  platform::report_panic("the panic's own report");
  throw platform::PanicUnwind{};
}

// Every report that reaches the platform's panic reporter, in order, from any thread.
class ReportRecorder {
 public:
  // Makes `record` the platform's panic reporter, and the platform's own exception report the route.
  static void install() {
    platform::set_panic_reporter(&record);
    platform::set_exception_reporter(nullptr);
  }
  static std::vector<std::string> take() {
    std::lock_guard lock(state().mutex);
    return std::exchange(state().messages, {});
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  static State& state() {
    static State* s = new State;  // reporters may run on threads that outlive the test
    return *s;
  }
  static void record(const std::string& message, const std::source_location& /*where*/) {
    std::lock_guard lock(state().mutex);
    state().messages.push_back(message);
  }
};

}  // namespace korvane_test
