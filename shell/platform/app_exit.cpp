// How the application ends: exit with a code, the quit code, restart and relaunch, the lost
// display, and the end of the process after the exit events.

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core.h"
#include "platform/os.h"

namespace platform {
namespace {

// Ends the process after the exit events. _Exit, not exit: detached tasks (watchdog, cache
// removal, runtime workers) may still run, and static destructors must not run under them.
// Every write of the shell is unbuffered, so nothing is lost by skipping the flush of stdio
// beyond the explicit one below.
[[noreturn]] void end_process(const std::shared_ptr<AppCore>& core, int code) {
  core->impl->on_exit(code);
  std::fflush(nullptr);
  if (core->restart_after_exit.load()) {
    std::filesystem::path exe = core->restart_executable;
    bool known = true;
    if (exe.empty()) {
      auto running = os::executable_path();
      known = running.ok();
      if (known) exe = running.value();
    }
    if (known) {
      core->impl->on_restart(exe);
      os::replace_process(exe);
    }
    report_panic("restart: cannot execute " + exe.string());
  }
  std::_Exit(code);
}

void finish_exit(const std::shared_ptr<AppCore>& core, int code) {
  core->ending.store(true);
  const App app(core);
  if (core->on_run_event) {
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::ExitRequested, code}); });
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::Exit, code}); });
  }
  end_process(core, code);
}

}  // namespace

void App::exit(int code) const {
  code = core_->effective_code(code);
  if (core_->exit_requested.exchange(true)) return;
  core_->exit_code.store(code);
  auto core = core_;
  // Not through run_on_main_thread: the exit must be queued even while other work is refused.
  if (!core_->impl->post([core, code] { finish_exit(core, code); })) {
    report_panic("exit(" + std::to_string(code) + "): the event loop takes no more work");
  }
}

void App::restart() const { restart(std::filesystem::path()); }

void App::restart(std::filesystem::path executable) const {
  // A second restart or exit in progress keeps its own target: the first request wins.
  if (!core_->exit_requested.load()) core_->restart_executable = std::move(executable);
  core_->restart_after_exit.store(true);
  exit(0);
  if (core_->on_main_thread()) {
    // The queued exit runs once control returns to the loop; callers on the main thread must not
    // go on with their own work meanwhile, so run the exit now.
    finish_exit(core_, 0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the main thread ends the process
}

void App::set_quit_code(int code) const { core_->quit_code.store(code); }

Result<void> App::relaunch(const std::filesystem::path& bundle) const { return os::open_bundle_anew(bundle); }

void display_lost(const std::shared_ptr<AppCore>& core) {
  assert(core->on_main_thread());
  // A run-event callback that touches the display anyway would land here again.
  static std::atomic<bool> handling{false};
  if (handling.exchange(true)) std::_Exit(DISPLAY_LOST_EXIT_CODE);
  core->exit_requested.store(true);
  core->exit_code.store(DISPLAY_LOST_EXIT_CODE);
  core->ending.store(true);
  const App app(core);
  if (core->on_run_event) {
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::DisplayLost, DISPLAY_LOST_EXIT_CODE}); });
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::ExitRequested, DISPLAY_LOST_EXIT_CODE}); });
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::Exit, DISPLAY_LOST_EXIT_CODE}); });
  }
  core->restart_after_exit.store(false);
  end_process(core, DISPLAY_LOST_EXIT_CODE);
}

}  // namespace platform
