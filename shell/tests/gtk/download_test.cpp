// The gtk backend's download slot with a real WebKit download: a page served on loopback answers
// with an attachment; the window's handler hears "requested" (and moves the destination), then
// "finished" once WebKit has written the file there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/window.h"
#include "../common/test_harness.h"
#include "../common/loopback_http.h"
#include "../common/xvfb.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBody = "{\"export\":true}";

// Serves every request with one JSON attachment.
int serve_attachment() {
  return korvane_test::serve_loopback_http([](const std::string&) {
    const std::string body = kBody;
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Content-Disposition: attachment; filename=\"korvane-export.json\"\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
}

using korvane_test::read_text;

[[noreturn]] void download_through_webkit(const std::string& display, const fs::path& dir) {
  korvane_test::use_display(display, dir);
  const int port = serve_attachment();
  if (port <= 0) std::_Exit(2);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/export";
  const fs::path staged = dir / "staged" / "korvane-export.json";
  fs::create_directories(staged.parent_path());

  AppBuilder builder;
  builder.setup([=](const App& app) -> Result<void> {
    auto definition = *korvane_config::find_window_definition(app.context().config, "main");
    auto window = WindowBuilder(app, definition)
                      .download_handler([=](const Window& w, DownloadEvent& e) {
                        if (e.kind == DownloadEvent::Kind::Requested) {
                          std::fprintf(stderr, "requested %s proposed %s\n", e.url.c_str(),
                                       e.destination.filename().c_str());
                          e.destination = staged;
                          return true;
                        }
                        std::fprintf(stderr, "finished %d at %s with %s\n", e.success, e.destination.c_str(),
                                     read_text(e.destination).c_str());
                        w.app().exit(0);
                        return true;
                      })
                      .build();
    if (!window.ok()) return window.error();
    if (auto navigated = window.value().navigate(url); !navigated.ok()) return navigated.error();
    return {};
  });
  auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
  if (!app.ok()) std::_Exit(3);
  app.value().run([](const App&, const RunEvent&) {});
}

TEST(GtkDownload, RequestedThenFinishedAtTheHandlersDestination) {
  korvane_test::Xvfb xvfb(1600, 1000);
  std::string tmpl = (fs::temp_directory_path() / "korvane-gtk-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  EXPECT_EXIT(download_through_webkit(xvfb.display(), dir), ::testing::ExitedWithCode(0),
              "requested http://127\\.0\\.0\\.1:[0-9]+/export proposed korvane-export\\.json\n"
              "(.*\n)*finished 1 at [^\n]*/staged/korvane-export\\.json with \\{\"export\":true\\}\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace platform
