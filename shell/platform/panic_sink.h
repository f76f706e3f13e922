#pragma once

#include <source_location>
#include <string>

namespace platform {

// Where the platform layer sends a panic it catches (an exception escaping a task, a GLib
// callback or the setup step). The shell installs its panic hook here; until then the report
// goes to standard error as "panicked at file:line:column:\n<message>".
// The reporter must be callable from any thread and must not throw.
using PanicReporter = void (*)(const std::string& message, const std::source_location& where);

// Thread-safe; the last installed reporter wins.
void set_panic_reporter(PanicReporter reporter);
void report_panic(const std::string& message,
                  const std::source_location& where = std::source_location::current());

}  // namespace platform
