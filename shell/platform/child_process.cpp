#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/os.h"
#include "platform/panic_sink.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace detail {

// State shared by the consumer (ChildEvents), the handle (ChildProcess), the reader thread and
// the exit watcher thread of one child; freed when the last of them lets go.
// Guarded by mutex: queue, queued_bytes, writer_waiting, ended, closed, code, signal, exit_known.
// Fixed after creation: exit_notice.
// Invariants: `ended` is set once, by the reader, after its last push; `exit_known` is set once,
// by whichever of the exit watcher and kill() learns the status first, before it raises
// `exit_notice`; queued_bytes is the cost() sum of `queue`, and exceeds EVENT_QUEUE_BYTES only
// by the one event that was pushed into an empty queue. No other lock is taken while `mutex`
// is held.
struct ChildShared {
  std::mutex mutex;
  std::condition_variable changed;  // the consumer waits on it for events
  std::condition_variable room;     // the reader waits on it for space in the queue
  std::deque<ChildEvent> queue;
  std::size_t queued_bytes = 0;
  bool writer_waiting = false;  // the reader waits in push() for room
  bool ended = false;
  bool closed = false;
  bool exit_known = false;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  os::Notifier exit_notice;  // raised once the exit is known; the reader polls it

  // What an event holds in memory while it waits, bookkeeping included, so that a flood of
  // short lines is bounded as well as a few long ones.
  static std::size_t cost(const ChildEvent& event) { return sizeof(ChildEvent) + event.data.capacity(); }

  // Queues `event`, first waiting while the queue is full. An empty queue always takes one
  // event, so a line of any allowed length gets through. A full queue is refilled only once the
  // consumer has taken half of it, and each side wakes the other only when it waits, so a flood
  // of short lines is not a ping-pong of wake-ups per line.
  void push(ChildEvent event) {
    const std::size_t size = cost(event);
    bool wake_consumer = false;
    {
      std::unique_lock lock(mutex);
      if (!closed && !queue.empty() && queued_bytes + size > EVENT_QUEUE_BYTES) {
        writer_waiting = true;
        room.wait(lock, [&] { return closed || queued_bytes <= EVENT_QUEUE_BYTES / 2; });
        writer_waiting = false;
      }
      if (closed) return;
      wake_consumer = queue.empty();
      queue.push_back(std::move(event));
      queued_bytes += size;
    }
    if (wake_consumer) changed.notify_all();
  }

  // Records how the child ended (first caller wins) and wakes the reader, also when the reader
  // has already gone.
  void record_exit(std::optional<std::int32_t> exit_code, std::optional<std::int32_t> exit_signal) {
    {
      std::lock_guard lock(mutex);
      if (!exit_known) {
        exit_known = true;
        code = exit_code;
        signal = exit_signal;
      }
    }
    exit_notice.notify();
  }
};

}  // namespace detail

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Both ends close-on-exec; the child gets its ends through dup2, which clears the flag.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(const char* what) {
  auto pipe = os::make_pipe();
  if (!pipe.ok()) return Error{std::string("pipe for ") + what + ": " + pipe.error().text};
  return std::move(pipe).value();
}

void split_exit_status(int status, std::optional<std::int32_t>& code, std::optional<std::int32_t>& signal) {
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) signal = WTERMSIG(status);
}

