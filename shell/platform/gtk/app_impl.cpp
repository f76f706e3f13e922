// The gtk backend: GTK 3 windows holding a WebKitGTK 4.1 web view. GTK and WebKit are touched
// on the main thread only; other threads reach it through post() (g_idle_add_full).

#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/core.h"
#include "platform/os.h"
#include "platform/panic_sink.h"

namespace platform {
namespace {

// The app's own pages (the splash) are drawn on this colour, their own background (--bg of
// shell/ui/index.html); every other page on the engine's default, white, as in any browser.
constexpr const char* kSplashBackground = "#111827";
constexpr const char* kPageBackground = "white";

struct MainTask {
  std::function<void()> fn;
};

gboolean run_main_task(gpointer data) {
  run_reporting(static_cast<MainTask*>(data)->fn);
  return G_SOURCE_REMOVE;
}

// Frees the closure even when the source never runs (the loop ends first).
void delete_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

std::string uri_to_path(const char* uri) {
  if (uri == nullptr) return {};
  g_autofree gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  return path ? std::string(path) : std::string();
}

class GtkWindowImpl final : public backend::WindowImpl {
 public:
  GtkWindowImpl(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {}

  void navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void eval(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void set_title(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
  void* native_window() override { return window_; }

 private:
  // Owned by GTK's toplevel list until the window is destroyed; the WindowCore is marked closed
  // then, so no operation reaches these pointers afterwards.
  GtkWidget* window_;
  WebKitWebView* view_;
};

WebKitWebContext* new_web_context(const std::shared_ptr<AppCore>& core);

// Per-window data handed to GLib signal handlers; freed with the window.
struct WindowSignals {
  std::shared_ptr<WindowCore> core;
};

class GtkApp final : public backend::AppImpl {
 public:
  GtkApp(std::shared_ptr<AppCore> core, bool software_rendering)
      : core_(std::move(core)), software_rendering_(software_rendering) {}

  bool post(std::function<void()> fn) override {
    if (!accepting_.load()) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_main_task, new MainTask{std::move(fn)}, &delete_main_task);
    return true;
  }

  [[noreturn]] void run_loop(std::function<void()> first) override {
    post(std::move(first));
    gtk_main();
    // gtk_main only returns if someone quits it outside our exit path: end as an ordinary quit.
    App(core_).exit(0);
    for (;;) gtk_main_iteration();
  }

  Result<std::unique_ptr<backend::WindowImpl>> create_window(const std::shared_ptr<WindowCore>& core,
                                                              const korvane_config::WindowSettings& s,
                                                              const std::string& url) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return Error{"build window " + s.label + ": gtk_window_new failed"};
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(s.width), static_cast<int>(s.height));
    if (s.minWidth || s.minHeight || s.maxWidth || s.maxHeight) {
      GdkGeometry hints{};
      int mask = 0;
      if (s.minWidth || s.minHeight) {
        hints.min_width = static_cast<int>(s.minWidth.value_or(0));
        hints.min_height = static_cast<int>(s.minHeight.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (s.maxWidth || s.maxHeight) {
        hints.max_width = static_cast<int>(s.maxWidth.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(s.maxHeight.value_or(G_MAXSHORT));
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
    }
    if (s.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), s.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), s.alwaysOnTop);
    gtk_window_set_keep_below(GTK_WINDOW(window), s.alwaysOnBottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), s.skipTaskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), s.focusable);
    set_icon(window);

    // The window opens on the splash page; until the web process has painted it the window and
    // the view show the page's own background instead of the toolkit's light default.
    GdkRGBA splash_background{};
    gdk_rgba_parse(&splash_background, kSplashBackground);
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    const std::string rule = std::string("window { background-color: ") + kSplashBackground + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The X server fills a newly mapped window with its own background before GTK draws the
    // first frame: give the native window the splash colour too. The window is mapped (and the
    // request sent) before the web context and view are made, so that it is on screen, dark,
    // while WebKit starts.
    gtk_widget_realize(window);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &splash_background);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (s.visible) {
      gtk_widget_show(window);
      gdk_display_flush(gtk_widget_get_display(window));
    }

    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context()));
    webkit_web_view_set_background_color(view, &splash_background);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Without a GPU, accelerated compositing runs on the CPU through a software GL driver: slower
    // than WebKit's own painting (the splash takes about twice as long to appear). With one,
    // WebKit's default stands.
    if (software_rendering_)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_javascript(settings, !s.javascriptDisabled);
    webkit_settings_set_enable_developer_extras(settings, s.devtools.value_or(false));
    if (s.userAgent) webkit_settings_set_user_agent(settings, s.userAgent->c_str());
    // No native file-drop handling of our own: a dropped file reaches the page's own
    // drag-and-drop handlers, as with dragDropEnabled false.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto* signals = new WindowSignals{core};
    g_object_set_data_full(G_OBJECT(view), "korvane-window", signals,
                           [](gpointer p) { delete static_cast<WindowSignals*>(p); });
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete), signals);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), signals);

    webkit_web_view_load_uri(view, url.c_str());
    if (s.visible) gtk_widget_show_all(window);
    if (s.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (s.focus && s.visible) gtk_window_present(GTK_WINDOW(window));
    return std::unique_ptr<backend::WindowImpl>(std::make_unique<GtkWindowImpl>(window, view));
  }

  void on_exit(int) override { accepting_.store(false); }

  Result<std::filesystem::path> home_dir() override { return os::home_dir(); }

  // The XDG Downloads folder (user-dirs.dirs); App::download_dir falls back from it.
  Result<std::filesystem::path> download_dir() override {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr)
      return std::filesystem::path(dir);
    return Error{"unknown path: Downloads folder (no XDG download directory)"};
  }

 private:
  // The one web context, made with the first window (after that window is on screen): its
  // asset scheme, its downloads. Main thread.
  WebKitWebContext* context() {
    if (context_ != nullptr) return context_;
    context_ = new_web_context(core_);
    webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(), &GtkApp::on_asset_request,
                                           core_.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                         std::string(kAssetScheme).c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkApp::on_download_started), this);
    return context_;
  }

  // Once a page is committed, the view takes that page's background: the splash colour for the
  // app's own pages, white for every other (a page without a background of its own, an error
  // page), which would otherwise show dark text on the splash's near-black.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const gchar* uri = webkit_web_view_get_uri(view);
    const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
    const bool own_page = scheme != nullptr && std::string_view(scheme) == kAssetScheme;
    GdkRGBA background{};
    gdk_rgba_parse(&background, own_page ? kSplashBackground : kPageBackground);
    webkit_web_view_set_background_color(view, &background);
  }

  void set_icon(GtkWidget* window) {
    const auto& icon = core_->context->default_window_icon;
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0) return;
    // The pixels live in the executable's read-only data: no copy, no destroy function.
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* core = static_cast<const AppCore*>(data);
    std::optional<ServedAsset> asset;
    run_reporting([&] { asset = serve_asset(*core, webkit_uri_scheme_request_get_uri(request)); });
    if (!asset) {
      g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset at %s",
                                            webkit_uri_scheme_request_get_uri(request));
      webkit_uri_scheme_request_finish_error(request, error);
      return;
    }
    g_autoptr(GBytes) bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                     asset->mime_type.c_str());
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    window_close_requested(static_cast<WindowSignals*>(data)->core);
    return FALSE;  // the close is not prevented
  }

  static void on_destroy(GtkWidget*, gpointer data) { window_destroyed(static_cast<WindowSignals*>(data)->core); }

  static std::shared_ptr<WindowCore> window_of(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (view == nullptr) return nullptr;
    auto* signals = static_cast<WindowSignals*>(g_object_get_data(G_OBJECT(view), "korvane-window"));
    return signals ? signals->core : nullptr;
  }

  // The download's own identity for the handler: a number of this process, kept on the object.
  static std::uint64_t download_id(WebKitDownload* download) {
    return static_cast<std::uint64_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(download), "korvane-id")));
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    static std::atomic<std::size_t> next_id{1};
    g_object_set_data(G_OBJECT(download), "korvane-id", GSIZE_TO_POINTER(next_id.fetch_add(1)));
    // Never into an existing file: the destination is either our fresh staging folder or a
    // proposal in the Downloads folder, where nothing of the user's may be replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkApp::on_decide_destination), self);
    // WebKit emits "finished" after "failed" too: remember the failure and report once.
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                       g_object_set_data(G_OBJECT(d), "korvane-failed", GINT_TO_POINTER(1));
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(&GtkApp::on_download_finished), self);
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    auto core = window_of(download);
    if (!core || !core->download_handler) return FALSE;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.id = download_id(download);
    event.url = webkit_uri_request_get_uri(webkit_download_get_request(download));
    // The proposal: the page's name as given, reduced to its last component (empty when it is
    // none), in the Downloads folder; without one, the name alone.
    const std::filesystem::path name = file_name_of(suggested != nullptr ? suggested : "");
    auto downloads = App(self->core_).download_dir();
    event.destination = downloads.ok() ? downloads.value() / name : name;
    bool proceed = true;
    run_reporting([&] { proceed = core->download_handler(Window(core), event); });
    if (!proceed) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // A destination that is no file in a folder (the handler kept a proposal without a usable
    // name or without a Downloads folder) is never guessed at: the download ends as failed.
    g_autofree gchar* uri = event.destination.is_absolute() && !file_name_of(event.destination).empty()
                                ? g_filename_to_uri(event.destination.c_str(), nullptr, nullptr)
                                : nullptr;
    if (uri == nullptr) {
      g_printerr("korvane: download of %s cancelled: no file to write it to (%s)\n", event.url.c_str(),
                 downloads.ok() ? "the page named none" : downloads.error().text.c_str());
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_destination(download, uri);
    return TRUE;
  }

  static void on_download_finished(WebKitDownload* download, gpointer) {
    auto core = window_of(download);
    if (!core || !core->download_handler) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.id = download_id(download);
    event.url = webkit_uri_request_get_uri(webkit_download_get_request(download));
    event.destination = uri_to_path(webkit_download_get_destination(download));
    event.success = g_object_get_data(G_OBJECT(download), "korvane-failed") == nullptr;
    run_reporting([&] { core->download_handler(Window(core), event); });
  }

  std::shared_ptr<AppCore> core_;
  const bool software_rendering_;
  WebKitWebContext* context_ = nullptr;  // made on first use, kept for the life of the process
  std::atomic<bool> accepting_{true};
};

