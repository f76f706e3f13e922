// LAUNCH_INSTANT: the monotonic clock reading taken first thing in the setup step. The update
// flow keeps the splash page until 1.2 s after it.
//
// Threads: written once on the main thread before any thread that reads it exists; get() may be
// called from any thread.
#pragma once

#include <optional>

#include "platform/runtime.h"

namespace korvane_lib {

// Set-once monotonic instant, taken from the runtime's clock.
class LaunchInstant {
 public:
  // Stores `t` unless an instant is stored already; returns the stored instant.
  platform::TimePoint set_once(platform::TimePoint t);
  [[nodiscard]] std::optional<platform::TimePoint> get() const;
};
extern LaunchInstant LAUNCH_INSTANT;

}  // namespace korvane_lib
