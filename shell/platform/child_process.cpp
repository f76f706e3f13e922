#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/panic_sink.h"

extern char** environ;

namespace platform {
namespace detail {

// State shared by the consumer (ChildEvents), the handle (ChildProcess), the reader thread and
// the exit watcher thread of one child; freed when the last of them lets go.
// Guarded by mutex: queue, ended, closed, code, signal, exit_known.
// Fixed after creation: exit_event (an eventfd, owned, closed by the destructor).
// Invariants: `ended` is set once, by the reader, after its last push; `exit_known` is set once,
// by whichever of the exit watcher and kill() learns the status first, before it pokes
// `exit_event`. No other lock is taken while `mutex` is held.
struct ChildShared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ChildEvent> queue;
  bool ended = false;
  bool closed = false;
  bool exit_known = false;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  int exit_event = -1;

  ~ChildShared() {
    if (exit_event >= 0) ::close(exit_event);  // no retry: the number may already be reused
  }

  void push(ChildEvent event) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      queue.push_back(std::move(event));
    }
    changed.notify_all();
  }

  // Records how the child ended (first caller wins) and wakes the reader. An eventfd, unlike a
  // pipe, cannot raise SIGPIPE when the reader has already gone.
  void record_exit(std::optional<std::int32_t> exit_code, std::optional<std::int32_t> exit_signal) {
    {
      std::lock_guard lock(mutex);
      if (!exit_known) {
        exit_known = true;
        code = exit_code;
        signal = exit_signal;
      }
    }
    std::uint64_t one = 1;
    ssize_t n;
    do n = ::write(exit_event, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  }
};

}  // namespace detail

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Move-only owner of one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // no retry on EINTR: the number may already be reused
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends close-on-exec; the child gets its ends through dup2, which clears the flag.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(const char* what) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::string("pipe for ") + what + ": " + errno_text(errno)};
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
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
  std::array<Stream, 2> streams{Stream{std::move(out), ChildEvent::Kind::Stdout, "stdout", {}},
                                Stream{std::move(err), ChildEvent::Kind::Stderr, "stderr", {}}};
  std::vector<std::string> lines;
  std::vector<char> buffer(64 * 1024);

  auto emit_lines = [&](Stream& s) {
    for (std::string& line : lines) shared->push(ChildEvent{s.kind, std::move(line)});
    lines.clear();
  };
  auto finish = [&](Stream& s) {
    if (std::optional<std::string> rest = s.splitter.finish()) shared->push(ChildEvent{s.kind, std::move(*rest)});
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
    if (!exited) fds[count++] = pollfd{shared->exit_event, POLLIN, 0};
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
      std::uint64_t value;
      ssize_t ignored = ::read(shared->exit_event, &value, sizeof value);
      (void)ignored;
      exited = true;
      // The child is gone: whatever it wrote is in the pipes now, at most one pipe's capacity.
      // Read that much, then stop even if a process it started keeps writing into them.
      for (Stream& s : streams) {
        if (s.fd.get() < 0) continue;
        ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
        int capacity = ::fcntl(s.fd.get(), F_GETPIPE_SZ);
        size_t left = capacity > 0 ? static_cast<size_t>(capacity) : size_t{1} << 20;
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

}  // namespace

// ---- LineSplitter ----

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  size_t start = 0;
  size_t scan = pending_.size();  // earlier bytes hold no line feed
  pending_.append(bytes);
  for (size_t nl; (nl = pending_.find('\n', scan)) != std::string::npos; scan = start = nl + 1)
    out.push_back(pending_.substr(start, nl + 1 - start));
  pending_.erase(0, start);
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, std::string());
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
  return event;
}

void ChildEvents::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->queue.clear();
  }
  shared_->changed.notify_all();
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, std::shared_ptr<detail::ChildShared> shared)
    : pid_(pid), stdin_fd_(stdin_fd), shared_(std::move(shared)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      shared_(std::move(other.shared_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Result<void> ignored = kill();
    (void)ignored;
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Result<void> ignored = kill();
  (void)ignored;
}

Result<void> ChildProcess::kill() {
  if (pid_ <= 0) return {};
  pid_t pid = std::exchange(pid_, -1);
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));

  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) {
    int err = errno;
    // The group may still run: waiting for it could block forever. Reap only if it is gone.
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
  if (reaped != pid) return Error{"wait for process " + std::to_string(pid) + ": " + errno_text(errno)};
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

  auto shared = std::make_shared<detail::ChildShared>();
  shared->exit_event = ::eventfd(0, EFD_CLOEXEC);
  if (shared->exit_event < 0) return fail("eventfd: " + errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.value().first.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.value().second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.value().second.get(), STDERR_FILENO);
  // Descriptors that other threads or libraries opened without close-on-exec stay out too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);  // leader of a new group whose id is its own pid
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = merged_environment(env_);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends belong to the child alone; holding them would hide its end of file.
  in.value().first.reset();
  out.value().second.reset();
  err.value().second.reset();
  if (rc != 0) return fail(errno_text(rc));

  ChildProcess child(pid, in.value().second.release(), shared);
  Result<void> reader = start_thread(
      [shared, o = std::make_shared<UniqueFd>(std::move(out.value().first)),
       e = std::make_shared<UniqueFd>(std::move(err.value().first))] { read_output(shared, std::move(*o), std::move(*e)); });
  if (!reader.ok()) return fail(reader.error().text);  // `child` kills and reaps on the way out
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
