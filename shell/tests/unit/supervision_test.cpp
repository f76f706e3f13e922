// Server supervision inside one process, on a headless application whose event loop never runs
// (whatever is handed to the main thread stays queued): the stop of the server and the hooks that
// trigger it, the quitting and once-only rules of the fatal report, the failures of the
// navigation step, and the reasons given for a server that ends on its own. What these paths log
// is read from standard error, where log_line writes every line.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "lib/exit_hooks.h"
#include "lib/fatal.h"
#include "lib/navigation.h"
#include "lib/sidecar.h"
#include "picker/local_server.h"
#include "platform/app.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/window.h"
#include "../common/test_harness.h"

namespace korvane_lib {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using korvane_test::exists;

// An application as run_shell registers it, with one window per label (built on this thread,
// which is the application's main thread) and, when asked, a running server: /bin/cat, which
// waits on the standard input that the handle keeps open.
class Supervised {
 public:
  explicit Supervised(const std::vector<std::string>& labels, bool register_sidecar = true) {
    korvane_config::AppContext context = korvane_config::build_app_context(korvane_config::embedded_assets());
    const korvane_config::WindowSettings main = context.config.windowDefinitions.at(0);
    platform::AppBuilder builder;
    builder.facility(std::make_shared<platform::ChildProcesses>());
    builder.facility(std::make_shared<platform::Dialogs>());
    builder.manage<picker::LocalServer>();
    if (register_sidecar) builder.manage<Sidecar>();
    builder.on_window_event(&on_window_event);
    auto built = builder.build(std::move(context));
    if (!built.ok()) throw std::runtime_error(built.error().text);
    app_ = built.value();
    for (const auto& label : labels) {
      korvane_config::WindowSettings settings = main;
      settings.label = label;
      auto window = platform::WindowBuilder(app_, settings).build();
      if (!window.ok()) throw std::runtime_error(window.error().text);
      windows_.push_back(window.value());
    }
  }

  // Starts the server and stores its handle as start_local_server does. Returns its pid.
  pid_t start_server() {
    auto spawned = platform::Command("/bin/cat").spawn();
    if (!spawned.ok()) throw std::runtime_error(spawned.error().text);
    auto [events, child] = std::move(spawned).value();
    const pid_t pid = child.pid();
    events_.emplace(std::move(events));
    std::lock_guard lock(sidecar()->mutex);
    sidecar()->child = std::move(child);
    return pid;
  }

  const platform::App& app() const { return app_; }
  Sidecar* sidecar() const { return app_.state<Sidecar>(); }
  const platform::Window& window(size_t i) const { return windows_.at(i); }
  bool has_child() const {
    std::lock_guard lock(sidecar()->mutex);
    return sidecar()->child.has_value();
  }

