// Operating-system services of the platform layer: everything the shared platform files need
// that differs by system. Declared here; defined by the system layers linked in beside the
// backend: posix/ (what every POSIX system does alike) and linux/ (what Linux alone has, or does
// its own way). A macOS build links posix/ and a macOS layer of its own in place of linux/;
// nothing else changes. Nothing outside shell/platform and its tests includes this; the shell
// reaches these services through App and the facilities.
//
// Every function may be called from any thread unless it says otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform::os {

// ---- The running program (linux/: /proc/self/exe and posix_spawn; posix/: exec) ----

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

// Replaces this process with `executable`, started with no arguments and this process's
// environment. Returns only when that fails.
void replace_process(const std::filesystem::path& executable);

// Calls `on_signal` on a thread of its own, once for every quit request the system delivers
// (SIGINT, SIGTERM, SIGHUP), in order. Installed once per process. Fails with "<call>: <cause>"
// when the signals cannot be routed.
[[nodiscard]] Result<void> watch_quit_signals(std::function<void()> on_signal);

// ---- Folders (posix/: the home folder; linux/: the XDG data folder) ----

// The user's home folder: $HOME when set and not empty, else the password database's entry.
// Fails with "unknown path: home directory".
[[nodiscard]] Result<std::filesystem::path> home_dir();

// The user's data folder, `home` asked only when the system's own setting does not decide it
// (Linux: an absolute $XDG_DATA_HOME, else <home>/.local/share). Fails with `home`'s error.
[[nodiscard]] Result<std::filesystem::path> user_data_dir(
    const std::function<Result<std::filesystem::path>()>& home);

// ---- Descriptors (linux/: pipe2, eventfd, F_GETPIPE_SZ, close_range) ----

// A pipe, read end first, both ends close-on-exec from the start (a child forked meanwhile by
// another thread inherits neither). Fails with the cause alone ("Too many open files").
[[nodiscard]] Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

// What the pipe behind `fd` holds before a writer blocks; none when the system does not say.
std::optional<std::size_t> pipe_capacity(int fd);

// A flag that one thread raises and another waits for with poll(): fd() turns readable once
// notify() was called and stays readable until consume(). notify() never raises SIGPIPE and may
// be called any number of times, also after the waiter has gone. Move-only; owns its
// descriptors (Linux: one eventfd).
class Notifier {
 public:
  Notifier() = default;
  // Fails with "<call>: <cause>" ("eventfd: Too many open files").
  [[nodiscard]] static Result<Notifier> create();

  int fd() const { return wait_.get(); }
  void notify() const;
  void consume() const;

 private:
  UniqueFd wait_;    // polled and consumed
  UniqueFd notify_;  // written by notify(); unused where one descriptor serves both (Linux)
};

// ---- Between fork and exec: async-signal-safe, in the forked child only ----

// Asks the system to SIGKILL this process when the thread that forked it ends; nothing where
// the system has no such request (the child's guard process covers that case).
void die_with_parent() noexcept;

// Closes every descriptor from `first` to `last` (both included) in one call; false when the
// system cannot, and the caller closes them one by one.
bool close_range(unsigned first, unsigned last) noexcept;

}  // namespace platform::os
