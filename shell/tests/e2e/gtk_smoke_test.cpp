// Smoke test of the gtk backend: the real product executable on a private Xvfb display. The main
// window must appear titled "Korvane", 1280 x 800, centred, and its pixels must show the splash
// page (the dark background #111827 and the red mark #d00000), not a blank view; once the
// server's page replaces it, that page is drawn on white. Closing the window through the window
// manager protocol must end the application with code 0.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "harness.h"
#include "../common/png.h"
#include "../common/xvfb.h"

// After GoogleTest: Xlib defines macros (None, Bool, Status) that its templates trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvane_e2e {
namespace {

using korvane_test::kWindowLimit;

struct FoundWindow {
  ::Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable top-level window named `title`, if any.
std::optional<FoundWindow> find_window(Display* dpy, const std::string& title) {
  ::Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<FoundWindow> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name != nullptr) {
      if (title == name) found = FoundWindow{children[i], attrs.x, attrs.y, attrs.width, attrs.height};
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

struct PixelCounts {
  long total = 0, background = 0, accent = 0;
};

PixelCounts count_pixels(Display* dpy, const FoundWindow& w, const fs::path& save_as) {
  PixelCounts counts;
  XImage* image = XGetImage(dpy, w.id, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
  if (image == nullptr) return counts;
  std::ofstream ppm(save_as, std::ios::binary);
  ppm << "P6\n" << w.width << " " << w.height << "\n255\n";
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      ppm.put(static_cast<char>(r)).put(static_cast<char>(g)).put(static_cast<char>(b));
      ++counts.total;
      if (r == 0x11 && g == 0x18 && b == 0x27) ++counts.background;
      // The mark is drawn anti-aliased: count its solid core only.
      if (r >= 0xc0 && g < 0x30 && b < 0x30) ++counts.accent;
    }
  XDestroyImage(image);
  return counts;
}

// The window's icon as the window manager reads it (_NET_WM_ICON: width, height, ARGB pixels).
struct WmIcon {
  long width = 0, height = 0, accent = 0, white = 0;
};

WmIcon read_icon(Display* dpy, ::Window window) {
  WmIcon icon;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1L << 20, False, XA_CARDINAL,
                         &type, &format, &count, &left, &data) != Success ||
      data == nullptr)
    return icon;
  const long* values = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
  if (count >= 2) {
    icon.width = values[0];
    icon.height = values[1];
    for (unsigned long i = 2; i < count && i < 2 + static_cast<unsigned long>(icon.width * icon.height); ++i) {
      const unsigned long argb = static_cast<unsigned long>(values[i]) & 0xffffffffUL;
      icon.accent += argb == 0xffd00000UL;
      icon.white += argb == 0xffffffffUL;
    }
  }
  XFree(data);
  return icon;
}

// Windows come and go while the test looks (GDK's and WebKit's helper windows): a request on a
// window that just vanished fails, and the next poll looks again. Xlib's default handler would
// end the test process instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The colour of one pixel of `w`, as 0xRRGGBB; nothing when the window cannot be read.
std::optional<unsigned long> pixel_at(Display* dpy, const FoundWindow& w, int x, int y) {
  XImage* image = XGetImage(dpy, w.id, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

// The whole window as RGB bytes, row by row; nothing when it cannot be read.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  unsigned long at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return (static_cast<unsigned long>(rgb[i]) << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
  }
  long count(bool (*match)(unsigned long)) const {
    long n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += match(at(x, y));
    return n;
  }
};

std::optional<Shot> capture(Display* dpy, const FoundWindow& w) {
  XImage* image = XGetImage(dpy, w.id, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Shot shot{w.width, w.height, {}};
  shot.rgb.reserve(static_cast<std::size_t>(w.width) * w.height * 3);
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      shot.rgb.insert(shot.rgb.end(), {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                       static_cast<std::uint8_t>(p)});
    }
  XDestroyImage(image);
  return shot;
}

// Writes `shot` as `name` into the run's folder and, when KORVANE_SCREENSHOTS names a folder,
// there too: that is how the README's pictures are made.
void keep_shot(const ShellRun& run, const Shot& shot, const std::string& name) {
  EXPECT_TRUE(korvane_test::write_png(run.dir() / name, shot.width, shot.height, shot.rgb));
  if (const char* folder = std::getenv("KORVANE_SCREENSHOTS"); folder != nullptr && *folder != '\0') {
    EXPECT_TRUE(korvane_test::write_png(fs::path(folder) / name, shot.width, shot.height, shot.rgb)) << folder;
  }
}

bool splash_background(unsigned long p) { return p == 0x111827UL; }
bool mark(unsigned long p) { return (p >> 16) >= 0xc0 && ((p >> 8) & 0xff) < 0x30 && (p & 0xff) < 0x30; }
bool white(unsigned long p) { return p == 0xffffffUL; }
bool ink(unsigned long p) { return (p >> 16) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40; }

// The product on a private Xvfb display, and this test's own connection to it. No session bus
// and no accessibility bridge: without them GTK would autolaunch daemons that outlive the test.
class GtkSmoke : public ::testing::Test {
 protected:
  GtkSmoke() : xvfb(1600, 1000), run(KORVANE_GTK_EXE), dpy(XOpenDisplay(xvfb.display().c_str())) {
    XSetErrorHandler(&ignore_x_error);
    if (dpy == nullptr) throw std::runtime_error("cannot open " + xvfb.display());
    run.env("DISPLAY", xvfb.display()).env("DBUS_SESSION_BUS_ADDRESS", "disabled:").env("NO_AT_BRIDGE", "1");
  }
  ~GtkSmoke() override { XCloseDisplay(dpy); }

