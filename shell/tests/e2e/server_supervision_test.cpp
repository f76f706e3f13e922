// The real shell (headless backend) supervising the stand-in korvane-server: what the server is
// given, its output relayed, its ready line, the one fatal dialog and its exit code, the watchdog
// in virtual time, and the server's process group gone after every run.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// The run ends with exit code 1 after one dialog, the fatal one with `reason` and `tail`.
void expect_fatal_exit(ShellRun& run, const std::string& reason, const std::string& tail) {
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u) << run.stderr_text();
  EXPECT_EQ(dialogs[0]["text"], fatal_text(reason, tail));
}

// ---- Every way the server fails: one dialog, its text, exit code 1 ----

struct FatalCase {
  const char* name;
  std::string scenario;
  std::string reason;
  std::string tail;
  std::string also_logged = {};  // a further log line the row must leave, when not empty
};

// gtest names a failing row by this instead of a byte dump of the record.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class ServerFailure : public ::testing::TestWithParam<FatalCase> {};

TEST_P(ServerFailure, OneDialogWithReasonAndTailThenExitOne) {
  const FatalCase& c = GetParam();
  ShellRun run;
  run.scenario(c.scenario);
  run.start();
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u) << run.stderr_text();
  EXPECT_EQ(dialogs[0]["title"], "Korvane");
  EXPECT_EQ(dialogs[0]["kind"], "error");
  EXPECT_EQ(dialogs[0]["buttons"], Json::array({"OK"}));
  EXPECT_TRUE(dialogs[0]["parent"].is_null()) << "the fatal dialog is a window of its own";
  EXPECT_EQ(dialogs[0]["text"], fatal_text(c.reason, c.tail));
  auto log = messages(run);
  EXPECT_EQ(count(log, "[korvane] HATA: " + c.reason), 1);
  if (!c.also_logged.empty()) {
    EXPECT_EQ(count(log, c.also_logged), 1);
  }
  auto records = run.journal();
  EXPECT_EQ(records.back()["op"], "exit");
  EXPECT_EQ(records.back()["code"], 1);
  EXPECT_TRUE(run.group_gone());
}

