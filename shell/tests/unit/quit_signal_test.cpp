// Quit signals against an exit path that hangs: the first starts the ordinary exit, a second
// ends the process at once and takes the children's groups with it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/child_process.h"
#include "../common/scratch_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using korvane_test::group_alive;
using korvane_test::poll_until;

// Starts a child group, then sends itself SIGTERM; the exit path it starts hangs in the
// ExitRequested event, where a second SIGTERM is sent.
[[noreturn]] void run_with_hanging_exit(const fs::path& dir) {
  static std::optional<ChildProcess> child;  // kept alive across the hang
  AppBuilder builder;
  builder.setup([](const App&) -> Result<void> { return {}; });
  auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
  if (!app.ok()) std::_Exit(2);
  app.value().run([dir](const App&, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) {
      const fs::path program = dir / "group.sh";
      std::ofstream(program) << "#!/bin/sh\nsleep 30 &\nwait\n";
      fs::permissions(program, fs::perms(0755));
      auto spawned = Command(program).spawn();
      if (!spawned.ok()) std::_Exit(3);
      child = std::move(spawned.value().second);
      std::ofstream(dir / "group") << child->pid();
      ::kill(::getpid(), SIGTERM);
    } else if (e.kind == RunEvent::Kind::ExitRequested) {
      ::kill(::getpid(), SIGTERM);
      for (;;) ::pause();  // the hung exit path
    }
  });
}

TEST(QuitSignals, ASecondSignalEndsAHungExitAndKillsTheChildGroups) {
  GTEST_FLAG_SET(death_test_style, "fast");
  korvane_test::ScratchDir scratch;
  EXPECT_EXIT(run_with_hanging_exit(scratch.path()), ::testing::ExitedWithCode(0), "");
  pid_t pgid = 0;
  std::ifstream(scratch.path() / "group") >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(poll_until([&] { return !group_alive(pgid); })) << "SIGKILL lands asynchronously";
}

}  // namespace
}  // namespace platform
