// Operating-system services of the platform layer that differ by system: the running
// executable and the start of a separate program. Defined by the system layer that is linked
// in (linux/ here; a macOS layer would start bundles through `/usr/bin/open -n`). Nothing
// outside shell/platform and its tests includes this; the shell reaches it through App.
//
// Every function may be called from any thread.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace platform::os {

// The running executable's path as the system reports it (Linux: /proc/self/exe). Fails with
// "unknown path: executable: <cause>".
[[nodiscard]] Result<std::filesystem::path> executable_path();

// Starts `program` with no arguments as a process that does not belong to this one: a session
// of its own, the environment and standard streams of this process, every signal at its
// default action and none blocked. Returns once the program runs, without waiting for it;
// nothing of this process reaps it or kills it. Fails when the program cannot be executed
// ("start <program>: <cause>").
[[nodiscard]] Result<void> start_detached(const std::filesystem::path& program);

// Starts the application bundle at `bundle` again as a new instance, as the system's launcher
// would: on Linux start_detached of the bundle's Contents/MacOS/<file name of the running
// executable>, so the headless and the product executables each relaunch themselves.
[[nodiscard]] Result<void> open_bundle_anew(const std::filesystem::path& bundle);

}  // namespace platform::os
