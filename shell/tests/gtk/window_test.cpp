// The gtk backend's window operations from other threads: navigate, eval and set_title are handed
// to the main thread and reach WebKit and GTK. Observed from outside: the requests a loopback
// server receives, and the title the X server holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/window.h"
#include "../common/loopback_http.h"
#include "../common/scratch_dir.h"
#include "../common/xvfb.h"

// After GoogleTest and our headers: Xlib's macros (None, Bool, Status) clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform {
namespace {

std::mutex g_seen_mutex;
std::vector<std::string> g_seen;  // request paths, guarded by g_seen_mutex

bool seen(const std::string& prefix) {
  std::lock_guard lock(g_seen_mutex);
  for (const auto& p : g_seen)
    if (p.rfind(prefix, 0) == 0) return true;
  return false;
}

// Answers every request with a small page titled "page", records its path and prints
// "request <path>" to standard error. Returns the port.
int serve_pages() {
  return korvane_test::serve_loopback_http([](const std::string& request) {
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    if (path != "/favicon.ico") {
      std::fprintf(stderr, "request %s\n", path.c_str());
      std::lock_guard lock(g_seen_mutex);
      g_seen.push_back(path);
    }
    const std::string body = "<!doctype html><title>page</title><p>page</p>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
}

// The _NET_WM_NAME (UTF-8) of the viewable top-level window that GDK created for us.
std::string window_title(Display* dpy) {
  ::Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::string title;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return title;
  const Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  for (unsigned i = 0; i < count && title.empty(); ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &left, &data) ==
            Success &&
        data != nullptr) {
      title.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
  }
  if (children) XFree(children);
  return title;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

[[noreturn]] void drive_window(const std::string& display, const std::string& home) {
  korvane_test::use_display(display, home);
  const int port = serve_pages();
  if (port <= 0) std::_Exit(2);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  AppBuilder builder;
  builder.setup([](const App& app) -> Result<void> {
    auto definition = *korvane_config::find_window_definition(app.context().config, "main");
    auto window = WindowBuilder(app, definition).build();
    if (!window.ok()) return window.error();
    return {};
  });
  auto app = builder.build(korvane_config::build_app_context(korvane_config::embedded_assets()));
  if (!app.ok()) std::_Exit(3);
  app.value().run([base, display](const App& a, const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    // Everything below runs on a plain thread, as the shell's tasks do.
    std::thread([a, base, display] {
      Window window = *a.get_window("main");
      XSetErrorHandler(&ignore_x_error);
      Display* dpy = XOpenDisplay(display.c_str());
      auto until = [](const std::function<bool()>& done) {
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
      if (!window.set_title("Korvane — %42").ok()) std::_Exit(4);
      until([&] { return window_title(dpy) == "Korvane — %42"; });
      std::fprintf(stderr, "title %s\n", window_title(dpy).c_str());
      if (!window.navigate(base + "/navigated").ok()) std::_Exit(5);
      until([] { return seen("/navigated"); });
      // The script acts only once the served page is in place, so it is sent until it has.
      until([&] {
        if (!window.eval("if (document.title === 'page' && !window.sent) {"
                         "  window.sent = true; location.href = '/evaluated?from=' + document.title; }")
                 .ok())
          std::_Exit(6);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return seen("/evaluated");
      });
      a.exit(0);
    }).detach();
  });
}

TEST(GtkWindow, NavigateEvalAndTitleFromAnotherThreadReachTheWindow) {
  korvane_test::Xvfb xvfb(1600, 1000);
  korvane_test::ScratchDir scratch;
  EXPECT_EXIT(drive_window(xvfb.display(), scratch.path().string()), ::testing::ExitedWithCode(0),
              "title Korvane — %42\n(.*\n)*request /navigated\n(.*\n)*request /evaluated\\?from=page\n");
}

}  // namespace
}  // namespace platform
