// The shell's one log: every line goes to standard error, and once `open_shell_log` has
// succeeded also to <data>/logs/shell.log with a time stamp. shell.log is rotated to shell.1.log
// (replacing it) past 1 MiB, at the start of a run and after any line that takes it past, so
// that the two files together hold at most 2 MiB plus one line, whatever the shell is sent.
//
// Thread rules: `log_line` may be called from any thread at any time, before and after the
// log is open; it never fails towards its caller and never throws. `open_shell_log` runs
// once, on the main thread, during the setup step. LOG_START and LOG_FILE are set once and
// never cleared; readers see them set or unset, never half-set. The lock of LOG_FILE is the
// only lock the log takes, and nothing else is locked or called out while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_lib {

// Set-once monotonic instant, the zero point of the file stamps. Taken by `open_shell_log`.
class LogStart {
 public:
  constexpr LogStart() = default;
  // Stores `t` unless an instant is already stored; returns the stored instant.
  std::chrono::steady_clock::time_point set_once(std::chrono::steady_clock::time_point t);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> get() const;

 private:
  static constexpr std::int64_t kUnset = INT64_MIN;
  std::atomic<std::int64_t> ticks_{kUnset};  // steady_clock ticks since its epoch
};
extern constinit LogStart LOG_START;

// Set-once cell holding the open log file behind its lock. The rotation swaps the file under the
// lock, between two lines. Poisoned, for the rest of the process, when a panic unwinds while its
// lock is held: the file then receives nothing more; as it does after a rotation whose new
// shell.log could not be opened.
class LogFile {
 public:
  struct State;  // the folder, the descriptor, its counted size, its lock, the poisoned flag; see log.cpp

  constexpr LogFile() = default;
  [[nodiscard]] bool is_set() const;

 private:
  // `message` (already masked and escaped) to standard error and the log file.
  static void write(std::string_view message) noexcept;
  // Under the lock of `f`, once a line has taken the file past 1 MiB; see log.cpp.
  static void rotate_while_open(State& f);
  friend void log_line(std::string_view message);
  friend void log_report(std::string_view head, std::string_view body);
  friend void open_shell_log(const std::filesystem::path& data_dir, std::string_view version);
  // Published once with release order, never replaced. The State is never freed: detached
  // threads may still log while the process ends, and the atomic itself needs no destructor.
  std::atomic<State*> state_{nullptr};
};
extern constinit LogFile LOG_FILE;

// Writes `message` and a line feed to standard error in one piece, then, when LOG_FILE is
// set and not poisoned, "[+" stamp "s] " message and a line feed to the log file, unbuffered,
// and rotates the file when that line took it past 1 MiB. Write errors and a failed rename are
// ignored; a new shell.log that cannot be opened is reported as open_shell_log reports it, and
// the file copy ends there. Every message is made valid UTF-8 (platform::decode_lossy), goes
// through the one masking (mask_secrets) and then escape_controls, so that one message is one
// stamped line whatever outside text it carries, and no raw 8-bit control reaches a terminal.
void log_line(std::string_view message);

// The shell's own two-line report, the panic report ("[korvane] PANİK: panicked at <where>:"
// and the payload on the next line, unstamped): as log_line for each part, joined by one line feed.
void log_report(std::string_view head, std::string_view body);

// `text` with its control characters written as escapes: line feed "\n", carriage return
// "\r", other C0 characters and DEL "\xHH", the C1 characters U+0080..U+009F "\u00HH". Tabs
// and everything else stay as they are.
[[nodiscard]] std::string escape_controls(std::string_view text);

// The log step of the setup step: creates <data_dir>/logs (parents included), moves a
// shell.log of more than 1 MiB to shell.1.log, opens shell.log for appending (close-on-exec),
// sets LOG_START and LOG_FILE, then logs the start line with `version` and the build's
// system and processor names, and the log path. On failure writes
// "[korvane] log dosyası açılamadı (<path of shell.log>): <cause>" to standard error and
// leaves LOG_FILE unset; a shell.log that is no regular file (a pipe, a device, a folder) is
// such a failure, and opening it never blocks. Call at most once per process.
void open_shell_log(const std::filesystem::path& data_dir, std::string_view version);

// The file stamp for `elapsed`: seconds rounded to the nearest millisecond with three
// decimals, zero-padded on the left to at least 8 characters ("0001.500", "12345.500").
[[nodiscard]] std::string format_stamp(std::chrono::nanoseconds elapsed);

// Moves `folder`/shell.log to `folder`/shell.1.log (replacing it) when shell.log is larger
// than 1,048,576 bytes. Failures are ignored: the log is then appended to as it is.
void rotate_shell_log(const std::filesystem::path& folder);

// "<system> <processor>" of this build, e.g. "linux x86_64".
[[nodiscard]] std::string_view build_platform();

// A path as plain text for a message: no quotes, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace korvane_lib
