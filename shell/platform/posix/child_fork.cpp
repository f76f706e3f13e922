#include "platform/posix/child_fork.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/os.h"

namespace platform::detail {
namespace {

// Closes every descriptor from `first` to `last` (both included; `last` may be UINT_MAX).
void close_range_of(unsigned first, unsigned last, int max_fd) {
  if (first > last) return;
  if (os::close_range(first, last)) return;
  for (unsigned fd = first; fd <= last && fd <= static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

// Every descriptor from 3 on but `keep` (which must be at least 3; the spawning call checks).
void close_all_but(int keep, int max_fd) {
  close_range_of(3, static_cast<unsigned>(keep) - 1, max_fd);
  close_range_of(static_cast<unsigned>(keep) + 1, UINT_MAX, max_fd);
}

}  // namespace

int highest_descriptor() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 && limit < (1 << 20) ? static_cast<int>(limit) - 1 : (1 << 16);
}

void exec_child(const ForkPlan& plan) {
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

void guard_main(const ForkPlan& plan) {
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

}  // namespace platform::detail
