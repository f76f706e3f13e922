#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace platform {

// Where the platform layer sends a panic it catches (an exception escaping a task, a GLib
// callback or the setup step). The shell installs its panic hook here; until then the report
// goes to standard error as "panicked at file:line:column:\n<message>".
// The reporter must be callable from any thread and must not throw.
using PanicReporter = void (*)(const std::string& message, const std::source_location& where);

// Where an exception that escaped a task, a GLib callback or the setup step goes. The shell
// installs its own, which knows panics that were already reported while they unwound. Until then
// (and with nullptr) the exception is reported with report_panic and its what() text.
using ExceptionReporter = void (*)(std::exception_ptr error, const std::source_location& where);

// Thread-safe; the last installed reporter wins.
void set_panic_reporter(PanicReporter reporter);
void set_exception_reporter(ExceptionReporter reporter);
void report_panic(const std::string& message,
                  const std::source_location& where = std::source_location::current());
void report_exception(std::exception_ptr error,
                      const std::source_location& where = std::source_location::current());

// Runs `fn` and reports an escaping exception (report_exception) at `where`, the caller, instead
// of letting it cross a C frame or end the event loop.
void run_reporting(const std::function<void()>& fn,
                   const std::source_location& where = std::source_location::current()) noexcept;

}  // namespace platform
