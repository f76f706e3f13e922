/*
 * Implements the shared record of one child between its output reader thread and a single
 * consumer. The reader pushes events, blocking while the byte budget is exceeded until next() has
 * drained the queue to half. next() blocks until there is an event, the reader's end or a close.
 * close() drops what is queued and frees a blocked push, after which pushes are discarded. The
 * exit status is stored once by record_exit, read by terminated_event.
 */
#include "platform/child_event_queue.h"

#include <cassert>
#include <utility>

namespace platform {
namespace detail {

void ChildShared::push(ChildEvent event) {
  const std::size_t size = cost(event);
  bool wake_consumer = false;
  {
    std::unique_lock lock(mutex);
    assert(!ended && "an event after the reader's end");
    // Blocks only a non-empty queue that this event would push past the budget, and then waits for
    // half, not just for room.
    if (!closed && !queue.empty() && queued_bytes + size > EVENT_QUEUE_BYTES) {
      writer_waiting = true;
      room.wait(lock, [&] { return closed || queued_bytes <= EVENT_QUEUE_BYTES / 2; });
      writer_waiting = false;
    }
    if (closed) return;
    // The consumer sleeps only on an empty queue, so only the empty-to-non-empty step needs a
    // wake-up.
    wake_consumer = queue.empty();
    queue.push_back(std::move(event));
    queued_bytes += size;
  }
  if (wake_consumer) changed.notify_all();
}

void ChildShared::record_exit(std::optional<std::int32_t> exit_code, std::optional<std::int32_t> exit_signal) {
  {
    std::lock_guard lock(mutex);
    if (!exit_known) {
      exit_known = true;
      code = exit_code;
      signal = exit_signal;
    }
  }
  // Raised on every call, also when the exit was already known.
  exit_notice.notify();
}

ChildEvent ChildShared::terminated_event() {
  ChildEvent terminated{ChildEvent::Kind::Terminated};
  std::lock_guard lock(mutex);
  terminated.code = code;
  terminated.signal = signal;
  return terminated;
}

void ChildShared::end() {
  {
    std::lock_guard lock(mutex);
    assert(!ended && "the reader ends once");
    ended = true;
  }
  changed.notify_all();
}

}  // namespace detail

ChildEvents::ChildEvents(std::shared_ptr<detail::ChildShared> shared) : shared_(std::move(shared)) {}

// Closing first releases a reader blocked on the queue this object gave up.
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
  // After close, events still queued are not returned; an empty queue here means the reader ended.
  if (shared_->closed || shared_->queue.empty()) return std::nullopt;
  ChildEvent event = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  shared_->queued_bytes -= detail::ChildShared::cost(event);
  // Wakes the reader only once the queue is at half the budget, matching push's wait condition.
  const bool wake_reader = shared_->writer_waiting && shared_->queued_bytes <= EVENT_QUEUE_BYTES / 2;
  lock.unlock();
  if (wake_reader) shared_->room.notify_all();
  return event;
}

void ChildEvents::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->queue.clear();
    shared_->queued_bytes = 0;
  }
  shared_->changed.notify_all();
  // Frees a push blocked for room, which then sees closed and drops its event.
  shared_->room.notify_all();
}

}  // namespace platform
