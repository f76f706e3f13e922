// How a test drives the headless shell from outside while it runs: the control channel's reader
// and the registry of its commands (the virtual clock's advance, a window's close, a page's
// download, ...), each registered by the facility it acts on. Only the headless backend (the
// test executable) has one; the product takes no commands from outside.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/runtime.h"

namespace platform::headless {

// The test's control channel: the FIFO (or regular file) named by KORVANE_HEADLESS_CONTROL,
// read line by line on a thread of its own from the moment it is first needed. The commands, each
// registered with register_command where its facility lives:
//   advance <ms>    moves the virtual clock forward (needs KORVANE_HEADLESS_CLOCK=virtual;
//                   attach_virtual_clock)
//   close <label>   the user closes that window (CloseRequested, then the window goes away;
//                   the headless application)
//   download <json> the page of a window starts a download, which then finishes; the object has
//                   "label", "url", "proposed" (the destination the web view proposes) and
//                   "content" (the bytes written to the destination) or null for a failed one
//                   (the headless application)
// Unknown lines, and commands their handler refuses (a member of the wrong type, a number that
// is none), are journaled as {"op":"control-error","line":...,"error":...} and otherwise ignored.

// A command's handler, on the reader thread: an error refuses the command.
using CommandHandler = std::function<Result<void>(const std::string& argument)>;

// Registers "advance", which moves `clock`. Starts the reader if it is not running.
void attach_virtual_clock(std::shared_ptr<VirtualClock> clock);
// Starts the reader if it is not running and the variable is set. Idempotent, thread-safe.
void start_control_channel();

}  // namespace platform::headless

namespace platform::headless {
// Makes "<word> <argument>" call `handler` with the argument, on the reader thread. Starts the
// reader.
void register_command(const std::string& word, CommandHandler handler);
}  // namespace platform::headless
