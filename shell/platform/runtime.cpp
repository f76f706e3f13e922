#include "platform/runtime.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace platform {

void Signal::notify() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Signal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

bool SteadyClock::wait_until(const std::shared_ptr<Signal>& signal, TimePoint deadline) {
  // A private signal for plain sleeps: nothing ever sets it, the wait ends at the deadline.
  std::shared_ptr<Signal> s = signal ? signal : std::make_shared<Signal>();
  std::unique_lock lock(s->mutex_);
  if (deadline == TimePoint::max()) {
    s->cv_.wait(lock, [&] { return s->set_; });
    return true;
  }
  return s->cv_.wait_until(lock, deadline, [&] { return s->set_; });
}

VirtualClock::VirtualClock(TimePoint start) : now_(start) {}

TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool VirtualClock::wait_until(const std::shared_ptr<Signal>& signal, TimePoint deadline) {
  std::shared_ptr<Signal> s = signal ? signal : std::make_shared<Signal>();
  const bool timed = deadline != TimePoint::max();
  auto wait = std::make_shared<Wait>(Wait{deadline, s});
  std::shared_ptr<WaitObserver> observer;
  Duration remaining{};
  {
    std::lock_guard lock(mutex_);
    if (timed) {
      waits_.push_back(wait);
      remaining = deadline - now_;
    }
    observer = observer_;
  }
  if (timed) {
    waits_changed_.notify_all();
    if (observer && *observer) (*observer)(remaining);
  }
  bool signalled;
  {
    std::unique_lock lock(s->mutex_);
    // now() takes mutex_ under the signal's mutex: the documented lock order. advance() takes
    // the signal's mutex only after releasing mutex_, so it cannot notify between this check
    // and the wait below.
    s->cv_.wait(lock, [&] {
      if (s->set_ || (timed && now() >= deadline)) return true;
      if (timed) {
        {
          std::lock_guard clock_lock(mutex_);
          ++sleeps_;
        }
        waits_changed_.notify_all();
      }
      return false;
    });
    signalled = s->set_;
  }
  if (timed) {
    {
      std::lock_guard lock(mutex_);
      waits_.erase(std::remove(waits_.begin(), waits_.end(), wait), waits_.end());
    }
    waits_changed_.notify_all();
  }
  return signalled;
}

std::size_t VirtualClock::advance(Duration by) {
  std::vector<std::shared_ptr<Signal>> due;
  std::size_t reached = 0;
  {
    std::lock_guard lock(mutex_);
    const TimePoint before = now_;
    if (by > Duration::zero()) now_ += by;
    for (const auto& w : waits_) {
      if (w->deadline > now_) continue;
      due.push_back(w->signal);
      if (w->deadline > before) ++reached;
    }
  }
  for (const auto& s : due) {
    // Taking the signal's mutex orders this notify after the waiter's check of now().
    std::lock_guard lock(s->mutex_);
    s->cv_.notify_all();
  }
  return reached;
}

std::size_t VirtualClock::pending_timed_waits() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

bool VirtualClock::await_timed_waits(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return waits_changed_.wait_for(lock, real_limit, [&] { return waits_.size() >= count; });
}

bool VirtualClock::await_sleeps(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return waits_changed_.wait_for(lock, real_limit, [&] { return sleeps_ >= count; });
}

void VirtualClock::set_wait_observer(WaitObserver observer) {
  auto shared = std::make_shared<WaitObserver>(std::move(observer));
  std::lock_guard lock(mutex_);
  observer_ = std::move(shared);
}

Runtime::Runtime(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Runtime& Runtime::global() {
  // Leaked on purpose: detached tasks may still use it while the process ends.
  static Runtime* runtime = new Runtime(backend::default_clock());
  return *runtime;
}

struct WorkQueue::State {
  explicit State(std::size_t max) : max_threads(max == 0 ? 1 : max) {}
  const std::size_t max_threads;
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;  // running work_loop
};

WorkQueue::WorkQueue(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

bool WorkQueue::submit(std::function<void()> work) const {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(work));
    // A running worker takes everything queued before it ends.
    if (state_->workers < state_->max_threads) {
      ++state_->workers;
      start = true;
    }
  }
  if (!start) return true;
  if (start_reporting_thread([state = state_] { work_loop(state); }).ok()) return true;
  std::lock_guard lock(state_->mutex);
  --state_->workers;
  if (state_->workers > 0) return true;  // a running worker takes it
  state_->queue.pop_back();
  return false;
}

void WorkQueue::work_loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      --state->workers;
      return;
    }
    std::function<void()> work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    run_reporting(work);
    work = nullptr;  // its captures are released outside the lock
    lock.lock();
  }
}

}  // namespace platform
