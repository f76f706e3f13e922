// ChildProcess: the handle that owns a child's process group, its standard input and its guard.
// Thread rules are in child_process.h: any thread may kill, and the atomic exchanges make
// exactly one caller kill, reap and close.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/child_event_queue.h"
#include "platform/child_process.h"
#include "platform/posix/child_exit.h"
#include "platform/posix/child_groups.h"

namespace platform {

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
  detail::forget_child_group(pid);
  // The signal goes first: a child that saw its standard input end first could still act on it.
  const int kill_error = ::kill(-pid, SIGKILL) != 0 ? errno : 0;
  if (int fd = stdin_fd_.exchange(-1); fd >= 0) ::close(fd);  // no retry: the number may be reused

  if (kill_error != 0 && kill_error != ESRCH) {
    // The group may still run: waiting for it could block forever. Reap only if it is gone, and
    // leave the guard watching, so the group still dies with the shell.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) detail::record_wait_status(*shared_, status);
    return Error{"kill process group " + std::to_string(pid) + ": " + std::strerror(kill_error)};
  }
  int status = 0;
  pid_t reaped;
  do reaped = ::waitpid(pid, &status, 0);
  while (reaped < 0 && errno == EINTR);
  const int wait_error = errno;
  release_guard();
  if (reaped != pid) return Error{"wait for process " + std::to_string(pid) + ": " + std::strerror(wait_error)};
  detail::record_wait_status(*shared_, status);
  return {};
}

}  // namespace platform
