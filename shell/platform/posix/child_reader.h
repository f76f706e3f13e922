// The reader thread of one child: both output pipes into the child's event queue, a line at a
// time, then Terminated. Internal to the child-process facility.
//
// Threads: read_child_output is the body of a thread of its own, one per child, started by
// Command::spawn; it is the only producer of the child's queue (ChildShared) and takes the
// queue's mutex only through ChildShared's methods. It blocks in poll() or in push() while the
// queue is full, never while holding a lock.
// Ownership: the thread owns the read ends of the child's standard output and error, and closes
// each when its stream is done; it holds the shared record until it returns.
#pragma once

#include <memory>

#include "platform/unique_fd.h"

namespace platform::detail {

struct ChildShared;

// Turns both pipes into line events until both reached end of file and the child's exit is
// known, or until the child exited and what it left in the pipes was read (a process it started
// may hold the pipes open for much longer). Ends with Terminated, then ends the queue. When the
// pipes can no longer be polled, the stream ends after an Error event, without Terminated.
void read_child_output(std::shared_ptr<ChildShared> shared, UniqueFd out, UniqueFd err);

}  // namespace platform::detail
