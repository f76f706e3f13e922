// The runtime's clocks, sleeps and join handles. Everything timed runs on a VirtualClock, so the
// 5 s / 30 s / 24 h waits of the shell are exercised without waiting for them.

#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kRealLimit = 5000ms;  // generous bound for thread start-up on a loaded machine

struct VirtualRuntime {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Runtime runtime{clock};
};

// Waits on one signal share its wake-ups: the advance that ends the earlier deadline wakes the
// later wait too, which must see that its own deadline is still ahead and go back to sleep.
TEST(VirtualClock, AWaitWokenBeforeItsDeadlineGoesBackToSleep) {
  VirtualRuntime vr;
  const TimePoint start = vr.clock->now();
  std::atomic<bool> release{false};
  auto task = vr.runtime.spawn([&] {
    while (!release) std::this_thread::yield();
  });
  struct Waiter {
    Duration timeout;
    std::atomic<bool> returned{false};
    bool finished = true;
    TimePoint returned_at{};
  };
  Waiter early{5s}, late{30s};
  std::vector<std::thread> threads;
  for (Waiter* w : {&early, &late})
    threads.emplace_back([&, w] {
      w->finished = task.wait_until(start + w->timeout);
      w->returned_at = vr.clock->now();
      w->returned = true;
    });
  ASSERT_TRUE(vr.clock->await_sleeps(2, kRealLimit));

  EXPECT_EQ(vr.clock->advance(5s), 1u);
  threads[0].join();
  EXPECT_FALSE(early.finished);
  EXPECT_EQ(early.returned_at - start, 5s);
  // The late wait was woken by the same notification: a third sleep is its going back.
  ASSERT_TRUE(vr.clock->await_sleeps(3, kRealLimit));
  EXPECT_FALSE(late.returned.load());
  EXPECT_EQ(vr.clock->pending_timed_waits(), 1u);

  vr.clock->advance(25s);
  threads[1].join();
  EXPECT_FALSE(late.finished);
  EXPECT_EQ(late.returned_at - start, 30s);
  release = true;
  EXPECT_TRUE(task.join().ok());
}