std::string lines_from(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += (i > first ? "\n" : "") + ("hata satırı " + std::to_string(i));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerFailure,
    ::testing::Values(
        FatalCase{"ExitBeforeReady", "err boom;exit 3", "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 3)", "boom"},
        FatalCase{"ExitZeroBeforeReady", "exit 0", "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 0)", ""},
        FatalCase{"SignalBeforeReady", "signal 9", "Sunucu süreci hazır olmadan sonlandı. (sinyal 9)", ""},
        FatalCase{"ExitAfterReady", "serve;ready;err late;exit 1",
                  "Sunucu süreci beklenmedik biçimde sonlandı. (çıkış kodu 1)", "late"},
        FatalCase{"SignalAfterReady", "serve;ready;signal 15", "Sunucu süreci beklenmedik biçimde sonlandı. (sinyal 15)", ""},
        FatalCase{"TwentyFiveErrorLinesKeepTheLastTwenty", "errs 25;exit 2",
                  "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 2)", lines_from(6, 25)},
        FatalCase{"InvalidUtf8AndBareCrLfOnStderr", "err bad \\xff\\xfe end\\r;rawerr \\r\\n;rawerr no end;exit 1",
                  "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 1)", "bad " + kFFFD + kFFFD + " end\n\nno end",
                  "[sidecar] "},
        FatalCase{"GrandchildHoldingThePipes", "grandchild;err going;exit 4",
                  "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 4)", "going"},
        FatalCase{"MegabyteLineWithoutLineFeedThenExit", "big 1048576;exit 0",
                  "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 0)", "", "[sidecar] " + std::string(1048576, 'x')},
        // Standard output and standard error are read apart: the server announces itself only
        // once the shell has logged its error line, which it keeps in the tail in the same step.
        FatalCase{"ReadyTextThatIsNoUrl", "err w;wait-log [sidecar] w;out KORVANE_READY 127.0.0.1:1234;wait",
                  "Pencere sunucu adresine yönlendirilemedi (127.0.0.1:1234): invalid url: URI is not absolute, and no "
                  "base URI was provided",
                  "w", "[korvane] sunucu hazır: 127.0.0.1:1234 (oturum token'ı: yok)"},
        FatalCase{"ReadyWithBlanksOnly", "out KORVANE_READY    ;wait",
                  "Pencere sunucu adresine yönlendirilemedi (): invalid url: URI is not absolute, and no base URI was "
                  "provided",
                  "", "[korvane] sunucu hazır:  (oturum token'ı: yok)"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// ---- The server as the shell starts it ----

TEST(ServerSupervision, ServerGetsItsEnvironmentAGroupAndAnOpenStdinAndTheWindowItsUrl) {
  ShellRun run;
  run.scenario("serve;ready-token s3cret+x%21;wait-stdin");
  run.start();
  auto nav = run.wait_op("navigate");
  ASSERT_TRUE(nav) << run.stderr_text();
  EXPECT_EQ((*nav)["label"], "main");
  EXPECT_EQ((*nav)["url"], run.url() + "?korvane_token=s3cret+x%21");  // as announced, token included

  auto start = run.record("start");
  ASSERT_EQ(start.size(), 1u);
  const Json& s = start[0];
  // The four variables of the server, besides what it inherits from the shell (the harness's own).
  Json env = s["env"];
  for (auto it = env.begin(); it != env.end();)
    it = it.key().rfind("KORVANE_HEADLESS_", 0) == 0 ? env.erase(it) : std::next(it);
  EXPECT_EQ(env, (Json{{"KORVANE_DATA_DIR", run.data_dir().string()},
                       {"KORVANE_RESOURCES_DIR", (run.bundle() / "Contents/Resources/resources").string()},
                       {"KORVANE_PORT", "0"},
                       {"KORVANE_SIDECAR", "1"}}));
  EXPECT_EQ(s["env"]["KORVANE_HEADLESS_JOURNAL"], run.journal_path().string()) << "the inherited environment";
  EXPECT_TRUE(fs::is_directory(run.data_dir()));
  EXPECT_EQ(s["argv"].size(), 1u);
  EXPECT_EQ(s["pgid"], s["pid"]);
  EXPECT_EQ(s["ppid"], run.pid());
  EXPECT_EQ(s["stdin"], "pipe");
  EXPECT_EQ(s["open_fds"], Json::array({0, 1, 2}));
  EXPECT_EQ(s["sigpipe_default"], true) << "the shell ignores SIGPIPE; its server must not inherit that";
  EXPECT_EQ(s["blocked_signals"], 0);

  ASSERT_TRUE(poll_until([&] { return count(messages(run), "[korvane] açılış ekranı kapanıyor, uygulama yükleniyor") == 1; }));
  auto log = messages(run);
  EXPECT_EQ(count(log, "[korvane] sunucu hazır: " + run.url() + " (oturum token'ı: var)"), 1);
  EXPECT_EQ(read_text(run.log_path()).find("s3cret"), std::string::npos);
  EXPECT_EQ(run.stderr_text().find("s3cret"), std::string::npos);

  ASSERT_EQ(run.close_main_and_wait_exit(), 0);
  EXPECT_TRUE(run.dialogs().empty());
  EXPECT_EQ(count(messages(run), "[korvane] sidecar öldürülemedi"), 0);
  EXPECT_TRUE(run.group_gone());
}

TEST(ServerSupervision, OtherLinesAreRelayedAndEmptyOnesDropped) {
  ShellRun run;
  run.scenario("out hello \\xc3\\xbc\\r;out bad \\xff;out ;out \\r;out KORVANE_READY;out  KORVANE_READY x;"
               "out KORVANE_PICKED x;err e1;rawerr \\r\\n;serve;ready;wait");
  run.start();
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  // The bare line ends the server's standard error; once it is logged, so is everything before it.
  ASSERT_TRUE(poll_until([&] { return count(messages(run), "[sidecar] ") == 1; }));
  auto log = messages(run);
  std::vector<std::string> relayed;
  for (const auto& l : log)
    if (l.rfind("[sidecar]", 0) == 0) relayed.push_back(l);
  // Standard output and standard error are read apart: compare each in its own order.
  std::vector<std::string> out, err;
  for (const auto& l : relayed) (l == "[sidecar] e1" || l == "[sidecar] " ? err : out).push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"[sidecar] hello ü", "[sidecar] bad " + kFFFD, "[sidecar] KORVANE_READY",
                                           "[sidecar]  KORVANE_READY x", "[sidecar] KORVANE_PICKED x"}));
  EXPECT_EQ(err, (std::vector<std::string>{"[sidecar] e1", "[sidecar] "}));
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);
  EXPECT_TRUE(run.group_gone());
}

