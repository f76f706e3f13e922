// Start-up of the real shell executable (headless backend): the data folder, the first lines of
// the log, the main window on the splash page, the home lookup failure, and the ordinary quit.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {
namespace {

TEST(Startup, LogOpensInTheDataFolderWithTheStartLineThenItsPath) {
  // Where the data folder lies, by environment. A relative XDG_DATA_HOME is not a data home.
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;  // relative to the run's folder when set
    bool absolute;
    std::string expected;                      // data folder relative to the run's folder
  };
  const Case cases[] = {
      {"no XDG_DATA_HOME", std::nullopt, false, "home/.local/share/Korvane"},
      {"absolute XDG_DATA_HOME", "xdg", true, "xdg/Korvane"},
      {"relative XDG_DATA_HOME", "xdg", false, "home/.local/share/Korvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun run;
    if (c.xdg_data_home) run.env("XDG_DATA_HOME", c.absolute ? (run.dir() / *c.xdg_data_home).string() : *c.xdg_data_home);
    run.start();
    const fs::path log = run.dir() / c.expected / "logs" / "shell.log";
    ASSERT_TRUE(poll_until([&] { return split_lines(read_text(log)).size() >= 2; })) << run.stderr_text();
    auto lines = split_lines(read_text(log));
    EXPECT_EQ(unstamped(lines[0]), kStartLine);
    EXPECT_EQ(unstamped(lines[1]), "[korvane] log dosyası: " + log.string());
    // Standard error carries the same lines without stamps.
    ASSERT_TRUE(run.wait_stderr("log dosyası"));
    auto err = run.stderr_lines();
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], kStartLine);
    EXPECT_EQ(err[1], "[korvane] log dosyası: " + log.string());
  }
}

TEST(Startup, SecondRunAppendsToTheSameLog) {
  ShellRun run;
  run.start();
  ASSERT_TRUE(poll_until([&] { return run.log_lines().size() >= 2; }));
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);

  ShellRun again;  // same HOME, second process
  again.env("HOME", run.home().string());
  again.start();
  ASSERT_TRUE(poll_until([&] {
    int starts = 0;
    for (const auto& l : run.log_lines()) starts += unstamped(l) == kStartLine;
    return starts == 2;
  })) << read_text(run.log_path());
}

TEST(Startup, MainWindowIsBuiltOnTheSplashPageFromTheAssetTable) {
  ShellRun run;
  run.scenario("wait");  // a server that never announces itself: the splash stays
  run.start();
  auto window = run.wait_op("window");
  ASSERT_TRUE(window) << run.stderr_text();
  EXPECT_EQ((*window)["label"], "main");
  EXPECT_EQ((*window)["title"], "Korvane");
  EXPECT_EQ((*window)["width"], 1280);
  EXPECT_EQ((*window)["height"], 800);
  EXPECT_EQ((*window)["minWidth"], 960);
  EXPECT_EQ((*window)["minHeight"], 600);
  EXPECT_EQ((*window)["center"], true);
  EXPECT_EQ((*window)["dragDropEnabled"], false);
  EXPECT_EQ((*window)["url"], "korvane://localhost/index.html");

  auto load = run.wait_journal([](const Json& r) { return r.value("op", "") == "load" && r.value("label", "") == "main"; });
  ASSERT_TRUE(load);
  EXPECT_EQ((*load)["status"], 200);
  EXPECT_EQ((*load)["mime"], "text/html");
  // Served from the compiled-in table, byte for byte the page of the source tree.
  EXPECT_EQ((*load)["body"].get<std::string>(), read_text(KORVANE_SPLASH_PAGE));
  EXPECT_TRUE(run.journal_ops("navigate").empty());
}

TEST(Startup, TheServerStartsOnlyOnceTheMainWindowIsBuiltOnTheSplashPage) {
  ShellRun run;
  run.scenario("wait");
  run.start();
  ASSERT_TRUE(run.wait_op("server-start")) << run.stderr_text();
  std::vector<std::string> steps;
  for (const auto& r : run.journal()) {
    const std::string op = r.value("op", "");
    if (op == "window" || op == "load" || op == "server-start" || op == "navigate") steps.push_back(op);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"window", "load", "server-start"}));
}

TEST(Startup, UnknownHomeLeavesOnlyTheStandardErrorLineAndStillOpensTheWindow) {
  ShellRun run;
  run.env("KORVANE_HEADLESS_HOME", "unknown");
  run.start();
  ASSERT_TRUE(run.wait_stderr("[korvane] veri klasörü çözülemedi, dosya logu yok: "));
  auto window = run.wait_op("window");
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["url"], "korvane://localhost/index.html");
  auto err = run.stderr_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0].rfind("[korvane] veri klasörü çözülemedi, dosya logu yok: unknown path: ", 0), 0u) << err[0];
  // No log file anywhere under HOME, no data folder.
  EXPECT_FALSE(fs::exists(run.home() / ".local"));
}

