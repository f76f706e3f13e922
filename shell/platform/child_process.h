// The child-process facility: bundled helper programs started in a process group of their own,
// their output delivered as a stream of line events, stopped with SIGKILL to the whole group.
//
// Ownership: `spawn` returns two move-only halves. `ChildProcess` owns the process group (and
// the write end of the child's standard input, which stays open until the handle goes away);
// destroying it kills the group and reaps the child. `ChildEvents` owns the receiving end of the
// event stream. Each half may live on a different thread; neither needs the other.
//
// No descriptor leaks into the child: the shell's pipe ends are close-on-exec and the child
// closes every descriptor above 2 before its program starts. The child starts with the default
// disposition of every signal (SIGPIPE included) and an empty signal mask.
//
// The exit of the child is detected without reaping it (waitid with WNOWAIT); only kill() reaps.
// Until then the exited child keeps its process id, so the SIGKILL to its group can never reach
// a group that reused that id.
//
// The group does not outlive the shell, however the shell ends: where the system offers it, the
// child gets SIGKILL when the shell dies (Linux: PR_SET_PDEATHSIG, set between fork and exec on a
// thread that lives as long as the process, because the signal follows the death of the forking
// *thread*), and a small guard process per child, forked from the shell and holding nothing but
// one pipe, sends SIGKILL to the whole group when that pipe reports the shell gone (which covers
// what the leader started too).
//
// Memory stays bounded whatever the child writes: a line keeps at most MAX_LINE_BYTES (the rest
// is counted in `dropped`), and the reader stops reading while EVENT_QUEUE_BYTES of events wait
// for the consumer, so a fast writer blocks on its full pipe instead of growing the shell.
//
// Threads and locks: everything here may be called on any thread, as each declaration's own rule
// narrows. spawn() hands the fork to the spawner thread and waits for it; each child then has a
// reader thread and an exit watcher thread of the facility. The facility's three locks (a child's
// event queue, the spawner's job queue, the live groups) are never held together, nor while
// anything outside the facility is called; a reader waiting for room in a full queue holds none.
//
// The parts, one concern each, every header with its own thread and lock rules:
//   line_splitter        output bytes into bounded lines
//   child_event_queue    the bounded queue of one child's events, its lock (ChildEvents reads it)
//   child_command        what to start: the Command and the bundled-program lookup
//   posix/child_spawn    Command::spawn: pipes, the fork on the spawner thread, the exec report
//   posix/child_fork     what the forked child and the guard process run between fork and exec
//   posix/spawner_thread the one thread that forks, for the life of the process
//   posix/child_reader   the reader thread: both pipes into the queue, then Terminated
//   posix/child_exit     the exit watcher thread, and the exit status that kill() reaps
//   posix/child_handle   ChildProcess: kill, reap, the guard stood down
//   posix/child_groups   the groups not yet killed through their handles (kill_all_child_groups)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line_splitter.h"  // MAX_LINE_BYTES, and the splitter the reader uses
#include "platform/result.h"

namespace platform {

class App;

// What the undelivered events of one child may hold before the reader waits for the consumer.
inline constexpr std::size_t EVENT_QUEUE_BYTES = std::size_t{4} << 20;

// One event of a running child.
// Stdout / Stderr: one output line in `data`, its line ending included; a last piece without a
//   line feed is delivered as a line when the stream ends. A line longer than MAX_LINE_BYTES
//   keeps its first MAX_LINE_BYTES bytes and its line ending; `dropped` counts the bytes cut.
// Error: `data` holds the facility's message (a failed read).
// Terminated: the child ended, with `code` (it exited) or `signal` (it was killed by one).
struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string data;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  std::size_t dropped = 0;
};

namespace detail {
struct ChildShared;
}