TEST(ServerSupervision, ASecondReadyLineNavigatesAgain) {
  ShellRun run;
  run.scenario("serve;ready;ready-token t2;wait");
  run.start();
  ASSERT_TRUE(poll_until([&] { return run.journal_ops("navigate").size() == 2; })) << run.stderr_text();
  std::vector<std::string> urls;
  for (const auto& n : run.journal_ops("navigate")) urls.push_back(n["url"]);
  std::sort(urls.begin(), urls.end());  // two tasks: either may reach the window first
  EXPECT_EQ(urls, (std::vector<std::string>{run.url(), run.url() + "?korvane_token=t2"}));
  auto log = messages(run);
  EXPECT_EQ(count(log, "[korvane] sunucu hazır: " + run.url() + " (oturum token'ı: yok)"), 1);
  EXPECT_EQ(count(log, "[korvane] sunucu hazır: " + run.url() + " (oturum token'ı: var)"), 1);
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);
  EXPECT_TRUE(run.group_gone());
}

TEST(ServerSupervision, ATokenInATextThatIsNoUrlNeverReachesLogOrDialog) {
  // The second spelling is the same parameter once its name is decoded.
  for (const std::string name : {"korvane_token", "korvane%5Ftoken"}) {
    ShellRun run;
    run.scenario("out KORVANE_READY 127.0.0.1:9/?" + name + "=s3cret&a=1;wait");
    run.start();
    ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
    auto dialogs = run.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    const std::string text = dialogs[0]["text"];
    EXPECT_NE(text.find("Pencere sunucu adresine yönlendirilemedi (127.0.0.1:9/?" + name + "=***&a=1): invalid url: "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << name;
    EXPECT_EQ(read_text(run.log_path()).find("s3cret"), std::string::npos) << name;
    EXPECT_EQ(run.stderr_text().find("s3cret"), std::string::npos) << name;
    EXPECT_TRUE(run.group_gone());
  }
}

TEST(ServerSupervision, ATokenOnARelayedLineIsMaskedInLogAndTail) {
  ShellRun run;
  run.scenario("out  KORVANE_READY http://127.0.0.1:9/?korvane_token=s3cret;"
               "err listening on http://127.0.0.1:9/?a=1&korvane_token=s3cret2#f;exit 3");
  run.start();
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  auto log = messages(run);
  EXPECT_EQ(count(log, "[sidecar]  KORVANE_READY http://127.0.0.1:9/?korvane_token=***"), 1);
  EXPECT_EQ(count(log, "[sidecar] listening on http://127.0.0.1:9/?a=1&korvane_token=***#f"), 1);
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const std::string text = dialogs[0]["text"];
  EXPECT_NE(text.find("listening on http://127.0.0.1:9/?a=1&korvane_token=***#f"), std::string::npos) << text;
  for (const std::string& where : {text, read_text(run.log_path()), run.stderr_text()})
    EXPECT_EQ(where.find("s3cret"), std::string::npos) << where;
  EXPECT_TRUE(run.group_gone());
}

TEST(ServerSupervision, MissingOrNonExecutableServerIsReportedWithoutTail) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "not executable" : "missing");
    ShellRun run(KORVANE_HEADLESS_EXE, present ? fs::path(KORVANE_STAND_IN_SERVER) : fs::path());
    fs::path server = run.macos_dir() / "korvane-server";
    if (present) {
      fs::remove(server);  // a hard link: replace it, never change the original's mode
      std::ofstream(server) << "#!/bin/sh\n";
      fs::permissions(server, fs::perms(0644));
    }
    run.start();
    ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
    std::string reason = "Sidecar başlatılamadı: spawn " + server.string() + ": " +
                         (present ? "Permission denied" : "No such file or directory");
    auto dialogs = run.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]["text"], fatal_text(reason, ""));
    EXPECT_EQ(count(messages(run), "[korvane] HATA: " + reason), 1);
    // The splash stays under the dialog: the window exists and was never navigated.
    EXPECT_EQ(run.journal_ops("window").size(), 1u);
    EXPECT_TRUE(run.journal_ops("navigate").empty());
  }
}