// The application whose display the X I/O error handler reports lost; set once, before the
// handler is installed, and never freed (the application object lives as long as the process).
std::shared_ptr<AppCore>* g_display_owner = nullptr;

// Xlib calls this, on the thread of the failed call (the main thread: GTK runs there only), when
// the connection to the X server breaks. GDK's own handler ends the process with _exit(1), which
// skips the exit path and leaves the server running; this one takes the exit path instead. It
// must not return: Xlib ends the process when it does.
int on_x_io_error(Display*) { display_lost(*g_display_owner); }

// Creates `dir` and the missing folders above it, each 0700, and tightens `dir` to 0700.
Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return Error{"create " + built.string() + ": " + std::strerror(errno)};
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Error{"chmod " + dir.string() + ": " + std::strerror(errno)};
  return {};
}

// WebKit's own default is $XDG_DATA_HOME/<program name> and $XDG_CACHE_HOME/<program name>:
// beside the application's folder under a name that differs only in case, readable by others,
// and the HTTP cache stores page addresses with the session token in their query. Both go into
// the application's data folder instead, private to the user. Without a data folder (no home)
// the web view keeps nothing on disk.
WebKitWebContext* new_web_context(const std::shared_ptr<AppCore>& core) {
  Result<std::filesystem::path> data = os::user_data_dir(&os::home_dir);
  if (data.ok()) {
    const std::filesystem::path root = data.value() / core->context->identity.name / "WebKit";
    const std::filesystem::path site_data = root / "data";
    const std::filesystem::path cache = root / "cache";
    if (make_private_dir(site_data).ok() && make_private_dir(cache).ok()) {
      g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
          "base-data-directory", site_data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      return webkit_web_context_new_with_website_data_manager(manager);
    }
  }
  g_autoptr(WebKitWebsiteDataManager) ephemeral = webkit_website_data_manager_new_ephemeral();
  return webkit_web_context_new_with_website_data_manager(ephemeral);
}

