// The system's quit requests (a Linux session, a terminal or a service manager: SIGINT, SIGTERM,
// SIGHUP) take the ordinary exit path (exit events, server stopped, code 0) instead of ending
// the process under a running server. A second request means the user gave up on that path:
// the children's groups are killed without waiting and the process ends with the code of the
// exit under way.

#include <cstdio>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/core.h"
#include "platform/os.h"

namespace platform {

void install_quit_signals(const std::shared_ptr<AppCore>& core) {
  // Only the watcher thread counts, one request after the other.
  auto requests = std::make_shared<int>(0);
  Result<void> watching = os::watch_quit_signals([core, requests] {
    if (++*requests == 1) {
      run_reporting([&] { App(core).exit(0); });
      return;
    }
    kill_all_child_groups();
    std::fflush(nullptr);
    std::_Exit(core->exit_requested.load() ? core->exit_code.load() : core->effective_code(0));
  });
  if (!watching.ok()) report_panic("quit signals: " + watching.error().text);
}

}  // namespace platform
