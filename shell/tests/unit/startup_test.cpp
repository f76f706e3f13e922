// Start-up pieces that the end-to-end runs cannot reach: the main window lookup against other
// configurations, the failing context thread, the framework's abnormal end after a failed setup
// step, and the exit path through the run events.

#include "lib/startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/launch_instant.h"
#include "config/app_context.h"
#include "platform/app.h"

namespace korvane_lib {
namespace {

using namespace std::chrono_literals;

// Builds the embedded context, then replaces its window definitions with one copy of the first
// definition per label, so an empty list leaves none; `.at(0)` throws if the embedded
// configuration defines no window at all.
korvane_config::AppContext context_with_windows(const std::vector<std::string>& labels) {
  korvane_config::AppContext context = korvane_config::build_app_context(korvane_config::embedded_assets());
  const korvane_config::WindowSettings main = context.config.windowDefinitions.at(0);
  context.config.windowDefinitions.clear();
  for (const auto& label : labels) {
    korvane_config::WindowSettings w = main;
    w.label = label;
    context.config.windowDefinitions.push_back(w);
  }
  return context;
}

// Only an exact "main" counts: case and a trailing space both miss, and among duplicates only the
// first is built.
TEST(BuildMainWindow, FindsOnlyTheDefinitionLabelledExactlyMain) {
  const std::string missing = "uygulamanın yapılandırma dosyasında \"main\" etiketli ana pencere tanımı yok";
  struct Case {
    std::vector<std::string> labels;
    bool builds;
  };
  const Case cases[] = {
      {{"main"}, true},
      {{"other", "main", "main"}, true},  // the first "main" is built, once
      {{"Main"}, false},
      {{"main "}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    // Brackets keep the trace readable for the edge cases: "[main ]" shows the space, and an empty
    // list gives an empty name.
    for (const auto& l : c.labels) name += "[" + l + "]";
    SCOPED_TRACE(name);
    platform::AppBuilder builder;
    auto app = builder.build(context_with_windows(c.labels));
    ASSERT_TRUE(app.ok()) << app.error().text;
    EXPECT_FALSE(app.value().get_window("main").has_value()) << "no window before the setup step builds it";
    auto built = build_main_window(app.value());
    EXPECT_EQ(built.ok(), c.builds);
    if (!built.ok()) {
      EXPECT_EQ(built.error().text, missing);
    }
    EXPECT_EQ(app.value().get_window("main").has_value(), c.builds);
    // "other" stays unbuilt in every case, so `build_main_window` builds no definition but the
    // main one.
    EXPECT_FALSE(app.value().get_window("other").has_value());
  }
}

TEST(LaunchInstant, KeepsTheFirstReading) {
  const platform::TimePoint first{std::chrono::seconds(5)};
  // LAUNCH_INSTANT is process-wide, so these expectations hold only if nothing earlier in this
  // process has set it; `set_once` returns the stored reading, which makes the later value first +
  // 1s lose.
  EXPECT_EQ(LAUNCH_INSTANT.set_once(first), first);
  EXPECT_EQ(LAUNCH_INSTANT.set_once(first + 1s), first);
  EXPECT_EQ(LAUNCH_INSTANT.get(), first);
}

class StartupDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death statement instead of forking the
  // current, possibly multi-threaded, process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StartupDeathTest, ContextThreadThatCannotBeCreatedEndsStartUpWith101) {
  // The limit becomes the current size plus 1 MiB: with, say, 50,000 pages of 4,096 bytes, that is
  // about 196 MiB, which leaves no room for an 8 MiB stack; an unreadable statm exits with 2,
  // which cannot be mistaken for the expected 101.
  EXPECT_EXIT(
      {
        // No room for another 8 MiB stack in the address space.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(2);
        limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1u << 20);
        setrlimit(RLIMIT_AS, &limit);
        (void)build_context_on_thread(korvane_config::AssetTable{});
      },
      ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: .+\n$");
}

TEST_F(StartupDeathTest, FailedSetupStepIsAPanicAndExitCode101WithoutExitEvents) {
  EXPECT_EXIT(
      {
        platform::AppBuilder builder;
        builder.setup([](const platform::App&) -> platform::Result<void> {
          // The setup step fails, so the run must end in a panic carrying this text.
          return platform::Error{"kurulum başarısız"};
        });
        auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
        if (!app.ok()) std::_Exit(2);
        app.value().run([](const platform::App&, const platform::RunEvent& e) {
          // Any non-Ready event would print a line and break the stderr match, which proves that
          // no exit events are delivered after the failed setup.
          if (e.kind != platform::RunEvent::Kind::Ready) std::fprintf(stderr, "run event %d\n", static_cast<int>(e.kind));
        });
      },
      ::testing::ExitedWithCode(101), "^panicked at [^\n]+:[0-9]+:[0-9]+:\nkurulum başarısız\n$");
}

TEST_F(StartupDeathTest, ExitFromAnotherThreadPassesThroughTheRunEventsInOrder) {
  EXPECT_EXIT(
      {
        platform::AppBuilder builder;
        auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
        if (!app.ok()) std::_Exit(2);
        app.value().run([](const platform::App& a, const platform::RunEvent& e) {
          switch (e.kind) {
            case platform::RunEvent::Kind::Ready:
              // Detached work still running when the process ends must not bring it down.
              (void)a.runtime().spawn([a] { a.runtime().sleep_for(24h); });
              (void)a.runtime().spawn_blocking([] {
                // `volatile` keeps the compiler from removing the loop's work.
                volatile std::size_t sink = 0;
                for (;;) sink = sink + std::to_string(sink).size();
              });
              std::thread([a] {
                // The process must end with code 3, and the expected output holds no trace of 4.
                a.exit(3);
                a.exit(4);  // a second request while the first is in progress is ignored
              }).detach();
              break;
            case platform::RunEvent::Kind::ExitRequested:
              std::fprintf(stderr, "requested %d\n", e.code);
              break;
            case platform::RunEvent::Kind::Exit:
              // The loop takes no more work once the exit has begun.
              std::fprintf(stderr, "exit %d, main thread open: %d\n", e.code, a.run_on_main_thread([] {}));
              break;
            case platform::RunEvent::Kind::DisplayLost:
              break;
          }
        });
      },
      ::testing::ExitedWithCode(3), "^requested 3\nexit 3, main thread open: 0\n$");
}

}  // namespace
}  // namespace korvane_lib
