#include "base/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "base/url_secrets.h"
#include "platform/panic_sink.h"
#include "platform/write_all.h"

namespace korvane_lib {
namespace {

std::atomic<bool> g_hook_installed{false};

// Panics caught by the platform layer (a task's exception, a GLib callback, a failed setup step)
// go to the shell's own panic report, and through it to panic_hook once that is installed.
void from_platform(const std::string& message, const std::source_location& where) {
  report_panic(PanicInfo{where.file_name(), where.line(), where.column(), message});
}

// Exceptions the platform layer catches at its boundaries: reported as the shell reports any
// escaped exception, which leaves out a panic that was already reported while it unwound.
void exception_from_platform(std::exception_ptr error, const std::source_location& where) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    report_current_exception(where);
  }
}

PanicInfo info_at(const std::source_location& where, std::optional<std::string> message) {
  return PanicInfo{where.file_name(), where.line(), where.column(), std::move(message)};
}

// The report before the shell's hook is installed: the description alone, on standard
// error, written directly (the log may be the thing that failed), masked as every text that
// leaves the shell is.
void default_report(const PanicInfo& info) noexcept {
  try {
    (void)platform::write_all(STDERR_FILENO, mask_secrets(panic_description(info)) + "\n");
  } catch (...) {
  }
}

[[noreturn]] void on_terminate() noexcept {
  if (std::current_exception()) {
    // An exception with no handler, or one thrown out of a noexcept function or a
    // destructor. A PanicUnwind was reported when it was raised.
    report_current_exception(std::source_location::current());
  } else {
    report_panic(info_at(std::source_location::current(), "std::terminate called without an active exception"));
  }
  std::abort();
}

}  // namespace

std::string panic_description(const PanicInfo& info) {
  std::string d = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  if (info.message) d += ":\n" + *info.message;
  return d;
}

void panic_hook(const PanicInfo& info) {
  // The description's first line break is the report's own; the payload is one line.
  const std::string description = panic_description(info);
  const std::size_t head_end = description.find('\n');
  if (head_end == std::string::npos) return log_line("[korvane] PANİK: " + description);
  log_report("[korvane] PANİK: " + description.substr(0, head_end), std::string_view(description).substr(head_end + 1));
}

void route_platform_panics() {
  platform::set_panic_reporter(&from_platform);
  platform::set_exception_reporter(&exception_from_platform);
}

void install_panic_hook() {
  g_hook_installed.store(true);
  route_platform_panics();
  std::set_terminate(&on_terminate);
}

void report_panic(const PanicInfo& info) noexcept {
  if (g_hook_installed.load()) {
    try {
      panic_hook(info);
    } catch (...) {
      // log_line never throws; building the description may run out of memory.
    }
  } else {
    default_report(info);
  }
}

void panic(std::string message, std::source_location where) {
  report_panic(info_at(where, std::move(message)));
  throw platform::PanicUnwind{};
}

void report_current_exception(const std::source_location& where) noexcept {
  try {
    try {
      throw;
    } catch (const platform::PanicUnwind&) {
      return;
    } catch (...) {
    }
    // A payload that is no text: the report ends after the location.
    report_panic(info_at(where, platform::exception_text(std::current_exception())));
  } catch (...) {
  }
}

}  // namespace korvane_lib
