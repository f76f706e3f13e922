// How a child's exit becomes known: the exit watcher thread learns it without reaping the child,
// and ChildProcess::kill records the status it reaps; the first of them decides what Terminated
// reports. Internal to the child-process facility.
//
// Threads: watch_child_exit is the body of a thread of its own, one per child, started by
// Command::spawn; record_wait_status runs on the thread that reaped. Both only call
// ChildShared::record_exit, which takes the record's mutex and raises its notifier.
// Why without reaping: until kill() reaps it, the exited child keeps its process id, so the
// SIGKILL to its group can never reach a group that reused that id.
#pragma once

#include <sys/types.h>

#include <memory>

namespace platform::detail {

struct ChildShared;

// Waits (waitid with WNOWAIT) until the child `pid` has exited, then records its code or signal.
// Returns without recording when the child is no longer ours to wait for (ECHILD: kill() has
// reaped it and records the exit itself).
void watch_child_exit(std::shared_ptr<ChildShared> shared, pid_t pid);

// Records the exit that `status`, as waitpid reported it, describes.
void record_wait_status(ChildShared& shared, int status);

}  // namespace platform::detail
