#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime.h"

namespace platform::headless {

// The test's control channel: the FIFO (or regular file) named by KORVANE_HEADLESS_CONTROL,
// read line by line on a thread of its own from the moment it is first needed. Commands:
//   advance <ms>    moves the virtual clock forward (needs KORVANE_HEADLESS_CLOCK=virtual)
//   close <label>   the user closes that window (CloseRequested, then the window goes away)
// Unknown lines are journaled as {"op":"control-error","line":...} and otherwise ignored.

// Makes "advance" move `clock`. Starts the reader if it is not running.
void attach_virtual_clock(std::shared_ptr<VirtualClock> clock);
// Starts the reader if it is not running and the variable is set. Idempotent, thread-safe.
void start_control_channel();

}  // namespace platform::headless

namespace platform::headless {
// Makes "close <label>" call `handler` (on the reader thread). Starts the reader.
void set_close_handler(std::function<void(const std::string& label)> handler);
}  // namespace platform::headless
