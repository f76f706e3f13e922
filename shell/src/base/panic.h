// Panics: unrecoverable internal failures. A panic is
//   - a violated invariant, checked with KORVANE_ASSERT / raised with `panic`, which
//     capture the caller's source location;
//   - an exception that escapes code handed to the platform (a thread's or task's body, a
//     completion, a callback): the one boundary, platform::run_reporting, reports it through
//     the route `route_platform_panics` sets and lets only that thread, task or call end;
//   - std::terminate, reported by the handler `install_panic_hook` sets, then abort().
// Each is reported exactly once, through the installed hook (`panic_hook` after
// `install_panic_hook`), or before that through a default report on standard error.
//
// Thread rules: everything here may be used from any thread. The hook is installed once, on
// the main thread during the setup step, and stays for the life of the process.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>

#include "platform/panic_sink.h"

namespace korvane_lib {

// The description of one panic: where it happened and, when the payload is text, the text.
struct PanicInfo {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::optional<std::string> message;
};

// "panicked at <file>:<line>:<column>" and, with a message, ":\n<message>".
[[nodiscard]] std::string panic_description(const PanicInfo& info);

// The shell's hook: log_line("[korvane] PANİK: " + description). Nothing else: it neither
// exits nor aborts.
void panic_hook(const PanicInfo& info);

// Sends what the platform layer reports (the panics it raises, the exceptions it catches at its
// boundary) through report_panic and report_current_exception below. Idempotent.
void route_platform_panics();

// Makes `panic_hook` the process's panic report (the default report is no longer written),
// routes the platform's reports to it (route_platform_panics) and installs the terminate
// handler. Idempotent.
void install_panic_hook();

// Sends `info` to the installed hook, or to the default report on standard error.
void report_panic(const PanicInfo& info) noexcept;

// Reports a panic with `message` at `where`, then unwinds the current thread or task by throwing
// platform::PanicUnwind: the boundary and the terminate handler know it was already reported.
// Never catch it elsewhere.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Reports the exception being handled (call only inside a catch block) as a panic at
// `where`. The payload text is what() for std::exception, the text of a thrown std::string
// or const char*, and nothing for other kinds. platform::PanicUnwind is not reported again.
void report_current_exception(const std::source_location& where) noexcept;

}  // namespace korvane_lib

// Panics with "assertion failed: <condition>" when `cond` is false.
#define KORVANE_ASSERT(cond) \
  ((cond) ? void(0) : ::korvane_lib::panic("assertion failed: " #cond))
// Same, with a message of its own.
#define KORVANE_ASSERT_MSG(cond, msg) ((cond) ? void(0) : ::korvane_lib::panic(msg))
