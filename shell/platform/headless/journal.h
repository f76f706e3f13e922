// What a test reads back from the headless shell: one JSON record per thing a real backend would
// have done on screen or to the process (a window, a navigation, a dialog and its text, a sleep on
// the virtual clock, the exit, the restart), in the order they happened. The headless backend's
// facilities write it; nothing of the shell's logic reads it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace platform::headless {

// Appends `record` as one compact JSON line to the file named by the environment variable
// KORVANE_HEADLESS_JOURNAL (opened on first use for appending, close-on-exec). Does nothing when
// the variable is unset or the file cannot be opened. Thread-safe: each record is written with
// one write(2) under one lock, so records of different threads never interleave.
// Every record has "op": "start", "window", "load", "navigate", "eval", "title", "dialog",
// "sleep", "close-requested", "exit", ... (keys are written in sorted order).
void journal(const nlohmann::json& record);

}  // namespace platform::headless
