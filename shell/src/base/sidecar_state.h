// The running server's record, read below the supervision too (the update's failure dialog
// tells whether the server was stopped).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/child_process.h"

namespace korvane_lib {

// The running server. Managed state, registered empty.
// Guarded by mutex: child (filled by start_local_server, taken out by kill_sidecar).
// quitting: set by kill_sidecar before it kills, never cleared; read without the lock. Whoever
// sees it set treats the server's end as the shell's own doing.
struct Sidecar {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
  std::atomic<bool> quitting{false};
};

}  // namespace korvane_lib
