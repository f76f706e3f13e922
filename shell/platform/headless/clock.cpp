#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/headless/control.h"
#include "platform/headless/journal.h"
#include "platform/runtime.h"

namespace platform::backend {

// KORVANE_HEADLESS_CLOCK=virtual puts the whole process on a virtual clock that the test drives
// through the control channel ("advance <ms>"). Every timed wait is journaled as
// {"op":"sleep","ms":N} before it blocks, so a test knows when to advance without sleeping.
std::shared_ptr<Clock> default_clock() {
  const char* mode = std::getenv("KORVANE_HEADLESS_CLOCK");
  if (mode == nullptr || std::strcmp(mode, "virtual") != 0) return std::make_shared<SteadyClock>();
  auto clock = std::make_shared<VirtualClock>();
  clock->set_wait_observer([](Duration remaining) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    headless::journal({{"op", "sleep"}, {"ms", ms}});
  });
  headless::attach_virtual_clock(clock);
  return clock;
}

}  // namespace platform::backend