// Body of the reader thread: turns both pipes into line events until both reached end of file
// and the child's exit is known, or until the child exited and what it left in the pipes was
// read (a process it started may hold the pipes open for much longer). Ends with Terminated.
void read_output(std::shared_ptr<detail::ChildShared> shared, UniqueFd out, UniqueFd err) {
  struct Stream {
    UniqueFd fd;
    ChildEvent::Kind kind;
    const char* name;
    LineSplitter splitter;
  };
  std::array<Stream, 2> streams{Stream{std::move(out), ChildEvent::Kind::Stdout, "stdout", LineSplitter()},
                                Stream{std::move(err), ChildEvent::Kind::Stderr, "stderr", LineSplitter()}};
  std::vector<LineSplitter::Line> lines;
  std::vector<char> buffer(64 * 1024);

  auto line_event = [](ChildEvent::Kind kind, LineSplitter::Line& line) {
    ChildEvent event{kind, std::move(line.text)};
    event.dropped = line.dropped;
    return event;
  };
  auto emit_lines = [&](Stream& s) {
    for (LineSplitter::Line& line : lines) shared->push(line_event(s.kind, line));
    lines.clear();
  };
  auto finish = [&](Stream& s) {
    if (std::optional<LineSplitter::Line> rest = s.splitter.finish()) shared->push(line_event(s.kind, *rest));
    s.fd.reset();
  };
  // One read of at most `limit` bytes: the number read (0 after EINTR, or EAGAIN outside a
  // drain), or nothing once the stream is done (end of file, an error, nothing left to drain).
  auto read_once = [&](Stream& s, bool draining, size_t limit) -> std::optional<size_t> {
    ssize_t n = ::read(s.fd.get(), buffer.data(), std::min(buffer.size(), limit));
    if (n > 0) {
      s.splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), lines);
      emit_lines(s);
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) return 0;
    if (n < 0 && errno == EAGAIN) {
      if (!draining) return 0;
    } else if (n < 0) {
      shared->push(ChildEvent{ChildEvent::Kind::Error, std::string("read ") + s.name + ": " + errno_text(errno)});
    }
    finish(s);
    return std::nullopt;
  };

  bool exited = false;
  bool gave_up = false;
  for (;;) {
    bool any_open = streams[0].fd.get() >= 0 || streams[1].fd.get() >= 0;
    if (!any_open && exited) break;
    std::array<pollfd, 3> fds{};
    std::array<Stream*, 3> owner{};
    nfds_t count = 0;
    for (Stream& s : streams) {
      if (s.fd.get() < 0) continue;
      owner[count] = &s;
      fds[count++] = pollfd{s.fd.get(), POLLIN, 0};
    }
    if (!exited) fds[count++] = pollfd{shared->exit_notice.fd(), POLLIN, 0};
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      // The child's end can no longer be watched: the stream ends without Terminated.
      shared->push(ChildEvent{ChildEvent::Kind::Error, "poll: " + errno_text(errno)});
      gave_up = true;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (owner[i] != nullptr && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        read_once(*owner[i], false, buffer.size());
    }
    if (!exited && (fds[count - 1].revents & POLLIN) != 0) {
      shared->exit_notice.consume();
      exited = true;
      // The child is gone: whatever it wrote is in the pipes now, at most one pipe's capacity.
      // Read that much, then stop even if a process it started keeps writing into them.
      for (Stream& s : streams) {
        if (s.fd.get() < 0) continue;
        ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
        size_t left = os::pipe_capacity(s.fd.get()).value_or(size_t{1} << 20);
        while (left > 0) {
          std::optional<size_t> got = read_once(s, true, left);
          if (!got) break;
          left -= std::min(left, *got);
        }
        if (s.fd.get() >= 0) finish(s);
      }
    }
  }
  for (Stream& s : streams) {
    if (s.fd.get() >= 0) finish(s);
  }

  if (!gave_up) {
    ChildEvent terminated{ChildEvent::Kind::Terminated};
    {
      std::lock_guard lock(shared->mutex);
      terminated.code = shared->code;
      terminated.signal = shared->signal;
    }
    shared->push(std::move(terminated));
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
  }
  shared->changed.notify_all();
}

// Body of the exit watcher: learns the exit status without reaping, so the child's id stays
// taken until kill() reaps it. ECHILD means kill() has reaped it already and records the exit.
void watch_exit(std::shared_ptr<detail::ChildShared> shared, pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
  if (info.si_code == CLD_EXITED) shared->record_exit(info.si_status, std::nullopt);
  else shared->record_exit(std::nullopt, info.si_status);
}

// Starts `body` on a detached thread. Escaping exceptions are reported, never propagated.
Result<void> start_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        report_panic(e.what());
      } catch (...) {
        report_panic("unknown exception in a child-process thread");
      }
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return Error{std::string("thread: ") + e.what()};
  }
}

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (extra.find(std::string(name)) == extra.end()) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}


// What a forked child needs, prepared before the fork: between fork and exec the child may use
// only async-signal-safe calls, so nothing there allocates or takes a lock.
struct ForkPlan {
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  int report_fd = -1;  // write end: the child writes errno here when exec fails
  int guard_fd = -1;   // read end of the guard's pipe
  pid_t parent = -1;
  pid_t pgid = -1;     // the child's group, for the guard
  int max_fd = 0;
};

int highest_descriptor() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 && limit < (1 << 20) ? static_cast<int>(limit) - 1 : (1 << 16);
}

