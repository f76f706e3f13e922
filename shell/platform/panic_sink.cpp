#include "platform/panic_sink.h"

#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

void write_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // a closed stderr must not stop the caller
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void default_reporter(const std::string& message, const std::source_location& where) {
  write_stderr("panicked at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) +
               ":" + std::to_string(where.column()) + ":\n" + message + "\n");
}

std::atomic<PanicReporter> g_reporter{&default_reporter};
std::atomic<ExceptionReporter> g_exception_reporter{nullptr};

}  // namespace

void set_panic_reporter(PanicReporter reporter) {
  g_reporter.store(reporter ? reporter : &default_reporter);
}

void set_exception_reporter(ExceptionReporter reporter) { g_exception_reporter.store(reporter); }

void report_panic(const std::string& message, const std::source_location& where) {
  g_reporter.load()(message, where);
}

void report_exception(std::exception_ptr error, const std::source_location& where) {
  if (ExceptionReporter reporter = g_exception_reporter.load()) {
    reporter(error, where);
    return;
  }
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  report_panic(what, where);
}

void run_reporting(const std::function<void()>& fn, const std::source_location& where) noexcept {
  try {
    fn();
  } catch (...) {
    report_exception(std::current_exception(), where);
  }
}

}  // namespace platform
