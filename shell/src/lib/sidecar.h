// Supervision of the local server program "korvane-server": start, the output loop, the
// readiness watchdog and stop.
//
// Threads: start_local_server runs on the main thread, kill_sidecar on any (the exit hooks call
// it on the main thread); the output loop is a task of the runtime; the watchdog a plain
// detached thread. Locks: Sidecar's,
// LocalServer's and ReadyState's each guard only their own record, are held only to store, take,
// replace or copy it, and are never held together; the kill, the log and the dialog run after
// the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sidecar_state.h"
#include "platform/app.h"
#include "platform/child_process.h"
#include "platform/window.h"

namespace korvane_lib {

inline constexpr std::chrono::seconds SERVER_READY_TIMEOUT{30};
inline constexpr std::size_t STDERR_TAIL_LINES = 20;
// The longest tail text kept for the fatal dialog, in bytes; a longer one is cut at a character
// boundary and ends in STDERR_TAIL_CUT_MARK. GTK lays a dialog's text out on the main thread, so
// one megabyte-long line would freeze the window; the log keeps the whole line.
inline constexpr std::size_t STDERR_TAIL_LINE_BYTES = 2048;
inline constexpr std::string_view STDERR_TAIL_CUT_MARK = " […]";
inline constexpr std::string_view SIDECAR_PROGRAM = "korvane-server";

// The readiness record of one server start, shared by the output loop, the watchdog and each
// pending navigation. Guarded by mutex: stderr_tail (at most STDERR_TAIL_LINES texts, oldest
// first: standard-error lines and error-event texts). ready: set by every ready line.
struct ReadyState {
  mutable std::mutex mutex;
  std::deque<std::string> stderr_tail;
  std::atomic<bool> ready{false};
};

// Drops the oldest text when the tail is full, then appends `text`, cut to
// STDERR_TAIL_LINE_BYTES.
void push_stderr_tail(ReadyState& state, std::string text);
// The held texts joined oldest first with "\n"; "" when none.
[[nodiscard]] std::string stderr_tail_text(const ReadyState& state);

// The fatal report's reason when the server ends on its own: "Sunucu süreci beklenmedik biçimde
// sonlandı." after a ready line, "Sunucu süreci hazır olmadan sonlandı." before one, followed by
// " (çıkış kodu <code>)", else " (sinyal <signal>)", else nothing.
[[nodiscard]] std::string server_end_reason(std::optional<std::int32_t> code, std::optional<std::int32_t> signal,
                                            bool ready);

// What a relayed line says when the server's line was longer than the child-process facility
// keeps: " [… <dropped> bayt kesildi]".
[[nodiscard]] std::string line_cut_mark(std::size_t dropped);

// The masking of one output stream of the server, line after line (one per stream, used by the
// output loop only). A URL reader drops line breaks, also between the characters of "://", so
// "http:/" ending one line and "/user:pw@host" beginning the next are one URL with a password,
// whether the two lines stand together in the dialog's tail or the first was pushed out of it:
// each line is masked with what the lines before it left open of such a separator.
class StreamMasking {
 public:
  // A line (without its line end) as it is relayed: masked (mask_secrets); when the facility cut
  // `dropped` bytes off its end, masked as a cut text (mask_secrets_cut) and followed by
  // line_cut_mark.
  [[nodiscard]] std::string line(std::string_view text, std::size_t dropped);
  // A line that is not relayed (a ready or pick line): it only moves the stream on.
  void pass(std::string_view text);

 private:
  std::string open_separator_;  // "", ":" or ":/": the start of a "://" the lines so far end in
};

// Starts the server with its environment and its watchers. Last step of the setup step, main
// thread. Never fails towards the caller: a failure goes to show_fatal_error with
// "Sidecar başlatılamadı: <cause>" and no output tail.
void start_local_server(const platform::App& app);

// The command for the bundled "korvane-server" (beside the shell's executable).
[[nodiscard]] platform::Result<platform::Command> sidecar_command(const platform::App& app);

// Creates the ReadyState, starts ready_watchdog (deadline SERVER_READY_TIMEOUT from now on the
// runtime clock) on a detached thread and run_sidecar_events as a runtime task; returns at once.
// A watchdog thread that cannot be started is a panic.
void watch_sidecar(const platform::App& app, platform::ChildEvents events);

// The output loop: relays and keeps the server's lines, handles its ready lines and reports its
// end, until the server ends or the stream does. Takes ownership of `events`.
void run_sidecar_events(const platform::App& app, platform::ChildEvents events,
                        std::shared_ptr<ReadyState> ready_state);

// Body of the watchdog thread: sleeps until `deadline` on the runtime clock, then reports a
// server that has not announced itself. Nothing cancels it; show_fatal_error's rules decide.
void ready_watchdog(const platform::App& app, std::shared_ptr<ReadyState> ready_state,
                    platform::TimePoint deadline);

// Stops the server: sets Sidecar.quitting, takes the handle out and kills its process group.
// Any number of calls, any thread; only the first that finds a handle kills. A failed kill costs
// one log line.
void kill_sidecar(const platform::App& app);

}  // namespace korvane_lib
