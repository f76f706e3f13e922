// The one boundary where code handed to the platform runs (run_reporting): each kind of
// exception, thrown through each place that runs such code, is reported exactly once and with
// its text; a panic, reported before it unwinds, is not reported again; the place goes on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/dialogs.h"
#include "platform/panic_sink.h"
#include "platform/posix/spawner_thread.h"
#include "platform/runtime.h"
#include "../common/throw_kinds.h"

namespace platform {
namespace {

using korvane_test::kThrowKinds;
using korvane_test::ReportRecorder;
using korvane_test::throw_kind;

// Notifies its signal when the thread holding it ends, which is after the boundary that ran the
// body on that thread has returned.
struct ThreadEndNotice {
  std::shared_ptr<Signal> signal;
  ~ThreadEndNotice() {
    if (signal) signal->notify();
  }
};
thread_local ThreadEndNotice t_end_notice;

// `body`, noting that the boundary is done with it once its thread ends.
std::function<void()> noting_thread_end(std::function<void()> body, const std::shared_ptr<Signal>& ended) {
  return [body = std::move(body), ended] {
    t_end_notice.signal = ended;
    body();
  };
}

void wait_for(const std::shared_ptr<Signal>& signal) { SteadyClock().wait_until(signal, TimePoint::max()); }

// The places that run code handed over, each returning once it is done with `body`. Those that
// need a running application are in BoundaryInApp below.
const struct {
  const char* name;
  void (*through)(std::function<void()> body);
} kBoundaries[] = {
    {"run_reporting (GLib callbacks, run events, window events, download handlers)",
     [](std::function<void()> body) { (void)run_reporting(body); }},
    {"start_reporting_thread (child output reader and exit watcher, watchdog, cleanup)",
     [](std::function<void()> body) {
       auto ended = std::make_shared<Signal>();
       ASSERT_TRUE(start_reporting_thread(noting_thread_end(std::move(body), ended)).ok());
       wait_for(ended);
     }},
    {"Runtime::spawn",
     [](std::function<void()> body) {
       Runtime runtime(std::make_shared<SteadyClock>());
       (void)runtime.spawn(body).join();
     }},
    {"Runtime::spawn_blocking",
     [](std::function<void()> body) {
       Runtime runtime(std::make_shared<SteadyClock>());
       (void)runtime.spawn_blocking(body).join();
     }},
    {"WorkQueue (dialog completions, pick reports)",
     [](std::function<void()> body) {
       WorkQueue queue(1);
       auto after = std::make_shared<Signal>();
       ASSERT_TRUE(queue.submit(body));
       ASSERT_TRUE(queue.submit([after] { after->notify(); }));  // the worker went on, in order
       wait_for(after);
     }},
    {"spawner thread job", [](std::function<void()> body) { ASSERT_TRUE(detail::on_spawner_thread(body).ok()); }},
};

class Boundary : public ::testing::Test {
 protected:
  void SetUp() override {
    ReportRecorder::install();
    ReportRecorder::take();
  }
  void TearDown() override { set_panic_reporter(nullptr); }
};

TEST_F(Boundary, EachKindThrownThroughEachPlaceIsReportedOnce) {
  for (const auto& b : kBoundaries) {
    for (const auto& t : kThrowKinds) {
      b.through([kind = std::string(t.kind)] { throw_kind(kind); });
      EXPECT_EQ(ReportRecorder::take(), std::vector<std::string>{t.report}) << b.name << ", " << t.kind;
    }
    b.through([] {});
    EXPECT_EQ(ReportRecorder::take(), std::vector<std::string>{}) << b.name << ", returning normally";
  }
}

// Dialog completions and work handed to the main thread, in a running application (run never
// returns, so in a child process): every kind through each, then the exit code says how many
// rows failed, and standard error which.
TEST(BoundaryInApp, EachKindThrownThroughDialogCompletionsAndTheMainThreadIsReportedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("KORVANE_HEADLESS_DIALOG_ANSWERS");  // every dialog answered "ok"
        ReportRecorder::install();
        AppBuilder builder;
        builder.facility(std::make_shared<Dialogs>());
        auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
        if (!app.ok()) std::_Exit(100);
        app.value().run([](const App& app, const RunEvent& e) {
          if (e.kind != RunEvent::Kind::Ready) return;
          Result<void> started = start_reporting_thread([app] {
            using Through = std::function<void(const std::function<void()>&)>;
            const std::pair<const char*, Through> places[] = {
                {"Dialogs::show_message completion",
                 [&](const std::function<void()>& body) {
                   auto ended = std::make_shared<Signal>();
                   auto run = noting_thread_end(body, ended);
                   if (!Dialogs().show_message(app, MessageDialog{}, [run](MessageAnswer) { run(); })) std::_Exit(101);
                   wait_for(ended);
                 }},
                {"Dialogs::show_file completion",
                 [&](const std::function<void()>& body) {
                   auto ended = std::make_shared<Signal>();
                   auto run = noting_thread_end(body, ended);
                   if (!Dialogs().show_file(app, FileDialog{}, [run](std::optional<std::filesystem::path>) { run(); }))
                     std::_Exit(101);
                   wait_for(ended);
                 }},
                {"App::run_on_main_thread",
                 [&](const std::function<void()>& body) {
                   auto after = std::make_shared<Signal>();
                   if (!app.run_on_main_thread(body) || !app.run_on_main_thread([after] { after->notify(); }))
                     std::_Exit(101);
                   wait_for(after);
                 }},
            };
            int failed = 0;
            for (const auto& [name, through] : places) {
              for (const auto& t : kThrowKinds) {
                through([kind = std::string(t.kind)] { throw_kind(kind); });
                if (std::vector<std::string> got = ReportRecorder::take(); got != std::vector<std::string>{t.report}) {
                  ++failed;
                  std::fprintf(stderr, "%s, %s: %zu report(s)\n", name, t.kind, got.size());
                }
              }
            }
            std::_Exit(failed);
          });
          if (!started.ok()) std::_Exit(102);
        });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