// Receiving end of one child's events, in the order the child produced them on each stream.
// Terminated comes last: after both output pipes reached end of file, or, when a process the
// child started still holds them open, after what was already written when the child ended.
// Move-only; one consumer thread at a time.
class ChildEvents {
 public:
  explicit ChildEvents(std::shared_ptr<detail::ChildShared> shared);
  ChildEvents(ChildEvents&&) noexcept = default;
  ChildEvents& operator=(ChildEvents&&) noexcept;
  ~ChildEvents();

  // Blocks until the next event. Empty once the stream has ended (after Terminated, or when
  // the facility gave up on the child) or after close().
  std::optional<ChildEvent> next();
  // Drops every undelivered and later event. Idempotent.
  void close();

 private:
  std::shared_ptr<detail::ChildShared> shared_;
};

// The running child and its process group. Move-only. Any thread may call kill(), also while
// another thread is in it: the handle's descriptors and ids are taken out by atomic exchange, so
// exactly one caller kills, reaps and closes them.
class ChildProcess {
 public:
  // Takes ownership of `stdin_fd` and `guard_fd` (the write end of the guard's pipe; -1 when
  // there is no guard) and of reaping `pid` and `guard_pid`.
  ChildProcess(pid_t pid, int stdin_fd, pid_t guard_pid, int guard_fd, std::shared_ptr<detail::ChildShared> shared);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Kills the group and reaps the child (as kill() does), ignoring the outcome.
  ~ChildProcess();

  // The child's process id, which is also its process-group id.
  pid_t pid() const { return pid_.load(); }

  // SIGKILL to the process group (a group that no longer exists counts as success), then waits
  // for the child and reaps it. Closes the child's standard input and stands the guard down.
  // After the first call the handle is spent: later calls return success at once.
  Result<void> kill();

 private:
  void release_guard();

  std::atomic<pid_t> pid_{-1};
  std::atomic<int> stdin_fd_{-1};  // write end of the child's standard input; owned
  std::atomic<pid_t> guard_pid_{-1};
  std::atomic<int> guard_fd_{-1};  // write end of the guard's pipe; owned
  std::shared_ptr<detail::ChildShared> shared_;
};

// SIGKILL to the group of every child spawned by this process and not yet killed through its
// handle, without waiting. For a process about to end at once (a second quit signal); the
// handles still reap later if the process goes on. Any thread.
void kill_all_child_groups() noexcept;

// What to start: an executable with environment variables added to the shell's own.
class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  // Sets `name` in the child's environment, in addition to (or in place of) the inherited one.
  Command& env(std::string name, std::string value);
  Command& envs(const std::map<std::string, std::string>& vars);

  const std::filesystem::path& program() const { return program_; }
  const std::map<std::string, std::string>& environment() const { return env_; }

  // Starts the program with no arguments as the leader of a new process group, its standard
  // input a pipe kept open by the returned ChildProcess, its output read by a thread of the
  // facility, its group watched by a guard process (see the top of this file). Fails with "spawn <program>: <cause>" when the program cannot be executed
  // (missing, not executable) or a pipe or thread cannot be created; nothing is left running.
  [[nodiscard]] Result<std::pair<ChildEvents, ChildProcess>> spawn() const;

 private:
  std::filesystem::path program_;
  std::map<std::string, std::string> env_;
};

// The facility registered with the application. Stateless; any thread.
class ChildProcesses {
 public:
  // The command for the bundled program `name`. Only programs that the configuration lists in
  // bundle.externalBin are accepted (an entry matches by its last path component); the
  // executable lies beside the shell's own executable. Fails when `name` is not listed or the
  // executable's folder is unknown.
  [[nodiscard]] Result<Command> sidecar(const App& app, std::string_view name) const;

  // The same rule, given the listed entries and the folder of the shell's executable.
  [[nodiscard]] static Result<Command> sidecar_in(const std::vector<std::string>& external_bin,
                                                  const std::filesystem::path& executable_dir,
                                                  std::string_view name);
};

}  // namespace platform