TEST(VirtualClock, AdvanceWakesExactlyTheDueSleepers) {
  VirtualRuntime vr;
  const TimePoint start = vr.clock->now();
  const std::vector<Duration> sleeps = {5s, 30s, 24h};
  std::vector<std::atomic<bool>> woke(sleeps.size());
  std::vector<TimePoint> woke_at(sleeps.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sleeps.size(); ++i)
    threads.emplace_back([&, i] {
      vr.runtime.sleep_for(sleeps[i]);
      woke_at[i] = vr.clock->now();
      woke[i] = true;
    });
  ASSERT_TRUE(vr.clock->await_timed_waits(3, kRealLimit));

  // Each step reaches exactly one more deadline. A sleeper that is due must wake (seen within
  // the real-time limit); once it has, the sleepers not due yet must all still be waiting.
  const struct { Duration advance; std::size_t due; } steps[] = {{5s, 0}, {25s, 1}, {24h - 30s, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.due);
    EXPECT_EQ(vr.clock->advance(step.advance), 1u) << "deadlines reached by this advance";
    auto deadline = std::chrono::steady_clock::now() + kRealLimit;
    while (!woke[step.due] && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(woke[step.due].load()) << "a due sleeper was not woken";
    for (std::size_t i = step.due + 1; i < sleeps.size(); ++i) EXPECT_FALSE(woke[i].load()) << i;
    EXPECT_EQ(vr.clock->pending_timed_waits(), sleeps.size() - step.due - 1);
  }
  for (auto& t : threads) t.join();
  // Woken by the advance that reached each deadline, not by an earlier one.
  for (std::size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(woke_at[i] - start, sleeps[i]) << i;
}

TEST(VirtualClock, ObserverHearsEveryTimedWaitWithTheTimeLeft) {
  VirtualRuntime vr;
  std::mutex m;
  std::vector<Duration> heard;
  vr.clock->set_wait_observer([&](Duration left) {
    std::lock_guard lock(m);
    heard.push_back(left);
  });
  std::thread t([&] { vr.runtime.sleep_for(30s); });
  ASSERT_TRUE(vr.clock->await_timed_waits(1, kRealLimit));
  vr.clock->advance(30s);
  t.join();
  // A join without a deadline is no timer and is not heard.
  auto handle = vr.runtime.spawn([] { return 1; });
  ASSERT_TRUE(handle.join().ok());
  std::lock_guard lock(m);
  EXPECT_EQ(heard, std::vector<Duration>{30s});
}

TEST(JoinHandle, DeadlineAndResultRaces) {
  // The deadline wait of the launch check: the result may come first, the deadline may pass
  // first (and the late result is still taken afterwards), or both may hold at once.
  VirtualRuntime vr;

  {  // result first
    auto handle = vr.runtime.spawn([] { return 7; });
    EXPECT_TRUE(handle.wait_for(5s));
    EXPECT_EQ(handle.join().value(), 7);
  }
  {  // deadline first, late result taken afterwards
    std::atomic<bool> release{false};
    auto handle = vr.runtime.spawn([&] {
      while (!release) std::this_thread::yield();
      return std::string("late");
    });
    std::atomic<bool> finished_in_time{true};
    std::thread waiter([&] { finished_in_time = handle.wait_for(5s); });
    ASSERT_TRUE(vr.clock->await_timed_waits(1, kRealLimit));
    vr.clock->advance(5s);
    waiter.join();
    EXPECT_FALSE(finished_in_time.load());
    release = true;
    EXPECT_EQ(handle.join().value(), "late");
  }
  {  // both ready when the waiter looks: the result wins
    auto handle = vr.runtime.spawn([] { return 1; });
    ASSERT_TRUE(handle.join().ok());
    EXPECT_TRUE(handle.wait_until(vr.clock->now() - 1s));
  }
}

std::atomic<int> g_panics{0};
std::atomic<int> g_exceptions{0};
void count_panic(const std::string&, const std::source_location&) { ++g_panics; }
void count_exception(std::exception_ptr, const std::source_location&) { ++g_exceptions; }

TEST(JoinHandle, TaskThatThrowsYieldsAnErrorAndIsReportedOnce) {
  // Without an exception reporter the text goes to the panic reporter; with one, only to it (the
  // shell's knows a panic that was reported already while it unwound).
  const struct { ExceptionReporter exception_reporter; int panics, exceptions; } cases[] = {
      {nullptr, 1, 0},
      {&count_exception, 0, 1},
  };
  for (const auto& c : cases) {
    set_panic_reporter(&count_panic);
    set_exception_reporter(c.exception_reporter);
    g_panics = 0;
    g_exceptions = 0;
    Runtime runtime(std::make_shared<SteadyClock>());
    auto failing = runtime.spawn([]() -> int { throw std::runtime_error("boom"); });
    auto result = failing.join();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find("boom"), std::string::npos) << result.error().text;
    EXPECT_EQ(g_panics.load(), c.panics);
    EXPECT_EQ(g_exceptions.load(), c.exceptions);
  }
  set_panic_reporter(nullptr);
  set_exception_reporter(nullptr);

  Runtime runtime(std::make_shared<SteadyClock>());
  EXPECT_TRUE(runtime.spawn_blocking([] {}).join().ok());
}

TEST(SteadyClock, WaitEndsOnSignalOrDeadline) {
  SteadyClock clock;
  auto signal = std::make_shared<Signal>();
  std::thread setter([&] { signal->notify(); });
  EXPECT_TRUE(clock.wait_until(signal, TimePoint::max()));
  setter.join();
  EXPECT_FALSE(clock.wait_until(std::make_shared<Signal>(), clock.now() + 1ms));
}

TEST(Result, AccessingTheWrongSideIsAFault) {
  Result<int> good = 3;
  Result<int> bad = Error{"open x: denied"};
  EXPECT_EQ(good.value(), 3);
  EXPECT_EQ(bad.error().text, "open x: denied");
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_THROW((void)bad.value(), BadResultAccess);
  EXPECT_THROW((void)good.error(), BadResultAccess);
  Result<void> done;
  EXPECT_TRUE(done.ok());
  EXPECT_THROW((void)done.error(), BadResultAccess);
}

}  // namespace
}  // namespace platform