// Closes every descriptor from `first` to `last` (both included; `last` may be UINT_MAX).
void close_range_of(unsigned first, unsigned last, int max_fd) {
  if (first > last) return;
  if (os::close_range(first, last)) return;
  for (unsigned fd = first; fd <= last && fd <= static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

// Every descriptor from 3 on but `keep` (which must be at least 3).
void close_all_but(int keep, int max_fd) {
  close_range_of(3, static_cast<unsigned>(keep) - 1, max_fd);
  close_range_of(static_cast<unsigned>(keep) + 1, UINT_MAX, max_fd);
}

// In the forked child. Signals are all blocked here (the spawner thread blocks them), so no
// handler of the shell can run before the dispositions are back at their defaults.
[[noreturn]] void exec_child(const ForkPlan& plan) {
  ::setpgid(0, 0);  // leader of a new group whose id is its own pid
  os::die_with_parent();
  // The shell may have died before the line above: the signal would then never come.
  if (::getppid() != plan.parent) ::_exit(127);
  ::dup2(plan.in_fd, STDIN_FILENO);
  ::dup2(plan.out_fd, STDOUT_FILENO);
  ::dup2(plan.err_fd, STDERR_FILENO);
  // Descriptors that other threads or libraries opened without close-on-exec stay out too; the
  // report pipe is close-on-exec and goes with the exec.
  close_all_but(plan.report_fd, plan.max_fd);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  int error = errno;
  [[maybe_unused]] ssize_t n = ::write(plan.report_fd, &error, sizeof error);
  ::_exit(127);
}

// The guard of one child's group, forked from the shell. It keeps nothing of the shell but the
// read end of its pipe (no standard streams, so it holds no pipe of whoever started the shell)
// and waits: a byte means the handle took care of the group, end of file means the shell died.
// Its signals stay blocked, so a terminal's SIGINT or SIGHUP to the shell's group leaves it
// watching until the shell is really gone.
[[noreturn]] void guard_main(const ForkPlan& plan) {
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  close_all_but(plan.guard_fd, plan.max_fd);
  char byte;
  ssize_t n;
  do n = ::read(plan.guard_fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n == 0) ::kill(-plan.pgid, SIGKILL);
  ::_exit(0);
}

// Runs `job` on the spawner thread, which lives as long as the process: the parent death signal
// (os::die_with_parent) fires when the forking thread ends, so children must not be forked by a thread that may end first.
// The thread blocks every signal, and forked children inherit that mask.
// `owner` is the process whose thread it is: a process forked from it (without exec) has the
// record but not the thread, and starts one of its own.
struct Spawner {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  pid_t owner = -1;
};

Result<void> on_spawner_thread(std::function<void()> job) {
  static auto* spawner = new Spawner;  // never destroyed: its thread runs until the process ends
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(spawner->mutex);
    if (spawner->owner != ::getpid()) {
      spawner->jobs.clear();
      try {
        std::thread([] {
          sigset_t all;
          sigfillset(&all);
          ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
          for (;;) {
            std::function<void()> next;
            {
              std::unique_lock wait_lock(spawner->mutex);
              spawner->wake.wait(wait_lock, [&] { return !spawner->jobs.empty(); });
              next = std::move(spawner->jobs.front());
              spawner->jobs.pop_front();
            }
            next();
          }
        }).detach();
      } catch (const std::system_error& e) {
        return Error{std::string("spawner thread: ") + e.what()};
      }
      spawner->owner = ::getpid();
    }
    spawner->jobs.push_back([job = std::move(job), done] {
      job();
      done->set_value();
    });
  }
  spawner->wake.notify_one();
  finished.wait();
  return {};
}

}  // namespace

// ---- LineSplitter ----

void LineSplitter::feed(std::string_view bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    const size_t room = pending_.size() < max_line_ ? max_line_ - pending_.size() : 0;
    const size_t take = std::min(room, piece.size());
    pending_.append(piece.substr(0, take));
    dropped_ += piece.size() - take;
    if (nl == std::string_view::npos) return;
    pending_ += '\n';
    // A copy of the exact size: the pending buffer is kept for the next line, and the queued
    // line holds no spare capacity.
    out.push_back(Line{std::string(pending_), std::exchange(dropped_, 0)});
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  if (pending_.empty() && dropped_ == 0) return std::nullopt;
  Line line{std::string(pending_), std::exchange(dropped_, 0)};
  pending_ = std::string();
  return line;
}

