// The spawner thread: the one thread of the process that forks children, for the life of the
// process. Internal to the child-process facility.
//
// Why one long-lived thread: the parent death signal (os::die_with_parent) fires when the
// forking *thread* ends, so children must not be forked by a thread that may end first.
// Threads and locks: on_spawner_thread may be called on any thread, also by several at once; the
// jobs run one after another on the spawner thread, in the order they were queued. The spawner's
// mutex guards its job queue and its owner process; it is held only to queue or take a job, and
// never while a job runs. The thread blocks every signal, and the processes it forks inherit
// that mask. A process forked from this one without exec has the record but not the thread, and
// starts one of its own on its first call.
#pragma once

#include <functional>

#include "platform/result.h"

namespace platform::detail {

// Runs `job` on the spawner thread and returns once it has run. Fails only when the spawner
// thread cannot be started ("spawner thread: <cause>"); `job` has not run then. An exception
// escaping `job` is reported at the boundary (run_reporting) and the caller released. `job` may
// use what the caller's frame holds, since the caller waits for it.
[[nodiscard]] Result<void> on_spawner_thread(std::function<void()> job);

}  // namespace platform::detail
