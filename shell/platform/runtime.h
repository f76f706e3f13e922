// The async runtime: tasks, a blocking pool, sleeps and deadlines, join handles. Every wait of
// the shell goes through its one Clock, so tests run the shell's 30 s, 5 s, 1.2 s and 24 h in
// virtual time (VirtualClock) while the product uses the steady clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/panic_sink.h"
#include "platform/result.h"

namespace platform {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A one-shot flag that clock waits can end on. Thread-safe; set once, never cleared.
// Guarded by mutex_: set_. Clocks lock mutex_ while they decide whether to keep waiting, so a
// notify() between that decision and the wait is never lost.
class Signal {
 public:
  // Sets the flag and wakes every thread waiting on it. Idempotent.
  void notify();
  bool is_set() const;

 private:
  friend class SteadyClock;
  friend class VirtualClock;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The one source of "now" and of every timed wait in the shell, so that tests can run the
// 5 s, 30 s and 24 h waits in virtual time. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks the calling thread (any thread: task, pool or plain) until `signal` is set or
  // now() >= deadline. Returns true when the signal is set; a set signal wins over a passed
  // deadline. `signal` may be null for a plain sleep. TimePoint::max() waits for the signal only.
  virtual bool wait_until(const std::shared_ptr<Signal>& signal, TimePoint deadline) = 0;
};

// The real monotonic clock; the product runs on it.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override;
  bool wait_until(const std::shared_ptr<Signal>& signal, TimePoint deadline) override;
};

// Time that moves only when advance() is called. Waits whose deadline is reached by an advance
// wake up, plain threads included. Guarded by mutex_: now_, waits_, sleeps_, observer_. Lock order:
// a Signal's mutex may be held while mutex_ is taken, never the reverse.
class VirtualClock final : public Clock {
 public:
  // Called for every new wait with a finite deadline, before it blocks, with the time left
  // until its deadline (zero or negative when already due). Runs on the waiting thread, with
  // no lock held; must not wait on this clock.
  using WaitObserver = std::function<void(Duration remaining)>;

  explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

  TimePoint now() const override;
  bool wait_until(const std::shared_ptr<Signal>& signal, TimePoint deadline) override;

  // Moves time forward by `by` (negative values are ignored) and wakes every wait that is due.
  // Returns how many timed waits had their deadline reached by this advance.
  std::size_t advance(Duration by);
  // Number of waits with a finite deadline in progress right now.
  std::size_t pending_timed_waits() const;
  // Test helper: blocks in real time until at least `count` timed waits are in progress or
  // `real_limit` passes; returns whether the count was reached.
  bool await_timed_waits(std::size_t count, std::chrono::milliseconds real_limit) const;
  // Test helper: blocks in real time until timed waits have gone to sleep `count` times in all
  // (each once when it starts, and once more whenever a wake-up finds it not over) or
  // `real_limit` passes; returns whether the count was reached.
  bool await_sleeps(std::size_t count, std::chrono::milliseconds real_limit) const;
  void set_wait_observer(WaitObserver observer);

 private:
  struct Wait {
    TimePoint deadline;
    std::shared_ptr<Signal> signal;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable waits_changed_;
  TimePoint now_;
  std::vector<std::shared_ptr<Wait>> waits_;
  std::size_t sleeps_ = 0;
  std::shared_ptr<WaitObserver> observer_;
};

namespace backend {
// The clock of the process-wide runtime, defined by what the executable is, not by its toolkit:
// the product (product/, whatever its backend) answers the steady clock; the test executable
// (headless/) a virtual clock when its test driver asks for one.
std::shared_ptr<Clock> default_clock();
}  // namespace backend

namespace detail {
template <class T>
struct JoinState {
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  std::mutex mutex;                 // guards result
  std::optional<Result<T>> result;  // set once, right before done is notified
};
}  // namespace detail

// Handle of a spawned task or blocking call. Copyable; copies share the one result. Dropping
// every handle detaches the task, which runs on regardless. Any thread may wait.
template <class T>
class JoinHandle {
 public:
  JoinHandle(std::shared_ptr<detail::JoinState<T>> state, std::shared_ptr<Clock> clock)
      : state_(std::move(state)), clock_(std::move(clock)) {}