TEST(ServerSupervision, WithoutAHomeTheDataFolderFailureIsTheStartFailure) {
  ShellRun run;
  run.env("KORVANE_HEADLESS_HOME", "unknown");
  run.start();
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  const std::string prefix = "[korvane] veri klasörü çözülemedi, dosya logu yok: ";
  auto err = run.stderr_lines();
  ASSERT_FALSE(err.empty());
  ASSERT_EQ(err[0].rfind(prefix, 0), 0u) << err[0];
  const std::string reason = "Sidecar başlatılamadı: " + err[0].substr(prefix.size());
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["text"], fatal_text(reason, ""));
  EXPECT_EQ(count(run.stderr_lines(), "[korvane] HATA: " + reason), 1);
  EXPECT_TRUE(run.record("start").empty()) << "no server without its data folder";
}

TEST(ServerSupervision, EveryAnswerToTheFatalDialogExitsWithOne) {
  for (const char* answer : {"ok", "cancel"}) {
    SCOPED_TRACE(answer);
    ShellRun run;
    run.scenario("exit 3").dialog_answers({answer});
    run.start();
    ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
    auto dialogs = run.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]["answer"], answer);
  }
}

TEST(ServerSupervision, KilledFromOutsideAfterReadyShowsSignalNine) {
  ShellRun run;
  run.scenario("serve;err listening;ready;wait");
  run.start();
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] { return count(messages(run), "[sidecar] listening") == 1; }));
  ::kill(*run.server_pid(), SIGKILL);
  expect_fatal_exit(run, "Sunucu süreci beklenmedik biçimde sonlandı. (sinyal 9)", "listening");
  EXPECT_TRUE(run.group_gone());
}

TEST(ServerSupervision, TerminationSignalsQuitOrdinarilyAndStopTheServer) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ShellRun run;
    run.scenario("grandchild;serve;ready;wait");
    run.start();
    ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
    ::kill(run.pid(), signal_number);
    ASSERT_EQ(run.wait_exit(), 0) << run.stderr_text();
    EXPECT_TRUE(run.dialogs().empty());
    EXPECT_TRUE(run.group_gone());
  }
}

TEST(ServerSupervision, ClosingTheWindowKillsTheWholeGroupQuietly) {
  // Grandchildren with and without the pipes, and a server that closed its output but runs on.
  for (const char* scenario : {"grandchild;grandchild-nopipes;serve;ready;wait", "serve;ready;close-output;wait"}) {
    SCOPED_TRACE(scenario);
    ShellRun run;
    run.scenario(scenario);
    run.start();
    ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
    std::vector<pid_t> members = {*run.server_pid()};
    for (const auto& g : run.record("grandchild")) members.push_back(g["pid"].get<pid_t>());
    ASSERT_EQ(run.close_main_and_wait_exit(), 0) << run.stderr_text();
    EXPECT_TRUE(run.dialogs().empty());
    EXPECT_EQ(count(messages(run), "[korvane] HATA: Sunucu süreci beklenmedik biçimde sonlandı. (sinyal 9)"), 0);
    EXPECT_TRUE(run.group_gone());
    for (pid_t p : members) EXPECT_FALSE(alive(p)) << p;
  }
}

