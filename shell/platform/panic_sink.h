// Where the platform layer sends a panic, and the one boundary at which code handed to the
// platform (a task, a work queue's work, a dialog's completion, a GLib callback, the body of a
// facility's thread) runs: an exception that escapes it is reported once and stops there.
//
// Thread rules: everything here may be used from any thread; the reporters are swapped
// atomically and the last one installed wins.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "platform/result.h"

namespace platform {

// Where the platform layer sends a panic it raises or catches. The shell installs its panic hook
// here; until then the report goes to standard error as "panicked at file:line:column:\n<message>".
// The reporter must be callable from any thread and must not throw.
using PanicReporter = void (*)(const std::string& message, const std::source_location& where);

// Where an exception that escaped code handed to the platform goes. The shell installs its own.
// Until then (and with nullptr) it is reported with report_panic and its payload's text.
using ExceptionReporter = void (*)(std::exception_ptr error, const std::source_location& where);

// Thrown by the shell's `panic` after the panic was reported, to unwind the failing thread or
// task. Every boundary knows it was reported already and reports it no more.
struct PanicUnwind {};

void set_panic_reporter(PanicReporter reporter);
void set_exception_reporter(ExceptionReporter reporter);
void report_panic(const std::string& message,
                  const std::source_location& where = std::source_location::current());
// Reports `error` once: a PanicUnwind is not reported again.
void report_exception(std::exception_ptr error,
                      const std::source_location& where = std::source_location::current());

// The text an exception carries: what() of a std::exception, a thrown std::string or const char*;
// nothing for a payload of another kind.
[[nodiscard]] std::optional<std::string> exception_text(std::exception_ptr error);

// The boundary: runs `fn` and reports an exception escaping it (report_exception at `where`,
// the place that handed `fn` over) instead of letting it cross a C frame, end the event loop or
// end the thread. Returns the escaped exception, already reported; null when `fn` returned.
template <class Fn>
std::exception_ptr run_reporting(Fn&& fn,
                                 const std::source_location& where = std::source_location::current()) noexcept {
  try {
    fn();
    return nullptr;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    report_exception(error, where);
    return error;
  }
}

// Starts `body` on a new detached thread, inside run_reporting at `where`. Fails with
// "create thread: <cause>" when no thread could be created; `body` is then dropped unrun.
[[nodiscard]] Result<void> start_reporting_thread(
    std::function<void()> body, const std::source_location& where = std::source_location::current());

// A thread the caller waits for, its body inside run_reporting at `where`: the same boundary as
// start_reporting_thread's, for a thread that must be joined or needs a stack of its own size.
// join() waits for the body; the destructor joins a thread not joined yet. Move-only; join from
// one thread only, never from the thread itself.
class ReportingThread {
 public:
  // Starts `body` with a stack of `stack_bytes` (the system's default with 0). Fails with the
  // system's cause alone ("Resource temporarily unavailable"), for callers that name the thread;
  // `body` is then dropped unrun.
  [[nodiscard]] static Result<ReportingThread> start(
      std::function<void()> body, std::size_t stack_bytes = 0,
      const std::source_location& where = std::source_location::current());

  ReportingThread(ReportingThread&&) noexcept;
  ReportingThread& operator=(ReportingThread&&) noexcept;
  ~ReportingThread();

  void join();

  struct Handle;  // the system's thread, opaque here: defined by the system layer

 private:
  explicit ReportingThread(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform
