// The Linux layer: the running program, detached starts, the XDG data folder and the parent
// death signal.

#include "platform/os.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

extern char** environ;

namespace platform::os {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"unknown path: executable: " + ec.message()};
  return exe;
}

Result<void> start_detached(const std::filesystem::path& program) {
  // posix_spawn reports a failed exec as its own result, so "cannot be started" is known before
  // the caller decides to end the process. The new session keeps the program out of this
  // process's group, which a terminal or test harness may signal as a whole.
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return Error{"start " + program.string() + ": " + std::strerror(rc)};
  // Handlers do not survive exec, but ignored signals and the signal mask do: the shell's own
  // choices (a blocked or ignored signal) must not leak into the new instance.
  sigset_t none;
  sigemptyset(&none);
  sigset_t every;
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &every);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"start " + path + ": " + std::strerror(rc)};
  return {};
}

Result<void> open_bundle_anew(const std::filesystem::path& bundle) {
  auto exe = executable_path();
  if (!exe.ok()) return exe.error();
  return start_detached(bundle / "Contents" / "MacOS" / exe.value().filename());
}

Result<std::filesystem::path> user_data_dir(const std::function<Result<std::filesystem::path>()>& home) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  auto found = home();
  if (!found.ok()) return found.error();
  return found.value() / ".local" / "share";
}

// PR_SET_PDEATHSIG follows the death of the forking *thread*, not of the process: the caller
// forks from a thread that lives as long as the process.
void die_with_parent() noexcept { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

}  // namespace platform::os