// ---- Output past the caps, secrets and odd bytes in the announced URL ----

// A line past the cap is logged cut and marked, and is no request even when it starts like one;
// a ready line of 100 kB within the cap still navigates; the dialog's tail keeps a short head
// of a huge error line.
TEST(ServerSupervision, OverlongLinesAreCutAndMarkedAndALongReadyLineStillWorks) {
  ShellRun run;
  run.scenario("serve;big 1048586;out ;raw KORVANE_READY ;big 1048576;out ;errbig 1048600;rawerr \\n;"
               "raw KORVANE_READY {url};big 100000;out ?korvane_token=t;"
               "wait-log GO-EXIT;exit 3");
  run.start();
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text().substr(0, 2000);
  run.let_server_go("GO-EXIT");
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text().substr(0, 2000);
  auto navigations = run.journal_ops("navigate");
  ASSERT_EQ(navigations.size(), 1u);
  EXPECT_EQ(navigations[0]["url"], run.url() + std::string(100000, 'x') + "?korvane_token=t");
  // Three lines of a mebibyte are more than the log keeps (shell.log and shell.1.log, about 2 MiB);
  // standard error has every line, unstamped.
  auto log = run.stderr_lines();
  EXPECT_EQ(count(log, "[sidecar] " + std::string(1048576, 'x') + " [… 10 bayt kesildi]"), 1);
  EXPECT_EQ(count(log, "[sidecar] KORVANE_READY " + std::string(1048576 - 14, 'x') + " [… 14 bayt kesildi]"), 1);
  EXPECT_EQ(count(log, "[sidecar] " + std::string(1048576, 'x') + " [… 24 bayt kesildi]"), 1);
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["text"], fatal_text("Sunucu süreci beklenmedik biçimde sonlandı. (çıkış kodu 3)",
                                           std::string(2048, 'x') + " […]"));
}

TEST(ServerSupervision, APasswordInAnAnnouncedOrRelayedUrlIsMasked) {
  ShellRun run;
  run.scenario("serve;out KORVANE_READY http://u:PASS@127.0.0.1:{port}/?korvane_token=t;"
               "err proxy http://me:PASS2@proxy:8080/x;out at HTTP://a:PASS3@h;"
               "wait-log GO-EXIT;exit 3");
  run.start();
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  run.let_server_go("GO-EXIT");
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  auto navigations = run.journal_ops("navigate");
  ASSERT_EQ(navigations.size(), 1u);
  EXPECT_EQ(navigations[0]["url"], "http://u:PASS@127.0.0.1:" + std::to_string(run.port()) + "/?korvane_token=t")
      << "the window loads the URL as announced";
  auto log = messages(run);
  EXPECT_EQ(count(log, "[korvane] sunucu hazır: http://u:***@127.0.0.1:" + std::to_string(run.port()) +
                           "/ (oturum token'ı: var)"),
            1);
  EXPECT_EQ(count(log, "[sidecar] proxy http://me:***@proxy:8080/x"), 1);
  EXPECT_EQ(count(log, "[sidecar] at HTTP://a:***@h"), 1);
  auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  for (const std::string& where : {dialogs[0]["text"].get<std::string>(), read_text(run.log_path()), run.stderr_text()})
    EXPECT_EQ(where.find("PASS"), std::string::npos) << where;
}

TEST(ServerSupervision, ANulByteInTheAnnouncedUrlIsPercentEncodedNotACut) {
  ShellRun run;
  run.scenario("serve;raw KORVANE_READY {url}a\\x00b?korvane_token=t\\x00u#f\\x00;out ;wait");
  run.start();
  auto navigation = run.wait_op("navigate");
  ASSERT_TRUE(navigation) << run.stderr_text();
  EXPECT_EQ((*navigation)["url"], run.url() + "a%00b?korvane_token=t%00u#f%00");
  ASSERT_TRUE(poll_until([&] {
    return count(messages(run), "[korvane] sunucu hazır: " + run.url() + "a%00b (oturum token'ı: var)") == 1;
  })) << run.stderr_text();
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);
}