// Whether every GL context on this display would be drawn in software, with no GPU behind it: a
// machine without a DRM render node has no GPU; an X display that offers neither DRI3 nor DRI2
// gives its clients no direct rendering (Xvfb, a VNC or remote display). A Wayland display with a
// render node is taken to have one. Asked before GTK opens the display, one round trip on a
// connection of its own.
bool software_rendering_only() {
  bool render_node = false;
  std::error_code ec;
  // increment(ec), not ++, which throws: a listing that fails counts as no render node.
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) render_node = true;
  if (!render_node) return true;
  const char* backend = g_getenv("GDK_BACKEND");
  const bool x11 = g_getenv("WAYLAND_DISPLAY") == nullptr || (backend != nullptr && g_str_has_prefix(backend, "x11"));
  if (!x11) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;  // gtk_init_check reports it
  int opcode = 0, event = 0, error = 0;
  const bool direct = XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
                      XQueryExtension(display, "DRI2", &opcode, &event, &error);
  XCloseDisplay(display);
  return !direct;
}

// gtk_init, without GL when the display has no GPU: GDK loads the GL driver while it opens an X
// display, to pick GL-capable visuals, and in software that is Mesa with LLVM, a tenth of a
// second before the first window can appear. The toolkit's one switch for it is the variable
// GDK_GL, read during gtk_init: set for that call only (a value of the user's own stands) and
// taken away again before any child process could inherit it. No other thread reads the
// environment yet.
bool init_gtk(bool software_rendering) {
  const bool disable_gl = software_rendering && g_getenv("GDK_GL") == nullptr;
  if (disable_gl) g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (disable_gl) g_unsetenv("GDK_GL");
  return opened;
}

}  // namespace

namespace backend {
Result<std::unique_ptr<AppImpl>> create_app_impl(const std::shared_ptr<AppCore>& core) {
  const bool software_rendering = software_rendering_only();
  if (!init_gtk(software_rendering)) return Error{"gtk: cannot open the display"};
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    g_display_owner = new std::shared_ptr<AppCore>(core);
    XSetIOErrorHandler(&on_x_io_error);
  }
  return std::unique_ptr<AppImpl>(std::make_unique<GtkApp>(core, software_rendering));
}
}  // namespace backend

}  // namespace platform
