// The process groups of the children whose handles have not killed them yet, for
// kill_all_child_groups (child_process.h). Internal to the child-process facility.
//
// Threads and locks: every function may be called on any thread. One process-wide record with
// its own mutex, held only to change the set or to send the signals of kill_all_child_groups
// (kill(2) neither blocks nor takes a lock); no other lock is taken while it is held.
// Invariant: a group leaves the set before its leader is reaped, so a group id in the set is
// never one that the system has given to another process.
// The record is never destroyed: detached threads may still use it while the process exits.
#pragma once

#include <sys/types.h>

namespace platform::detail {

// A newly forked child, leader of group `pgid`, whose handle now owns it.
void remember_child_group(pid_t pgid);
// The handle is about to kill and reap the leader of `pgid`.
void forget_child_group(pid_t pgid);

}  // namespace platform::detail