  // Waits until the task has finished or the clock reaches `deadline`; true when finished.
  // A finished task wins when both hold at the same moment.
  bool wait_until(TimePoint deadline) const { return clock_->wait_until(state_->done, deadline); }
  bool wait_for(Duration timeout) const { return wait_until(clock_->now() + timeout); }
  // Waits without limit. The task's value, or an Error when it threw or could not be started.
  Result<T> join() const {
    clock_->wait_until(state_->done, TimePoint::max());
    std::lock_guard lock(state_->mutex);
    return *state_->result;
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
  std::shared_ptr<Clock> clock_;
};

// Tasks, blocking calls, sleeps and deadlines, all on one Clock. Thread-safe.
// Tasks are plain blocking code: each spawned task and each blocking call gets a thread of its
// own, so a task that sleeps 24 h or waits for a dialog never starves another. An exception that
// escapes a body is reported at the boundary (run_reporting) and turns into the handle's Error.
class Runtime {
 public:
  explicit Runtime(std::shared_ptr<Clock> clock);

  // The process-wide runtime, created on first use with backend::default_clock(). Never
  // destroyed, so detached tasks may outlive main().
  static Runtime& global();

  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  TimePoint now() const { return clock_->now(); }
  void sleep_for(Duration d) const { clock_->wait_until(nullptr, clock_->now() + d); }
  void sleep_until(TimePoint t) const { clock_->wait_until(nullptr, t); }

  // Runs `fn` as a detached task. The handle yields its value or an Error.
  template <class F>
  auto spawn(F&& fn) const -> JoinHandle<std::invoke_result_t<std::decay_t<F>>> {
    return start<std::invoke_result_t<std::decay_t<F>>>(std::forward<F>(fn));
  }
  // Runs a blocking call (a modal dialog, a long file operation) off the caller's thread.
  template <class F>
  auto spawn_blocking(F&& fn) const -> JoinHandle<std::invoke_result_t<std::decay_t<F>>> {
    return start<std::invoke_result_t<std::decay_t<F>>>(std::forward<F>(fn));
  }

 private:
  template <class T, class F>
  JoinHandle<T> start(F&& fn) const {
    auto state = std::make_shared<detail::JoinState<T>>();
    auto body = [state, fn = std::forward<F>(fn)]() mutable {
      std::optional<Result<T>> outcome;
      if (std::exception_ptr error = run_reporting([&] {
            if constexpr (std::is_void_v<T>) {
              fn();
              outcome.emplace();
            } else {
              outcome.emplace(fn());
            }
          }))
        outcome.emplace(Error{"task failed: " + exception_text(error).value_or("unknown exception")});
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(outcome);
      }
      state->done->notify();
    };
    Result<void> started = start_reporting_thread(std::move(body));
    if (!started.ok()) {
      {
        std::lock_guard lock(state->mutex);
        state->result.emplace(Error{started.error().text});
      }
      state->done->notify();
    }
    return JoinHandle<T>(state, clock_);
  }

  std::shared_ptr<Clock> clock_;
};

// Runs submitted work on at most `max_threads` threads of its own, in the order submitted: work
// beyond that waits in the queue, not in a thread each. A worker starts when work comes while
// fewer than `max_threads` run, and ends when it finds the queue empty. An exception that escapes a piece of
// work is reported at the boundary (run_reporting); the worker goes on.
// Thread-safe. The state is shared with the workers, so the queue may be dropped while they run.
// Guarded by State::mutex: queue, workers.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t max_threads);
  // Queues `work`. False (and the work dropped) only when no worker runs and none can start.
  bool submit(std::function<void()> work) const;

 private:
  struct State;
  static void work_loop(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