// ---- Ways out: signals during the dialog, the shell killed outright ----

TEST(ServerSupervision, AQuitSignalWhileTheFatalDialogIsOpenKeepsExitCodeOne) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ShellRun run;
    run.scenario("exit 3").dialog_answers({"never"});
    run.start();
    ASSERT_TRUE(run.wait_op("dialog")) << run.stderr_text();
    ::kill(run.pid(), signal_number);
    ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  }
}

// SIGKILL leaves the shell no exit path: the server's group (grandchildren included) must still
// not outlive it.
TEST(ServerSupervision, KillingTheShellOutrightTakesTheServerGroupWithIt) {
  ShellRun run;
  run.scenario("grandchild;grandchild-nopipes;serve;ready;wait");
  run.start();
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] { return run.record("grandchild").size() == 2; }));
  std::vector<pid_t> members = {*run.server_pid()};
  for (const auto& g : run.record("grandchild")) members.push_back(g["pid"].get<pid_t>());
  ::kill(run.pid(), SIGKILL);
  ASSERT_EQ(run.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(run.group_gone());
  for (pid_t p : members) EXPECT_TRUE(poll_until([&] { return !alive(p); })) << p;
}

// ---- The readiness watchdog, in virtual time ----

TEST(ReadyWatchdog, ASilentServerIsReportedAfterThirtySeconds) {
  ShellRun run;
  run.virtual_clock().scenario("err warming up;wait");
  run.start();
  ASSERT_TRUE(run.wait_sleep(30000)) << run.stderr_text();
  ASSERT_TRUE(poll_until([&] { return count(messages(run), "[sidecar] warming up") == 1; }));
  EXPECT_EQ(run.advance_woke(std::chrono::milliseconds(29999)), 0) << "the watchdog woke before 30 s";
  EXPECT_TRUE(run.dialogs().empty());
  EXPECT_EQ(run.advance_woke(std::chrono::milliseconds(1)), 1);
  expect_fatal_exit(run, "Sunucu 30 saniye içinde hazır sinyali vermedi.", "warming up");
  EXPECT_TRUE(run.group_gone());
}

TEST(ReadyWatchdog, AReadyServerIsLeftAlone) {
  ShellRun run;
  run.virtual_clock().scenario("serve;ready;wait");
  run.start();
  // The launch check fails at once; the splash stays until 1.2 s after the launch.
  ASSERT_TRUE(run.wait_sleep(1200)) << run.stderr_text();
  run.advance(std::chrono::milliseconds(1200));
  ASSERT_TRUE(run.wait_op("navigate")) << run.stderr_text();
  ASSERT_TRUE(run.wait_sleep(30000));
  EXPECT_EQ(run.advance_woke(std::chrono::milliseconds(60000)), 1) << "the watchdog, and nothing else";
  ASSERT_EQ(run.close_main_and_wait_exit(), 0) << "a report would have set the exit code 1";
  EXPECT_TRUE(run.dialogs().empty());
  EXPECT_EQ(count(messages(run), "[korvane] HATA: Sunucu 30 saniye içinde hazır sinyali vermedi."), 0);
  EXPECT_TRUE(run.group_gone());
}

TEST(ReadyWatchdog, AfterAnEarlyEndItsReportIsDroppedAndOnlyOneDialogShows) {
  ShellRun run;
  run.virtual_clock().scenario("exit 3").dialog_answers({"never"});  // the dialog stays open
  run.start();
  ASSERT_TRUE(run.wait_op("dialog")) << run.stderr_text();
  ASSERT_TRUE(run.wait_sleep(30000));
  EXPECT_EQ(run.advance_woke(std::chrono::milliseconds(30000)), 1) << "the watchdog";
  ASSERT_EQ(run.close_main_and_wait_exit(), 1);  // the failure already reported keeps its code
  EXPECT_EQ(run.dialogs().size(), 1u);
  int reports = 0;
  for (const auto& l : messages(run)) reports += l.rfind("[korvane] HATA: ", 0) == 0;
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(run.group_gone());
}

}  // namespace
}  // namespace korvane_e2e
