// ChildShared: the bounded queue of one child's events and what is known of its exit, the one
// record that the consumer (ChildEvents), the handle (ChildProcess), the reader thread and the
// exit watcher thread of that child share. Internal to the child-process facility.
//
// Threads: every method may be called on any thread. The record's mutex guards queue,
// queued_bytes, writer_waiting, ended, closed, code, signal and exit_known; it is taken only
// inside the methods below and ChildEvents', never held when they return, never held while
// anything else is locked or called (the notifier is raised after it is released). Fixed after
// creation: exit_notice.
// Roles: the reader thread is the only producer (push, then end once); one consumer thread at a
// time takes events (ChildEvents::next) or drops them (close); record_exit may come from the
// exit watcher and from ChildProcess::kill, on any thread.
// Invariants:
//   - `ended` is set once, by the reader, after its last push;
//   - `exit_known` is set once, by whichever of the exit watcher and kill() learns the status
//     first, before it raises `exit_notice`; code and signal do not change afterwards;
//   - queued_bytes is the cost() sum of `queue`, and exceeds EVENT_QUEUE_BYTES only by the one
//     event that was pushed into an empty queue.
// Ownership: shared_ptr; freed when the last of the four holders lets go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/child_process.h"
#include "platform/os.h"

namespace platform::detail {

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

  // Reader only, before end(). Queues `event`, first waiting while the queue is full. An empty
  // queue always takes one event, so a line of any allowed length gets through. A full queue is
  // refilled only once the consumer has taken half of it, and each side wakes the other only
  // when it waits, so a flood of short lines is not a ping-pong of wake-ups per line. Dropped
  // once the consumer has closed.
  void push(ChildEvent event);

  // Records how the child ended (first caller wins) and wakes the reader, also when the reader
  // has already gone.
  void record_exit(std::optional<std::int32_t> exit_code, std::optional<std::int32_t> exit_signal);

  // A Terminated event with the exit recorded so far (none when it is not known).
  ChildEvent terminated_event();

  // Reader only, once, after its last push: the consumer's next() returns empty once the queue
  // is drained.
  void end();
};

}  // namespace platform::detail
