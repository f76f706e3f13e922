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
#include "../common/png.h"
#include "../common/xvfb.h"

// After GoogleTest: Xlib defines macros (None, Bool, Status) that its templates trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvane_e2e {
namespace {

using korvane_test::kWindowLimit;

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

// Drives the focused entry of a dialog from this test's own X connection. What the entry holds is
// read through the PRIMARY selection, which a GTK entry claims with its selected text; text goes
// in through CLIPBOARD, owned by this connection and pasted in one piece: typed key by key, a
// file name entry completes every prefix from the folders it reads meanwhile and may leave its
// list of completions open, where the final Return lands.
class EntryDriver {
 public:
  EntryDriver(::Display* x, ::Window dialog)
      : x_(x), dialog_(dialog), window_(XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0)) {}
  ~EntryDriver() { XDestroyWindow(x_, window_); }

  void press(KeySym key, bool control = false) {
    const KeyCode ctrl = XKeysymToKeycode(x_, XK_Control_L);
    if (control) XTestFakeKeyEvent(x_, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), False, CurrentTime);
    if (control) XTestFakeKeyEvent(x_, ctrl, False, CurrentTime);
    XFlush(x_);
  }

  // Gives the dialog the keyboard and selects all of its focused entry until the selection reads
  // as `accept` says: the select-all has reached the entry and the entry holds what it should.
  bool select_all_until(const std::function<bool(const std::string&)>& accept) {
    return poll_until([&] {
      XSetInputFocus(x_, dialog_, RevertToParent, CurrentTime);
      press(XK_a, /*control=*/true);
      const std::optional<std::string> text = primary();
      return text && accept(*text);
    });
  }

  // Replaces the entry's selection with `text`.
  void paste(const std::string& text) {
    clipboard_ = text;
    XSetSelectionOwner(x_, atom("CLIPBOARD"), window_, CurrentTime);
    XSetInputFocus(x_, dialog_, RevertToParent, CurrentTime);
    press(XK_v, /*control=*/true);
  }

 private:
  Atom atom(const char* name) const { return XInternAtom(x_, name, False); }

  // The text of PRIMARY as its owner answers now; nothing when there is no owner or no answer.
  std::optional<std::string> primary() {
    const Atom property = atom("KORVANE_TEST_PRIMARY");
    serve_clipboard();
    if (XGetSelectionOwner(x_, XA_PRIMARY) == 0) return std::nullopt;
    XDeleteProperty(x_, window_, property);
    XConvertSelection(x_, XA_PRIMARY, atom("UTF8_STRING"), property, window_, CurrentTime);
    XFlush(x_);
    XEvent event{};
    // The owner answers from its own main loop, whenever it gets to it; meanwhile it may be asking
    // for the clipboard itself. An owner that has just let the selection go answers nothing at
    // all, so an unanswered request is given up after a while and the caller asks again (a late
    // answer is then taken as the next one's: it is the entry's text either way).
    if (!poll_until([&] {
          serve_clipboard();
          return XCheckTypedWindowEvent(x_, window_, SelectionNotify, &event) == True;
        },
        1000ms))
      return std::nullopt;
    if (event.xselection.property == 0) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> text;
    if (XGetWindowProperty(x_, window_, property, 0, 1L << 16, True, AnyPropertyType, &type, &format, &count, &left,
                           &data) == Success &&
        data != nullptr && format == 8)
      text = std::string(reinterpret_cast<const char*>(data), count);
    if (data != nullptr) XFree(data);
    return text;
  }

  // Answers the requests for CLIPBOARD that have arrived: its targets, or its text.
  void serve_clipboard() {
    XEvent event{};
    while (XCheckTypedWindowEvent(x_, window_, SelectionRequest, &event) == True) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      const Atom property = request.property != 0 ? request.property : request.target;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      reply.xselection.property = 0;
      if (request.selection == atom("CLIPBOARD")) {
        if (request.target == atom("TARGETS")) {
          const Atom targets[] = {atom("TARGETS"), atom("UTF8_STRING"), XA_STRING, atom("text/plain;charset=utf-8")};
          XChangeProperty(x_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(targets), 4);
          reply.xselection.property = property;
        } else if (request.target == atom("UTF8_STRING") || request.target == XA_STRING ||
                   request.target == atom("text/plain;charset=utf-8")) {
          XChangeProperty(x_, request.requestor, property, request.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(clipboard_.data()),
                          static_cast<int>(clipboard_.size()));
          reply.xselection.property = property;
        }
      }
      XSendEvent(x_, request.requestor, False, NoEventMask, &reply);
      XFlush(x_);
    }
  }

  ::Display* x_;
  ::Window dialog_;
  ::Window window_;  // never mapped: it owns CLIPBOARD and receives PRIMARY's answers
  std::string clipboard_;
};

