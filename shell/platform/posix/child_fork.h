// What runs in a process forked for a child, before its program starts: the child itself up to
// its exec, and the guard process that kills the child's group when the shell dies. Internal to
// the child-process facility.
//
// Threads and locks: exec_child and guard_main run in the forked process only, which has one
// thread, a copy of the shell's memory and possibly locks that other threads held at the fork.
// So they use only async-signal-safe calls: nothing allocates, takes a lock or throws, and
// everything they need is prepared in the ForkPlan before the fork. They are forked from the
// spawner thread (spawner_thread.h), whose signals are all blocked, so no handler of the shell
// runs in them.
// Ownership: the plan borrows every descriptor and string it names from the spawning call,
// which keeps them until the fork is done.
#pragma once

#include <sys/types.h>

namespace platform::detail {

struct ForkPlan {
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  int report_fd = -1;  // write end: the child writes errno here when exec fails; at least 3
  int guard_fd = -1;   // read end of the guard's pipe; at least 3
  pid_t parent = -1;
  pid_t pgid = -1;     // the child's group, for the guard
  int max_fd = 0;      // the highest descriptor to close where the system has no close_range
};

// The highest descriptor a process may have open, for `ForkPlan::max_fd`. Before the fork.
int highest_descriptor();

// In the forked child: a new process group led by itself, the parent death signal, the pipes as
// its standard streams, every other descriptor closed, every signal at its default and none
// blocked, then the program. When the exec fails, its errno goes to `report_fd` and the child
// exits with 127.
[[noreturn]] void exec_child(const ForkPlan& plan);

// In the forked guard of one child's group. It keeps nothing of the shell but the read end of
// its pipe (no standard streams, so it holds no pipe of whoever started the shell) and waits: a
// byte means the handle took care of the group, end of file means the shell died, and the
// guard then sends SIGKILL to the group. Its signals stay blocked, so a terminal's SIGINT or
// SIGHUP to the shell's group leaves it watching until the shell is really gone.
[[noreturn]] void guard_main(const ForkPlan& plan);

}  // namespace platform::detail
