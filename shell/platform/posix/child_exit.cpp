/*
 * Both paths by which a child's exit reaches ChildShared::record_exit: the watcher's waitid, which
 * does not reap, and a status already reaped by waitpid.
 */
#include "platform/posix/child_exit.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/child_event_queue.h"

namespace platform::detail {

void watch_child_exit(std::shared_ptr<ChildShared> shared, pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
  // si_status is the exit code for CLD_EXITED, and otherwise the signal that ended the child.
  if (info.si_code == CLD_EXITED) shared->record_exit(info.si_status, std::nullopt);
  else shared->record_exit(std::nullopt, info.si_status);
}

void record_wait_status(ChildShared& shared, int status) {
  std::optional<std::int32_t> code, signal;
  // A status that is neither exited nor signaled records both as empty.
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) signal = WTERMSIG(status);
  shared.record_exit(code, signal);
}

}  // namespace platform::detail
