#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/poison.h"
#include "base/url_secrets.h"
#include "platform/build_target.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "platform/write_all.h"

namespace korvane_lib {
namespace {

using std::chrono::steady_clock;

constexpr std::uintmax_t kRotateAbove = 1024 * 1024;

}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: CSI (U+009B) starts a terminal sequence as ESC [ does.
      const auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The open log file.
// Guarded by `mutex`: poisoned, and the writes to fd (so lines never interleave and stamps
// never decrease). Fixed once published: fd.
struct LogFile::State {
  explicit State(int f) : fd(f) {}
  std::mutex mutex;
  const int fd;
  bool poisoned = false;
};

constinit LogStart LOG_START;
constinit LogFile LOG_FILE;

steady_clock::time_point LogStart::set_once(steady_clock::time_point t) {
  std::int64_t expected = kUnset;
  if (!ticks_.compare_exchange_strong(expected, t.time_since_epoch().count()))
    return steady_clock::time_point(steady_clock::duration(expected));
  return t;
}

std::optional<steady_clock::time_point> LogStart::get() const {
  const std::int64_t ticks = ticks_.load();
  if (ticks == kUnset) return std::nullopt;
  return steady_clock::time_point(steady_clock::duration(ticks));
}

bool LogFile::is_set() const { return state_.load(std::memory_order_acquire) != nullptr; }

std::string format_stamp(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds::zero();
  const std::int64_t ms = (elapsed.count() + 500'000) / 1'000'000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
  return buf;
}

namespace {
// A message as the log shows it: bytes that are no UTF-8 (an 8-bit CSI among them) replaced,
// secrets masked, control characters escaped, so that no text from outside starts a line or a
// terminal sequence, whichever caller built it.
std::string shown(std::string_view message) {
  return escape_controls(mask_secrets(platform::decode_lossy(message)));
}
}  // namespace

void log_line(std::string_view message) {
  try {
    LogFile::write(shown(message));
  } catch (...) {
    // Out of memory while building the line: it is lost, the caller never sees it.
  }
}

void log_report(std::string_view head, std::string_view body) {
  try {
    LogFile::write(shown(head) + "\n" + shown(body));
  } catch (...) {
    // As for log_line.
  }
}

void LogFile::write(std::string_view message) noexcept {
  try {
    std::string err_line;
    err_line.reserve(message.size() + 1);
    err_line.append(message).push_back('\n');
    (void)platform::write_all(STDERR_FILENO, err_line);

    LogFile::State* f = LOG_FILE.state_.load(std::memory_order_acquire);
    if (!f) return;
    std::lock_guard lock(f->mutex);
    if (f->poisoned) return;
    PoisonOnUnwind poison(f->poisoned);
    const auto start = LOG_START.get();
    const auto elapsed = start ? steady_clock::now() - *start : steady_clock::duration::zero();
    std::string record = "[+" + format_stamp(elapsed) + "s] ";
    record.append(message).push_back('\n');
    (void)platform::write_all(f->fd, record);
  } catch (...) {
    // Out of memory while building a line: the line is lost, the caller never sees it.
  }
}

void rotate_shell_log(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path log = folder / "shell.log";
  const auto size = std::filesystem::file_size(log, ec);
  if (ec || size <= kRotateAbove) return;
  std::filesystem::rename(log, folder / "shell.1.log", ec);
}

void open_shell_log(const std::filesystem::path& data_dir, std::string_view version) {
  const std::filesystem::path folder = data_dir / "logs";
  LOG_START.set_once(steady_clock::now());
  const std::filesystem::path path = folder / "shell.log";

  auto fail = [&](const std::string& cause) {
    (void)platform::write_all(STDERR_FILENO, "[korvane] log dosyası açılamadı (" + path_text(path) + "): " + cause + "\n");
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  rotate_shell_log(folder);
  // Another program may have put a pipe, a device or a folder at the log's path: none of them
  // becomes the log, and opening never waits for a pipe's reader.
  platform::Result<platform::UniqueFd> opened =
      platform::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened.ok()) return fail(opened.error().text);
  const int fd = std::move(opened).value().release();

  auto* state = new LogFile::State(fd);
  LogFile::State* expected = nullptr;
  if (!LOG_FILE.state_.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
    // Opened twice: the first file stays the log for the rest of the process.
    ::close(fd);
    delete state;
    return;
  }
  log_line("[korvane] ---- başlangıç: Korvane " + std::string(version) + ", " +
           std::string(build_platform()) + " ----");
  log_line("[korvane] log dosyası: " + path_text(path));
}

std::string_view build_platform() { return platform::BUILD_PLATFORM; }

std::string path_text(const std::filesystem::path& path) { return platform::decode_lossy(path.native()); }

}  // namespace korvane_lib