  korvane_test::Xvfb xvfb;
  ShellRun run;
  Display* dpy;
};

// The window as a user first sees it: the splash on its dark background, then the server's page,
// which sets no background of its own, on white (the engine's default) with its text in dark ink,
// not black on the splash's near-black. The server announces itself only once the splash has been
// captured: how long the splash stays otherwise depends on how fast the machine paints it.
TEST_F(GtkSmoke, TheSplashIsDarkAndTheServersPageIsOnWhite) {
  run.scenario("serve;wait-log SPLASH-CAPTURED;ready-token t0k;wait");
  run.start();

  std::optional<Shot> splash;
  ASSERT_TRUE(poll_until(
      [&] {
        auto window = find_window(dpy, "Korvane");
        if (!window) return false;
        splash = capture(dpy, *window);
        return splash && splash->count(&mark) > 200;
      },
      kWindowLimit))
      << run.stderr_text();
  keep_shot(run, *splash, "window-splash.png");
  EXPECT_GT(splash->count(&splash_background) * 2, static_cast<long>(splash->width) * splash->height);
  run.let_server_go("SPLASH-CAPTURED");

  std::optional<Shot> page;
  const bool served = poll_until(
      [&] {
        for (const auto& r : run.record("request"))
          if (r["path"] == "/?korvane_token=t0k") {
            auto window = find_window(dpy, "Korvane");
            if (!window) return false;
            page = capture(dpy, *window);
            return page && white(page->at(page->width - 8, page->height - 8)) && page->count(&ink) > 100;
          }
        return false;
      },
      kWindowLimit);
  ASSERT_TRUE(page) << "the server's page was never requested\n" << run.stderr_text();
  keep_shot(run, *page, "window-server-page.png");
  EXPECT_TRUE(served) << "the server's page is not on white: corner #" << std::hex
                      << page->at(page->width - 8, page->height - 8) << std::dec << ", " << page->count(&ink)
                      << " dark pixels; screenshot kept with KORVANE_E2E_KEEP=1 in " << run.dir();
}

// From the first frame in which the window is viewable until the splash page has painted its
// mark, the window shows the page's dark background, never the toolkit's light default.
TEST_F(GtkSmoke, TheWindowIsDarkFromItsFirstFrame) {
  run.scenario("wait");
  const auto started = std::chrono::steady_clock::now();
  run.start();
  std::vector<unsigned long> corners;
  std::optional<std::chrono::milliseconds> first_seen, painted;
  poll_until(
      [&] {
        auto window = find_window(dpy, "Korvane");
        if (!window) return false;
        auto corner = pixel_at(dpy, *window, 8, 8);
        if (!corner) return false;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (!first_seen) first_seen = now;
        corners.push_back(*corner);
        PixelCounts pixels = count_pixels(dpy, *window, run.dir() / "shot.ppm");
        if (pixels.accent > 200) painted = now;
        return painted.has_value();
      },
      kWindowLimit);
  ASSERT_TRUE(first_seen) << run.stderr_text();
  ASSERT_TRUE(painted) << run.stderr_text();
  for (unsigned long c : corners) EXPECT_EQ(c, 0x111827UL) << std::hex << c;
  std::printf("window viewable after %lld ms, splash painted after %lld ms, %zu samples\n",
              static_cast<long long>(first_seen->count()), static_cast<long long>(painted->count()), corners.size());
}

TEST_F(GtkSmoke, MainWindowShowsTheSplashAndClosingItEndsWithCodeZero) {
  run.scenario("wait");  // the splash stays: no server page
  run.start();

  std::optional<FoundWindow> window;
  PixelCounts pixels;
  const fs::path shot = run.dir() / "screenshot.ppm";
  // WebKit needs a moment to start its processes and paint: poll the screen.
  bool splash = poll_until(
      [&] {
        window = find_window(dpy, "Korvane");
        if (!window) return false;
        pixels = count_pixels(dpy, *window, shot);
        return pixels.total > 0 && pixels.background * 2 > pixels.total && pixels.accent > 200;
      },
      kWindowLimit);
  ASSERT_TRUE(window) << "no viewable window titled Korvane\n" << run.stderr_text();
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);
  EXPECT_EQ(window->x, (1600 - 1280) / 2);
  EXPECT_EQ(window->y, (1000 - 800) / 2);
  // It cannot be made smaller than 960 x 600 and has no maximum size.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, window->id, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 960);
  EXPECT_EQ(hints.min_height, 600);
  EXPECT_FALSE(hints.flags & PMaxSize);
  // The default icon: 32 x 32, the white mark on the accent red.
  const WmIcon icon = read_icon(dpy, window->id);
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_GT(icon.accent, 32 * 32 / 3);
  EXPECT_GT(icon.white, 32);
  EXPECT_TRUE(splash) << "splash not seen: " << pixels.background << " background and " << pixels.accent
                      << " accent pixels of " << pixels.total << "; screenshot kept with KORVANE_E2E_KEEP=1 at "
                      << shot << "\n" << run.stderr_text();

  // The window manager's close: WM_DELETE_WINDOW, as a title-bar close button sends it.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window->id;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window->id, False, NoEventMask, &event);
  XFlush(dpy);
  EXPECT_EQ(run.wait_exit(kWindowLimit), 0) << run.stderr_text();
}

}  // namespace
}  // namespace korvane_e2e