// ---- ChildEvents ----

ChildEvents::ChildEvents(std::shared_ptr<detail::ChildShared> shared) : shared_(std::move(shared)) {}

ChildEvents& ChildEvents::operator=(ChildEvents&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ChildEvents::~ChildEvents() { close(); }

std::optional<ChildEvent> ChildEvents::next() {
  if (!shared_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return !shared_->queue.empty() || shared_->ended || shared_->closed; });
  if (shared_->closed || shared_->queue.empty()) return std::nullopt;
  ChildEvent event = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  shared_->queued_bytes -= detail::ChildShared::cost(event);
  const bool wake_reader = shared_->writer_waiting && shared_->queued_bytes <= EVENT_QUEUE_BYTES / 2;
  lock.unlock();
  if (wake_reader) shared_->room.notify_all();
  return event;
}

void ChildEvents::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->queue.clear();
    shared_->queued_bytes = 0;
  }
  shared_->changed.notify_all();
  shared_->room.notify_all();
}

// ---- ChildProcess ----

namespace {

// The process groups of the children whose handles have not killed them yet. A pid leaves the
// set before its child is reaped, so a group id in it is never one that the system reused.
struct LiveGroups {
  std::mutex mutex;
  std::set<pid_t> pgids;
};

LiveGroups& live_groups() {
  static auto* groups = new LiveGroups;  // process-wide and never destroyed: detached threads use it
  return *groups;
}

void forget_group(pid_t pgid) {
  LiveGroups& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  groups.pgids.erase(pgid);
}

}  // namespace

void kill_all_child_groups() noexcept {
  LiveGroups& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  for (pid_t pgid : groups.pgids) ::kill(-pgid, SIGKILL);
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, pid_t guard_pid, int guard_fd,
                           std::shared_ptr<detail::ChildShared> shared)
    : pid_(pid), stdin_fd_(stdin_fd), guard_pid_(guard_pid), guard_fd_(guard_fd), shared_(std::move(shared)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_.exchange(-1)),
      stdin_fd_(other.stdin_fd_.exchange(-1)),
      guard_pid_(other.guard_pid_.exchange(-1)),
      guard_fd_(other.guard_fd_.exchange(-1)),
      shared_(std::move(other.shared_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Result<void> ignored = kill();
    (void)ignored;
    pid_.store(other.pid_.exchange(-1));
    stdin_fd_.store(other.stdin_fd_.exchange(-1));
    guard_pid_.store(other.guard_pid_.exchange(-1));
    guard_fd_.store(other.guard_fd_.exchange(-1));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Result<void> ignored = kill();
  (void)ignored;
}

// One byte tells the guard that the group is taken care of; the end of file alone would tell it
// that the shell died. Then the guard is reaped.
void ChildProcess::release_guard() {
  if (int fd = guard_fd_.exchange(-1); fd >= 0) {
    const char done = 1;
    ssize_t n;
    do n = ::write(fd, &done, 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
  }
  if (pid_t guard = guard_pid_.exchange(-1); guard > 0) {
    pid_t reaped;
    do reaped = ::waitpid(guard, nullptr, 0);
    while (reaped < 0 && errno == EINTR);
  }
}

Result<void> ChildProcess::kill() {
  const pid_t pid = pid_.exchange(-1);
  if (pid <= 0) return {};
  forget_group(pid);
  // The signal goes first: a child that saw its standard input end first could still act on it.
  const int kill_error = ::kill(-pid, SIGKILL) != 0 ? errno : 0;
  if (int fd = stdin_fd_.exchange(-1); fd >= 0) ::close(fd);  // no retry: the number may be reused

  if (kill_error != 0 && kill_error != ESRCH) {
    int err = kill_error;
    // The group may still run: waiting for it could block forever. Reap only if it is gone, and
    // leave the guard watching, so the group still dies with the shell.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::optional<std::int32_t> code, signal;
      split_exit_status(status, code, signal);
      shared_->record_exit(code, signal);
    }
    return Error{"kill process group " + std::to_string(pid) + ": " + errno_text(err)};
  }
  int status = 0;
  pid_t reaped;
  do reaped = ::waitpid(pid, &status, 0);
  while (reaped < 0 && errno == EINTR);
  const int wait_error = errno;
  release_guard();
  if (reaped != pid) return Error{"wait for process " + std::to_string(pid) + ": " + errno_text(wait_error)};
  std::optional<std::int32_t> code, signal;
  split_exit_status(status, code, signal);
  shared_->record_exit(code, signal);
  return {};
}

// ---- Command ----

Command& Command::env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::envs(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) env_[name] = value;
  return *this;
}

