// A real download in the product executable (gtk backend) on a private Xvfb display: the
// stand-in's page starts it, the GTK save dialog comes up over the window, the test types a path
// into it, the file lands there and the page's listener hears korvane:file-saved with that path.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "../common/xvfb.h"

// After GoogleTest: Xlib defines macros (None, Bool, Status) that its templates trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvane_e2e {
namespace {

// Windows come and go while the test looks; Xlib's default handler would end the test process.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// A viewable top-level window that is transient for another (a dialog over the main window).
::Window find_dialog(::Display* x) {
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attrs;
    ::Window owner = 0;
    if (XGetWindowAttributes(x, children[i], &attrs) && attrs.map_state == IsViewable &&
        XGetTransientForHint(x, children[i], &owner) && owner != 0)
      found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

void press(::Display* x, KeySym key, bool control = false) {
  const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
  if (control) XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
  if (control) XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
  XFlush(x);
  std::this_thread::sleep_for(15ms);
}

TEST(GtkDownload, APageDownloadIsSavedWhereTheSaveDialogSaysAndThePageHearsIt) {
  korvane_test::Xvfb server(1600, 1000);
  ::Display* x = XOpenDisplay(server.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler(&ignore_x_error);

  ShellRun run(KORVANE_GTK_EXE);
  run.env("DISPLAY", server.display()).env("DBUS_SESSION_BUS_ADDRESS", "disabled:").env("NO_AT_BRIDGE", "1");
  run.scenario("serve;out KORVANE_READY {url}downloads?korvane_token=t0k#auto;wait");
  // Only characters that one unshifted key types on the default layout.
  const fs::path target = "/tmp/korvane-gtk-save-" + std::to_string(::getpid());
  fs::create_directories(target);
  const fs::path dest = target / "saved-report.json";
  run.start();

  ::Window dialog = 0;
  ASSERT_TRUE(poll_until([&] { return (dialog = find_dialog(x)) != 0; }, 60s)) << run.stderr_text();
  std::this_thread::sleep_for(500ms);  // the file chooser fills itself after it maps
  XSetInputFocus(x, dialog, RevertToParent, CurrentTime);
  XFlush(x);
  std::this_thread::sleep_for(200ms);
  press(x, XK_a, /*control=*/true);  // the proposed name, replaced by a whole path
  for (char c : dest.string()) press(x, static_cast<KeySym>(static_cast<unsigned char>(c)));
  press(x, XK_Return);

  EXPECT_TRUE(poll_until([&] { return read_text(dest) == "{\"report\":[1,2,3]}\n"; }, 30s)) << run.stderr_text();
  EXPECT_TRUE(poll_until(
      [&] {
        for (const Json& r : run.server_records())
          if (r.value("event", "") == "request" && r.value("path", "") == "/api/stand-in/event" &&
              Json::parse(r.value("body", "{}")) == Json{{"event", "korvane:file-saved"}, {"path", dest.string()}})
            return true;
        return false;
      },
      30s))
      << "the page's listener did not report korvane:file-saved";
  const auto staging = fs::temp_directory_path() / ("korvane-download-" + std::to_string(run.pid()) + "-0");
  EXPECT_TRUE(poll_until([&] { return !fs::exists(staging); })) << "the staging folder is removed";

  XCloseDisplay(x);
  fs::remove_all(target);
}

}  // namespace
}  // namespace korvane_e2e
