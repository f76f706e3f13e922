/*
 * Keeps the process-wide panic and exception reporters in atomics, so any thread can swap or read
 * them. report_exception skips a PanicUnwind, then uses the installed exception reporter, or else
 * falls back to report_panic with the payload's text. start_reporting_thread runs a body inside
 * run_reporting on a detached thread.
 */
#include "platform/panic_sink.h"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/write_all.h"

namespace platform {
namespace {

void default_reporter(const std::string& message, const std::source_location& where) {
  // A closed standard error must not stop the caller: its failure is ignored.
  (void)write_all(STDERR_FILENO, "panicked at " + std::string(where.file_name()) + ":" +
                                     std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                                     message + "\n");
}

std::atomic<PanicReporter> g_reporter{&default_reporter};
std::atomic<ExceptionReporter> g_exception_reporter{nullptr};

}  // namespace

void set_panic_reporter(PanicReporter reporter) {
  // A nullptr puts the default back, so report_panic's load() always gets a reporter it can call.
  g_reporter.store(reporter ? reporter : &default_reporter);
}

void set_exception_reporter(ExceptionReporter reporter) { g_exception_reporter.store(reporter); }

void report_panic(const std::string& message, const std::source_location& where) {
  g_reporter.load()(message, where);
}

std::optional<std::string> exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s != nullptr ? s : "");
  } catch (...) {
    return std::nullopt;
  }
}

void report_exception(std::exception_ptr error, const std::source_location& where) {
  try {
    std::rethrow_exception(error);
  } catch (const PanicUnwind&) {
    return;
  } catch (...) {
  }
  if (ExceptionReporter reporter = g_exception_reporter.load()) return reporter(error, where);
  // A payload of another kind, such as a thrown int, has no text and is reported as "unknown
  // exception".
  report_panic(exception_text(error).value_or("unknown exception"), where);
}

Result<void> start_reporting_thread(std::function<void()> body, const std::source_location& where) {
  try {
    std::thread([body = std::move(body), where] { run_reporting(body, where); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return Error{std::string("create thread: ") + e.what()};
  }
}

}  // namespace platform
