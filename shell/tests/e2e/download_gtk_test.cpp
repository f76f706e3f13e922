// A real download in the product executable (gtk backend) on a private Xvfb display: the
// stand-in's page starts it, the GTK save dialog comes up over the window, the test types a path
// into it, the file lands there and the page's listener hears korvane:file-saved with that path.
//
// The test never waits for a duration: it reads what the dialog's name entry holds through the X
// PRIMARY selection, which a GTK entry claims with its selected text, so "the dialog is filled
// and has the keyboard" and "the entry holds exactly the typed path" are events it waits on.

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "harness.h"
#include "../common/xvfb.h"

// After GoogleTest: Xlib defines macros (None, Bool, Status) that its templates trip over.
#include <X11/Xatom.h>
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
}

// The text of the PRIMARY selection as its owner answers now; nothing when there is no owner or
// no answer. `requestor` is a window of this connection that receives the answer.
std::optional<std::string> primary_text(::Display* x, ::Window requestor) {
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  const Atom property = XInternAtom(x, "KORVANE_TEST_PRIMARY", False);
  if (XGetSelectionOwner(x, XA_PRIMARY) == 0) return std::nullopt;
  XDeleteProperty(x, requestor, property);
  XConvertSelection(x, XA_PRIMARY, utf8, property, requestor, CurrentTime);
  XFlush(x);
  XEvent event{};
  // The owner answers from its own main loop, whenever it gets to it.
  if (!poll_until([&] { return XCheckTypedWindowEvent(x, requestor, SelectionNotify, &event) == True; }))
    return std::nullopt;
  if (event.xselection.property == 0) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  if (XGetWindowProperty(x, requestor, property, 0, 1L << 16, True, AnyPropertyType, &type, &format, &count, &left,
                         &data) == Success &&
      data != nullptr && format == 8)
    text = std::string(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  return text;
}

// Gives `dialog` the keyboard and selects all of its focused entry, until the selection reads as
// `accept` says: the select-all has reached the entry and the entry holds what it should.
bool select_all_until(::Display* x, ::Window requestor, ::Window dialog,
                      const std::function<bool(const std::string&)>& accept) {
  return poll_until([&] {
    XSetInputFocus(x, dialog, RevertToParent, CurrentTime);
    press(x, XK_a, /*control=*/true);
    const std::optional<std::string> text = primary_text(x, requestor);
    return text && accept(*text);
  });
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
  // Receives the selection's answers; never mapped.
  const ::Window requestor = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  // The name entry has the keyboard and holds the proposed name.
  ASSERT_TRUE(select_all_until(x, requestor, dialog, [](const std::string& t) { return t == "report.json"; }))
      << run.stderr_text();
  // The proposed name, replaced by a whole path. The chooser completes what is typed from the
  // folders it reads meanwhile (and selects the completion, which the next key replaces), so
  // what the entry ends up holding is read back, and typed again until it is the path.
  const std::string path = dest.string();
  std::string held;
  ASSERT_TRUE(poll_until(
      [&] {
        for (char c : path) press(x, static_cast<KeySym>(static_cast<unsigned char>(c)));
        // A completion selected on the way reads as a piece of the path; the whole entry
        // reads from its start.
        if (!select_all_until(x, requestor, dialog, [&](const std::string& t) {
              held = t;
              return t.rfind("/tmp/", 0) == 0;
            }))
          return false;
        return held == path;
      },
      60s))
      << "the entry holds \"" << held << "\"";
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
