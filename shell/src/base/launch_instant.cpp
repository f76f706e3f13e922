#include "base/launch_instant.h"

#include <atomic>

namespace korvane_lib {
namespace {

// Set once by the main thread; readers only load. The flag is published after the value.
std::atomic<bool> g_launch_set{false};
std::atomic<platform::TimePoint::rep> g_launch_ticks{0};

}  // namespace

LaunchInstant LAUNCH_INSTANT;

platform::TimePoint LaunchInstant::set_once(platform::TimePoint t) {
  if (!g_launch_set.load(std::memory_order_acquire)) {
    g_launch_ticks.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    g_launch_set.store(true, std::memory_order_release);
  }
  return *get();
}

std::optional<platform::TimePoint> LaunchInstant::get() const {
  if (!g_launch_set.load(std::memory_order_acquire)) return std::nullopt;
  return platform::TimePoint(platform::Duration(g_launch_ticks.load(std::memory_order_relaxed)));
}

}  // namespace korvane_lib