Result<std::pair<ChildEvents, ChildProcess>> Command::spawn() const {
  const std::string path = program_.string();
  auto fail = [&path](const std::string& cause) { return Error{"spawn " + path + ": " + cause}; };

  auto in = make_pipe("stdin");
  if (!in.ok()) return fail(in.error().text);
  auto out = make_pipe("stdout");
  if (!out.ok()) return fail(out.error().text);
  auto err = make_pipe("stderr");
  if (!err.ok()) return fail(err.error().text);
  auto report = make_pipe("exec report");
  if (!report.ok()) return fail(report.error().text);
  auto guard_pipe = make_pipe("guard");
  if (!guard_pipe.ok()) return fail(guard_pipe.error().text);

  auto shared = std::make_shared<detail::ChildShared>();
  auto exit_notice = os::Notifier::create();
  if (!exit_notice.ok()) return fail(exit_notice.error().text);
  shared->exit_notice = std::move(exit_notice).value();

  std::vector<std::string> env = merged_environment(env_);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};

  ForkPlan plan;
  plan.path = path.c_str();
  plan.argv = argv;
  plan.envp = envp.data();
  plan.in_fd = in.value().first.get();
  plan.out_fd = out.value().second.get();
  plan.err_fd = err.value().second.get();
  plan.report_fd = report.value().second.get();
  plan.guard_fd = guard_pipe.value().first.get();
  plan.parent = ::getpid();
  plan.max_fd = highest_descriptor();

  pid_t pid = -1;
  pid_t guard = -1;
  int fork_error = 0;
  Result<void> forked = on_spawner_thread([&] {
    pid = ::fork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) {
      fork_error = errno;
      return;
    }
    plan.pgid = pid;
    guard = ::fork();
    if (guard == 0) guard_main(plan);
    if (guard < 0) fork_error = errno;
  });
  // The child's ends belong to the child alone; holding them would hide its end of file.
  in.value().first.reset();
  out.value().second.reset();
  err.value().second.reset();
  report.value().second.reset();
  guard_pipe.value().first.reset();
  if (!forked.ok()) return fail(forked.error().text);
  if (pid < 0) return fail("fork: " + errno_text(fork_error));
  {
    LiveGroups& groups = live_groups();
    std::lock_guard lock(groups.mutex);
    groups.pgids.insert(pid);
  }
  // From here on the handle kills, reaps and stands the guard down on every way out.
  ChildProcess child(pid, in.value().second.release(), guard, guard < 0 ? -1 : guard_pipe.value().second.release(),
                     shared);
  if (guard < 0) return fail("fork guard: " + errno_text(fork_error));

  int exec_error = 0;
  ssize_t n;
  do n = ::read(report.value().first.get(), &exec_error, sizeof exec_error);
  while (n < 0 && errno == EINTR);
  if (n > 0) return fail(errno_text(exec_error));

  Result<void> reader = start_thread(
      [shared, o = std::make_shared<UniqueFd>(std::move(out.value().first)),
       e = std::make_shared<UniqueFd>(std::move(err.value().first))] { read_output(shared, std::move(*o), std::move(*e)); });
  if (!reader.ok()) return fail(reader.error().text);
  Result<void> watcher = start_thread([shared, pid] { watch_exit(shared, pid); });
  if (!watcher.ok()) return fail(watcher.error().text);
  return std::pair{ChildEvents(shared), std::move(child)};
}

// ---- ChildProcesses ----

Result<Command> ChildProcesses::sidecar_in(const std::vector<std::string>& external_bin,
                                           const std::filesystem::path& executable_dir, std::string_view name) {
  for (const std::string& entry : external_bin) {
    if (std::filesystem::path(entry).filename() == std::filesystem::path(name))
      return Command(executable_dir / std::filesystem::path(name));
  }
  return Error{"program " + std::string(name) + " is not listed in bundle.externalBin"};
}

Result<Command> ChildProcesses::sidecar(const App& app, std::string_view name) const {
  Result<std::filesystem::path> dir = app.executable_dir();
  if (!dir.ok()) return dir.error();
  return sidecar_in(app.context().config.bundle.externalBin, dir.value(), name);
}

}  // namespace platform
