// The headless backend's driving channel, in-process: a download that the test starts reaches the
// window's download handler as requested-then-finished, honours the handler's destination, and a
// handler that declines stops it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/window.h"
#include "../common/scratch_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Runs an application whose "main" window has `handler`, then sends `command` on the control
// channel. Everything the handler prints goes to standard error; the handler ends the process.
[[noreturn]] void run_with_download(const fs::path& dir, const std::string& command, DownloadHandler handler) {
  // A FIFO is used as the control channel; if mkfifo fails, the child exits with code 2, which no
  // test expects.
  const fs::path control = dir / "control";
  if (::mkfifo(control.c_str(), 0600) != 0) std::_Exit(2);
  ::setenv("KORVANE_HEADLESS_CONTROL", control.c_str(), 1);
  AppBuilder builder;
  builder.setup([handler](const App& app) -> Result<void> {
    // Dereferences the found definition directly; the embedded configuration is expected to define
    // "main".
    auto context_main = *korvane_config::find_window_definition(app.context().config, "main");
    auto window = WindowBuilder(app, context_main).download_handler(handler).build();
    if (!window.ok()) return window.error();
    return {};
  });
  auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
  if (!app.ok()) std::_Exit(2);
  // Sends the command only once the app is Ready, from a detached thread, because opening a FIFO
  // for writing blocks until a reader opens it.
  app.value().run([control, command](const App&, const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    std::thread([control, command] {
      std::ofstream(control) << command << "\n";
    }).detach();
  });
}

// Builds one "download" line: the command word followed by a JSON object giving the window label,
// the URL, the proposed path and the served content.
std::string download_command(const fs::path& proposed, const nlohmann::json& content) {
  return "download " + nlohmann::json{{"label", "main"}, {"url", "http://127.0.0.1:1/export"},
                                      {"proposed", proposed.string()}, {"content", content}}
                           .dump();
}

// The "threadsafe" style re-runs the test binary for each death test, so the app's threads start
// in a fresh process.
class HeadlessDownloadDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  korvane_test::ScratchDir scratch;
};

TEST_F(HeadlessDownloadDeathTest, RequestedThenFinishedAtTheDestinationTheHandlerChose) {
  const fs::path proposed = scratch.path() / "proposed.json";
  const fs::path staged = scratch.path() / "staged.json";
  EXPECT_EXIT(run_with_download(scratch.path(), download_command(proposed, "{\"a\":1}"),
                                [staged](const Window& w, DownloadEvent& e) {
                                  if (e.kind == DownloadEvent::Kind::Requested) {
                                    std::fprintf(stderr, "requested %s %s\n", w.label().c_str(), e.url.c_str());
                                    e.destination = staged;
                                    return true;
                                  }
                                  // On Finished, the handler reads back the file at the chosen
                                  // destination, so the body printed below is what the backend
                                  // wrote there.
                                  std::ifstream in(e.destination);
                                  std::string body((std::istreambuf_iterator<char>(in)), {});
                                  std::fprintf(stderr, "finished %d %s %s\n", e.success,
                                               e.destination.filename().c_str(), body.c_str());
                                  w.app().exit(0);
                                  return true;
                                }),
              ::testing::ExitedWithCode(0),
              "^requested main http://127.0.0.1:1/export\nfinished 1 staged.json \\{\"a\":1\\}\n$");
  EXPECT_FALSE(fs::exists(proposed));
}

TEST_F(HeadlessDownloadDeathTest, FailedDownloadFinishesUnsuccessfully) {
  // With null content, the expected output shows a Finished event with success 0 and no Requested
  // print.
  EXPECT_EXIT(run_with_download(scratch.path(), download_command(scratch.path() / "x.json", nullptr),
                                [](const Window& w, DownloadEvent& e) {
                                  if (e.kind == DownloadEvent::Kind::Finished) {
                                    std::fprintf(stderr, "finished %d\n", e.success);
                                    w.app().exit(0);
                                  }
                                  return true;
                                }),
              ::testing::ExitedWithCode(0), "^finished 0\n$");
}

TEST_F(HeadlessDownloadDeathTest, DeclinedDownloadNeverFinishes) {
  // Declined, then a second command proves the first was fully handled without a finish.
  EXPECT_EXIT(run_with_download(scratch.path(),
                                download_command(scratch.path() / "x.json", "1") + "\n" +
                                    download_command(scratch.path() / "y.json", "2"),
                                [](const Window& w, DownloadEvent& e) {
                                  // Prints every event by file name, so the expected output also
                                  // proves that x.json never reached Finished.
                                  const std::string name = e.destination.filename().string();
                                  std::fprintf(stderr, "%s %s\n",
                                               e.kind == DownloadEvent::Kind::Requested ? "requested" : "finished",
                                               name.c_str());
                                  if (name == "y.json" && e.kind == DownloadEvent::Kind::Finished) w.app().exit(0);
                                  // Returning false declines x.json; y.json is accepted, and its
                                  // Finished event ends the process.
                                  return name != "x.json";
                                }),
              ::testing::ExitedWithCode(0), "^requested x.json\nrequested y.json\nfinished y.json\n$");
}

}  // namespace
}  // namespace platform
