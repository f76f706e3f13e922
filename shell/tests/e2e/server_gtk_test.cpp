// The product executable (gtk backend) on a private Xvfb display with the stand-in server: the
// window loads the server's page through WebKit; a server killed from outside brings up the GTK
// error dialog, and closing it ends the shell with code 1; closing the main window instead ends
// with 0. Either way nothing of the server's process group survives.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"
#include "../common/xvfb.h"

// After GoogleTest: Xlib defines macros (None, Bool, Status) that its templates trip over.
#include <X11/Xlib.h>

namespace korvane_e2e {
namespace {

using korvane_test::kWindowLimit;

// A private Xvfb display and this test's own connection to it, to find and close windows.
class XvfbDisplay {
 public:
  XvfbDisplay() : server_(1600, 1000), name_(server_.display()) {
    x_ = XOpenDisplay(name_.c_str());
    if (x_ == nullptr) throw std::runtime_error("cannot open " + name_);
  }
  ~XvfbDisplay() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  const std::string& name() const { return name_; }

  // Ends the X server under every client; this test's own connection is closed first, so its
  // loss does not end the test.
  void stop_server() {
    if (x_ != nullptr) XCloseDisplay(x_);
    x_ = nullptr;
    server_.stop();
  }

  // Viewable top-level windows titled `title`, with their widths.
  std::vector<std::pair<::Window, int>> windows(const std::string& title) {
    std::vector<std::pair<::Window, int>> found;
    ::Window root = DefaultRootWindow(x_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      char* name = nullptr;
      if (!XGetWindowAttributes(x_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      if (XFetchName(x_, children[i], &name) && name != nullptr) {
        if (title == name) found.emplace_back(children[i], attrs.width);
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // What a title-bar close button sends.
  void close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, window, False, NoEventMask, &event);
    XFlush(x_);
  }

 private:
  korvane_test::Xvfb server_;
  std::string name_;
  ::Display* x_ = nullptr;
};

// Windows come and go while the test looks (GDK's and WebKit's helpers); Xlib's default handler
// would end the test process on a request for one that just vanished.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

class ServerGtk : public ::testing::Test {
 protected:
  ServerGtk() : run_(KORVANE_GTK_EXE) {
    XSetErrorHandler(&ignore_x_error);
    run_.env("DISPLAY", display_.name());
    // No session bus, no accessibility bridge: GTK would autolaunch daemons that outlive the test.
    run_.env("DBUS_SESSION_BUS_ADDRESS", "disabled:").env("NO_AT_BRIDGE", "1");
    run_.scenario("serve;ready-token t0k;wait");
  }
  // WebKit asked the server for the announced page, token query included.
  bool page_loaded() const {
    return poll_until(
        [&] {
          for (const auto& r : run_.record("request"))
            if (r["path"] == "/?korvane_token=t0k" &&
                r["headers"].value("user-agent", "").find("WebKit") != std::string::npos)
              return true;
          return false;
        },
        kWindowLimit);
  }
  bool group_gone() const { return run_.server_pid().has_value() && run_.group_gone(); }

  XvfbDisplay display_;
  ShellRun run_;
};

TEST_F(ServerGtk, AServerKilledFromOutsideBringsUpOneDialogAndClosingItExitsWithOne) {
  run_.start();
  ASSERT_TRUE(page_loaded()) << run_.stderr_text();
  auto main_windows = display_.windows("Korvane");
  ASSERT_EQ(main_windows.size(), 1u);

  ::kill(*run_.server_pid(), SIGKILL);
  ::Window dialog = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        for (auto [id, width] : display_.windows("Korvane"))
          if (id != main_windows[0].first) dialog = id;
        return dialog != 0;
      },
      kWindowLimit))
      << run_.stderr_text();
  EXPECT_TRUE(run_.wait_stderr("[korvane] HATA: Sunucu süreci beklenmedik biçimde sonlandı. (sinyal 9)"));
  EXPECT_EQ(run_.wait_exit(std::chrono::milliseconds(300)), std::nullopt) << "the shell waits for the answer";

  display_.close(dialog);
  EXPECT_EQ(run_.wait_exit(kWindowLimit), 1) << run_.stderr_text();
  EXPECT_TRUE(group_gone());
}

TEST_F(ServerGtk, ClosingTheMainWindowEndsTheServerGroupWithoutADialog) {
  run_.scenario("grandchild;serve;ready-token t0k;wait");
  run_.start();
  ASSERT_TRUE(page_loaded()) << run_.stderr_text();
  auto windows = display_.windows("Korvane");
  ASSERT_EQ(windows.size(), 1u);
  display_.close(windows[0].first);
  EXPECT_EQ(run_.wait_exit(kWindowLimit), 0) << run_.stderr_text();
  EXPECT_TRUE(group_gone());
  EXPECT_EQ(run_.stderr_text().find("HATA"), std::string::npos);

  // The web view kept its data inside the application's data folder, private to the user, and
  // nothing under WebKit's own default names beside it.
  const fs::path data = run_.home() / ".local/share";
  for (const char* dir : {"Korvane/WebKit/data", "Korvane/WebKit/cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(fs::exists(data / "korvane"));
  EXPECT_FALSE(fs::exists(run_.home() / ".cache/korvane"));
}

// A logout or a crashed X server: the shell takes its exit path (log line, server group killed)
// instead of GDK's plain _exit, and ends with the lost display's code.
TEST_F(ServerGtk, LosingTheDisplayStopsTheServerGroupWithALogLine) {
  run_.scenario("grandchild;serve;ready-token t0k;wait");
  run_.start();
  ASSERT_TRUE(page_loaded()) << run_.stderr_text();
  display_.stop_server();
  EXPECT_EQ(run_.wait_exit(kWindowLimit), 1) << run_.stderr_text();
  EXPECT_TRUE(run_.wait_stderr("[korvane] ekran bağlantısı koptu, çıkılıyor")) << run_.stderr_text();
  EXPECT_TRUE(group_gone());
}

}  // namespace
}  // namespace korvane_e2e