 private:
  platform::App app_ = platform::App(nullptr);
  std::vector<platform::Window> windows_;
  std::optional<platform::ChildEvents> events_;
};

class SupervisionTest : public ::testing::Test {
 protected:
  // The once-flag is process-wide; every test starts from a process that has shown nothing.
  void SetUp() override { FATAL_ERROR_SHOWN.store(false); }
  void TearDown() override { FATAL_ERROR_SHOWN.store(false); }
};

TEST_F(SupervisionTest, KillSidecarKillsOnceAndLaterCallsNeitherKillNorLog) {
  Supervised s({"main"});
  const pid_t pid = s.start_server();
  ASSERT_TRUE(exists(pid));

  CaptureStderr();
  kill_sidecar(s.app());
  const bool gone_after_first = !exists(pid);  // killed and reaped before it returns
  kill_sidecar(s.app());
  kill_sidecar(s.app());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(gone_after_first);
  EXPECT_TRUE(s.sidecar()->quitting.load());
  EXPECT_FALSE(s.has_child());
}

TEST_F(SupervisionTest, KillSidecarWithoutTheStateRegisteredDoesNothing) {
  Supervised s({"main"}, /*register_sidecar=*/false);
  CaptureStderr();
  kill_sidecar(s.app());
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(SupervisionTest, OnlyTheMainWindowsCloseRequestAndTheExitEventsStopTheServer) {
  using WK = platform::WindowEvent::Kind;
  using RK = platform::RunEvent::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> window;  // a window event on the window of this label, else a run event
    WK window_event = WK::CloseRequested;
    RK run_event = RK::Ready;
    bool stops;
  };
  const Case cases[] = {
      {"close request of main", "main", WK::CloseRequested, RK::Ready, true},
      {"main destroyed", "main", WK::Destroyed, RK::Ready, false},
      {"close request of another window", "other", WK::CloseRequested, RK::Ready, false},
      {"close request of a window labelled Main", "Main", WK::CloseRequested, RK::Ready, false},
      {"ready", std::nullopt, WK::CloseRequested, RK::Ready, false},
      {"exit requested", std::nullopt, WK::CloseRequested, RK::ExitRequested, true},
      {"exit", std::nullopt, WK::CloseRequested, RK::Exit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervised s({"main", "other", "Main"});
    const pid_t pid = s.start_server();
    if (c.window) {
      const size_t index = *c.window == "main" ? 0 : *c.window == "other" ? 1 : 2;
      on_window_event(s.window(index), platform::WindowEvent{c.window_event});
    } else {
      on_run_event(s.app(), platform::RunEvent{c.run_event, 0});
    }
    EXPECT_EQ(s.sidecar()->quitting.load(), c.stops);
    EXPECT_EQ(s.has_child(), !c.stops);
    EXPECT_EQ(exists(pid), !c.stops);
    kill_sidecar(s.app());  // leaves nothing running
  }
}

TEST_F(SupervisionTest, FatalReportIsSilentWhileQuittingAndThatDoesNotUseUpTheOneReport) {
  Supervised s({"main"});
  s.sidecar()->quitting.store(true);
  CaptureStderr();
  show_fatal_error(s.app(), "Sunucu 30 saniye içinde hazır sinyali vermedi.", "tail");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(FATAL_ERROR_SHOWN.load());
}

TEST_F(SupervisionTest, OnlyTheFirstFatalReportIsLogged) {
  for (bool register_sidecar : {true, false}) {
    SCOPED_TRACE(register_sidecar ? "Sidecar registered" : "no Sidecar");
    FATAL_ERROR_SHOWN.store(false);
    Supervised s({"main"}, register_sidecar);
    CaptureStderr();
    show_fatal_error(s.app(), "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 3)", "boom");
    show_fatal_error(s.app(), "Sunucu 30 saniye içinde hazır sinyali vermedi.", "boom");
    EXPECT_EQ(GetCapturedStderr(), "[korvane] HATA: Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 3)\n");
    EXPECT_TRUE(FATAL_ERROR_SHOWN.load());
  }
}

TEST_F(SupervisionTest, NavigationFailuresNameTheBaseUrlAndAreSilentWhileQuitting) {
  const std::string opening = "[korvane] açılış ekranı kapanıyor, uygulama yükleniyor\n";
  struct Case {
    const char* name;
    std::string announced;
    std::string base_url;
    bool with_window;
    bool quitting;
    std::string logged;  // after the opening line
  };
  const Case cases[] = {
      {"handed to the window", "http://127.0.0.1:5/?korvane_token=s3cret", "http://127.0.0.1:5/", true, false, ""},
      {"no main window", "http://127.0.0.1:5/?korvane_token=s3cret", "http://127.0.0.1:5/", false, false,
       "[korvane] HATA: Pencere sunucu adresine yönlendirilemedi (http://127.0.0.1:5/): webview not found\n"},
      {"no absolute url", "127.0.0.1:5", "127.0.0.1:5", true, false,
       "[korvane] HATA: Pencere sunucu adresine yönlendirilemedi (127.0.0.1:5): invalid url: URI is not absolute, "
       "and no base URI was provided\n"},
      {"no main window while quitting", "http://127.0.0.1:5/", "http://127.0.0.1:5/", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FATAL_ERROR_SHOWN.store(false);
    Supervised s(c.with_window ? std::vector<std::string>{"main"} : std::vector<std::string>{"other"});
    if (c.quitting) s.sidecar()->quitting.store(true);
    auto ready_state = std::make_shared<ReadyState>();
    push_stderr_tail(*ready_state, "son satır");
    CaptureStderr();
    navigate_to_server(PendingNavigation(s.app(), c.announced, c.base_url, ready_state));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err, opening + c.logged);
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    EXPECT_EQ(FATAL_ERROR_SHOWN.load(), !c.logged.empty());
  }
}

TEST(ServerEndReason, NamesWhetherItWasReadyAndTheCodeElseTheSignal) {
  const struct {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    bool ready;
    const char* reason;
  } kCases[] = {
      {1, std::nullopt, false, "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 1)"},
      {0, std::nullopt, true, "Sunucu süreci beklenmedik biçimde sonlandı. (çıkış kodu 0)"},
      {-1, std::nullopt, true, "Sunucu süreci beklenmedik biçimde sonlandı. (çıkış kodu -1)"},
      {std::nullopt, 9, true, "Sunucu süreci beklenmedik biçimde sonlandı. (sinyal 9)"},
      {std::nullopt, 15, false, "Sunucu süreci hazır olmadan sonlandı. (sinyal 15)"},
      {2, 9, false, "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 2)"},  // the code wins
      {std::nullopt, std::nullopt, false, "Sunucu süreci hazır olmadan sonlandı."},
      {std::nullopt, std::nullopt, true, "Sunucu süreci beklenmedik biçimde sonlandı."},
  };
  for (const auto& c : kCases) EXPECT_EQ(server_end_reason(c.code, c.signal, c.ready), c.reason);
}

}  // namespace
}  // namespace korvane_lib
