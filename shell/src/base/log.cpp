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
// Guarded by `mutex`: fd, counted, poisoned, and the writes to fd (so lines never interleave
// and stamps never decrease). Fixed once published: folder.
// Invariant: a line is written whole to one file; the file changes only between two lines.
struct LogFile::State {
  State(std::filesystem::path f, platform::UniqueFd d, std::uintmax_t size)
      : folder(std::move(f)), fd(std::move(d)), counted(size) {}
  std::mutex mutex;
  const std::filesystem::path folder;
  // Invalid once the log could not be reopened after a rotation: no file from then on.
  platform::UniqueFd fd;
  // What the rotation goes by, so that no line pays for a stat: the file's size when it was
  // opened plus every record written to it since (whether or not the write succeeded).
  std::uintmax_t counted;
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
    if (f->poisoned || !f->fd.valid()) return;
    PoisonOnUnwind poison(f->poisoned);
    const auto start = LOG_START.get();
    const auto elapsed = start ? steady_clock::now() - *start : steady_clock::duration::zero();
    std::string record = "[+" + format_stamp(elapsed) + "s] ";
    record.append(message).push_back('\n');
    (void)platform::write_all(f->fd.get(), record);
    f->counted += record.size();
    if (f->counted > kRotateAbove) rotate_while_open(*f);
  } catch (...) {
    // Out of memory while building a line: the line is lost, the caller never sees it.
  }
}

namespace {
// The standard-error line of a log file that cannot be opened, at the start or after a rotation.
std::string open_failure(const std::filesystem::path& path, const std::string& cause) {
  return "[korvane] log dosyası açılamadı (" + path_text(path) + "): " + cause + "\n";
}
}  // namespace

// The rotation of a run's log, under the lock of `f`, after the line that took it past the limit:
// the file still named shell.log is renamed to shell.1.log as at the start of a run, and a new
// shell.log is opened. Only the file this process writes is ever renamed: one that someone
// removed, moved or replaced meanwhile is left where it is, and the log goes on in whatever new
// shell.log can be opened. A file that cannot be examined or renamed is kept as it is and tried
// again after another limit's worth of lines; a shell.log that cannot be opened (gone folder, pipe, device)
// ends the log file as a failed open_shell_log does: reported on standard error, and standard
// error only from then on.
void LogFile::rotate_while_open(LogFile::State& f) {
  const std::filesystem::path path = f.folder / "shell.log";
  const platform::Result<platform::OpenFileState> now = platform::examine_open_file(f.fd.get(), path);
  if (!now.ok()) {
    f.counted = 0;
    return;
  }
  if (now.value().named_by_path) {
    // Someone truncated it meanwhile, or another writer shares it: go by the file's real size.
    if (now.value().size <= kRotateAbove) {
      f.counted = now.value().size;
      return;
    }
    std::error_code ec;
    std::filesystem::rename(path, f.folder / "shell.1.log", ec);
    if (ec) {
      f.counted = 0;
      return;
    }
  }
  platform::Result<platform::UniqueFd> opened =
      platform::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened.ok()) {
    (void)platform::write_all(STDERR_FILENO, open_failure(path, opened.error().text));
    f.fd.reset();
    return;
  }
  f.fd = std::move(opened).value();
  const platform::Result<platform::OpenFileState> fresh = platform::examine_open_file(f.fd.get(), path);
  f.counted = fresh.ok() ? fresh.value().size : 0;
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

  auto fail = [&](const std::string& cause) { (void)platform::write_all(STDERR_FILENO, open_failure(path, cause)); };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  rotate_shell_log(folder);
  // Another program may have put a pipe, a device or a folder at the log's path: none of them
  // becomes the log, and opening never waits for a pipe's reader.
  platform::Result<platform::UniqueFd> opened =
      platform::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened.ok()) return fail(opened.error().text);
  platform::UniqueFd fd = std::move(opened).value();
  const platform::Result<platform::OpenFileState> at_open = platform::examine_open_file(fd.get(), path);
  const std::uintmax_t size = at_open.ok() ? at_open.value().size : 0;

  auto* state = new LogFile::State(folder, std::move(fd), size);
  LogFile::State* expected = nullptr;
  if (!LOG_FILE.state_.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
    // Opened twice: the first file stays the log for the rest of the process.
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