// The whole screen as a PNG in the run's folder (kept with KORVANE_E2E_KEEP=1): what a failed
// wait on the dialog saw.
std::string keep_screen(::Display* x, const ShellRun& run, const std::string& name) {
  XWindowAttributes root{};
  XGetWindowAttributes(x, DefaultRootWindow(x), &root);
  XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, root.width, root.height, AllPlanes, ZPixmap);
  if (image == nullptr) return "(no screenshot)";
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(root.width) * root.height * 3);
  for (int y = 0; y < root.height; ++y)
    for (int col = 0; col < root.width; ++col) {
      const unsigned long p = XGetPixel(image, col, y);
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                             static_cast<std::uint8_t>(p)});
    }
  XDestroyImage(image);
  const fs::path path = run.dir() / name;
  korvane_test::write_png(path, root.width, root.height, rgb);
  return "screen kept with KORVANE_E2E_KEEP=1 at " + path.string();
}

TEST(GtkDownload, APageDownloadIsSavedWhereTheSaveDialogSaysAndThePageHearsIt) {
  korvane_test::Xvfb server(1600, 1000);
  ::Display* x = XOpenDisplay(server.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler(&ignore_x_error);

  ShellRun run(KORVANE_GTK_EXE);
  run.env("DISPLAY", server.display()).env("DBUS_SESSION_BUS_ADDRESS", "disabled:").env("NO_AT_BRIDGE", "1");
  run.scenario("serve;out KORVANE_READY {url}downloads?korvane_token=t0k#auto;wait");
  const fs::path target = "/tmp/korvane-gtk-save-" + std::to_string(::getpid());
  fs::create_directories(target);
  const fs::path dest = target / "saved-report.json";
  run.start();

  ::Window dialog = 0;
  ASSERT_TRUE(poll_until([&] { return (dialog = find_dialog(x)) != 0; }, kWindowLimit)) << run.stderr_text();
  EntryDriver entry(x, dialog);
  // The name entry has the keyboard and holds the proposed name.
  ASSERT_TRUE(entry.select_all_until([](const std::string& t) { return t == "report.json"; }))
      << keep_screen(x, run, "no-name.png") << "\n" << run.stderr_text();
  // The proposed name, replaced by a whole path, then read back. PRIMARY still holds the
  // proposed name until the paste has been handled.
  const std::string path = dest.string();
  std::string held;
  entry.paste(path);
  ASSERT_TRUE(entry.select_all_until([&](const std::string& t) {
    held = t;
    return t != "report.json";
  })) << keep_screen(x, run, "no-paste.png") << "\n" << run.stderr_text();
  ASSERT_EQ(held, path);
  entry.press(XK_Return);

  EXPECT_TRUE(poll_until([&] { return read_text(dest) == "{\"report\":[1,2,3]}\n"; }, kWindowLimit)) << run.stderr_text();
  EXPECT_TRUE(poll_until(
      [&] {
        for (const Json& r : run.server_records())
          if (r.value("event", "") == "request" && r.value("path", "") == "/api/stand-in/event" &&
              Json::parse(r.value("body", "{}")) == Json{{"event", "korvane:file-saved"}, {"path", dest.string()}})
            return true;
        return false;
      },
      kWindowLimit))
      << "the page's listener did not report korvane:file-saved";
  const auto staging = fs::temp_directory_path() / ("korvane-download-" + std::to_string(run.pid()) + "-0");
  EXPECT_TRUE(poll_until([&] { return !fs::exists(staging); })) << "the staging folder is removed";

  XCloseDisplay(x);
  fs::remove_all(target);
}

}  // namespace
}  // namespace korvane_e2e
