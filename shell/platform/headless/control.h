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
//   download <json> the page of a window starts a download, which then finishes; the object has
//                   "label", "url", "proposed" (the destination the web view proposes) and
//                   "content" (the bytes written to the destination) or null for a failed one
// Unknown lines are journaled as {"op":"control-error","line":...} and otherwise ignored.

// Makes "advance" move `clock`. Starts the reader if it is not running.
void attach_virtual_clock(std::shared_ptr<VirtualClock> clock);
// Starts the reader if it is not running and the variable is set. Idempotent, thread-safe.
void start_control_channel();

}  // namespace platform::headless

namespace platform::headless {
// Makes "<word> <argument>" call `handler` with the argument, on the reader thread ("close"
// and "download" are registered by the headless application). Starts the reader.
void register_command(const std::string& word, std::function<void(const std::string& argument)> handler);
}  // namespace platform::headless