TEST(Startup, ClosingTheMainWindowEndsTheApplicationWithCodeZero) {
  ShellRun run;
  run.start();
  ASSERT_TRUE(run.wait_op("window"));
  ASSERT_EQ(run.close_main_and_wait_exit(), 0) << run.stderr_text();
  // The close request comes first, the exit after it; nothing follows the exit.
  auto records = run.journal();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["op"], "exit");
  EXPECT_EQ(records.back()["code"], 0);
  EXPECT_EQ(run.journal_ops("close-requested").size(), 1u);
}

}  // namespace
}  // namespace korvane_e2e

namespace korvane_e2e {
namespace {

TEST(ProductStartup, WithoutADisplayTheShellCannotBeBuiltAndEndsWith101BeforeAnyLog) {
  ShellRun run(KORVANE_GTK_EXE);
  run.env("DISPLAY", std::nullopt).env("WAYLAND_DISPLAY", std::nullopt);
  run.start();
  ASSERT_EQ(run.wait_exit(), 101) << run.stderr_text();
  auto err = run.stderr_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().rfind("Korvane kabuğu oluşturulamadı: ", 0), 0u) << run.stderr_text();
  EXPECT_FALSE(fs::exists(run.data_dir()));
}

TEST(Bundle, HoldsTheProductAndTheServerAndTheProductHasNoTestSwitch) {
  const fs::path contents = fs::path(KORVANE_BUNDLE_DIR) / "Contents";
  const std::string product = read_text(KORVANE_GTK_EXE);
  ASSERT_FALSE(product.empty());
  EXPECT_EQ(read_text(contents / "MacOS" / "korvane"), product);
  EXPECT_EQ(read_text(contents / "MacOS" / "korvane-server"), read_text(KORVANE_STAND_IN_SERVER));
  EXPECT_TRUE(fs::is_directory(contents / "Resources" / "resources"));
  // The headless backend (journal, control channel, injected failures) is linked into the test
  // executable only.
  EXPECT_EQ(product.find("KORVANE_HEADLESS"), std::string::npos);
  EXPECT_NE(read_text(KORVANE_HEADLESS_EXE).find("KORVANE_HEADLESS"), std::string::npos);
}

TEST(Startup, LogThatCannotBeOpenedCostsOneStandardErrorLineAndTheShellRunsOn) {
  struct Case {
    const char* name;
    std::function<void(const ShellRun&)> arrange;
    std::optional<int> exit_code;  // none: the shell runs on and quits ordinarily
  };
  const Case cases[] = {
      {"a file where the logs folder belongs",
       [](const ShellRun& r) {
         fs::create_directories(r.data_dir());
         std::ofstream(r.data_dir() / "logs") << "not a folder";
       },
       std::nullopt},
      {"a folder where shell.log belongs",
       [](const ShellRun& r) { fs::create_directories(r.log_path()); }, std::nullopt},
      {"a file where the data folder belongs",
       [](const ShellRun& r) {
         fs::create_directories(r.data_dir().parent_path());
         std::ofstream(r.data_dir()) << "not a folder";
       },
       // The server cannot get its data folder either: the fatal dialog, then exit code 1.
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun run;
    run.virtual_clock().scenario("wait");
    c.arrange(run);
    run.start();
    const std::string expected = "[korvane] log dosyası açılamadı (" + run.log_path().string() + "): ";
    ASSERT_TRUE(run.wait_stderr(expected)) << run.stderr_text();
    // The window is still built after the failed log step.
    ASSERT_TRUE(run.wait_op("window"));
    if (c.exit_code) {
      EXPECT_EQ(run.wait_exit(), c.exit_code);
      EXPECT_EQ(run.journal_ops("dialog").size(), 1u);
    } else {
      // The watchdog's wait: the setup step went on to start the server.
      ASSERT_TRUE(run.wait_sleep(30000)) << run.stderr_text();
      EXPECT_EQ(run.close_main_and_wait_exit(), 0);
      EXPECT_TRUE(run.journal_ops("dialog").empty());
    }
    EXPECT_EQ(run.stderr_lines().at(0).rfind(expected, 0), 0u) << run.stderr_text();
    EXPECT_FALSE(fs::is_regular_file(run.log_path()));
  }
}

}  // namespace
}  // namespace korvane_e2e
