#pragma once

// Internal to the platform layer: the records behind the App and Window handles and the hooks
// each backend implements. Nothing outside shell/platform includes this.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "config/app_context.h"
#include "platform/app.h"
#include "platform/panic_sink.h"
#include "platform/window.h"

namespace platform {

namespace backend {

// The backend half of one window. Main thread only; owned by its WindowCore.
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual void navigate(const std::string& url) = 0;
  virtual void eval(const std::string& script) = 0;
  virtual void set_title(const std::string& title) = 0;
  // The toolkit's window (GtkWindow* in the gtk backend), for dialogs that attach to it; null
  // where there is none. Borrowed: valid while the WindowCore is not closed.
  virtual void* native_window() { return nullptr; }
};

// The backend half of the application. post() may be called from any thread; everything else
// on the main thread only.
class AppImpl {
 public:
  virtual ~AppImpl() = default;
  // Queues `fn` for the main thread. False when the loop can take no more work.
  virtual bool post(std::function<void()> fn) = 0;
  // Runs the event loop until the process ends. `first` runs first, inside the loop.
  [[noreturn]] virtual void run_loop(std::function<void()> first) = 0;
  // Creates and shows the native window for `core`, on the page `url` names.
  virtual Result<std::unique_ptr<WindowImpl>> create_window(
      const std::shared_ptr<WindowCore>& core, const korvane_config::WindowSettings& settings,
      const std::string& url) = 0;
  // Called on the main thread after the Exit event, right before the process ends.
  virtual void on_exit(int code) = 0;
  // Called on the main thread after on_exit, right before `executable` replaces the process.
  virtual void on_restart(const std::filesystem::path& /*executable*/) {}
  virtual Result<std::filesystem::path> home_dir() = 0;
  // The platform's own Downloads folder, when it knows one; App::download_dir falls back to the
  // home folder's "Downloads" otherwise.
  virtual Result<std::filesystem::path> download_dir() = 0;
};

// Defined by the backend that is linked in.
Result<std::unique_ptr<AppImpl>> create_app_impl(const std::shared_ptr<AppCore>& core);

}  // namespace backend

// One per process, leaked (see App). Fixed after build(): store, setup, window_listener,
// runtime, context, impl, main_thread. Main thread only: on_run_event, the window impls.
// Guarded by windows_mutex: windows.
struct AppCore {
  std::unordered_map<std::type_index, std::shared_ptr<void>> store;
  SetupStep setup;
  WindowEventListener window_listener;
  Runtime* runtime = nullptr;
  std::unique_ptr<const korvane_config::AppContext> context;
  std::unique_ptr<backend::AppImpl> impl;
  std::thread::id main_thread;
  RunEventCallback on_run_event;

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

  std::atomic<bool> exit_requested{false};  // the first exit()/restart() wins
  std::atomic<int> exit_code{0};            // the code of the exit that won
  std::atomic<int> quit_code{0};            // what exit(0) ends with
  std::atomic<bool> ending{false};          // set on the main thread when the exit begins
  std::atomic<bool> restart_after_exit{false};
  // Written before the exit is queued, read by the main thread when it ends the process.
  std::filesystem::path restart_executable;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // What exit(code) really ends with: a quit (0) ends with the quit code.
  int effective_code(int code) const { return code == 0 ? quit_code.load() : code; }
};

// Fixed after build: label, app, download_handler. Main thread only: impl, closed.
struct WindowCore {
  std::string label;
  std::shared_ptr<AppCore> app;
  DownloadHandler download_handler;
  std::unique_ptr<backend::WindowImpl> impl;
  bool closed = false;
};

// The app-owned URI scheme through which pages of the asset table are served.
inline constexpr std::string_view kAssetScheme = "korvane";
// "index.html" -> "korvane://localhost/index.html". A definition URL that already has a scheme
// is returned unchanged.
std::string asset_url(std::string_view definition_url);

// One page of the asset table, answered for a request URI of the asset scheme.
struct ServedAsset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};
// The asset whose stored path is exactly the URI's path ("korvane://localhost/index.html" asks
// for "/index.html"); nothing when the table has no such entry or the URI is not ours.
std::optional<ServedAsset> serve_asset(const AppCore& core, std::string_view uri);

// Window life on the main thread, shared by the backends.
// The user asked to close the window: the listener hears CloseRequested; the caller then
// destroys the native window and calls window_destroyed.
void window_close_requested(const std::shared_ptr<WindowCore>& core);
// The native window is gone: unregisters it, the listener hears Destroyed, and when it was the
// last window the application exits with code 0.
void window_destroyed(const std::shared_ptr<WindowCore>& core);

// The display connection is gone: delivers DisplayLost, ExitRequested and Exit (with
// DISPLAY_LOST_EXIT_CODE) to the run-event callback and ends the process. Main thread, from
// inside the toolkit's error handling; never returns.
[[noreturn]] void display_lost(const std::shared_ptr<AppCore>& core);

// Routes the system's quit requests to App::exit(0) (see quit_signals.cpp). Once, from run().
void install_quit_signals(const std::shared_ptr<AppCore>& core);

}  // namespace platform
