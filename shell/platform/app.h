// The application object of our window framework: the handle every part of the shell holds
// (App: managed state, facilities, the main thread, exit and restart, the bundle's and the
// user's folders, windows by label), the builder that assembles it once at start, and the
// events of its life and of its windows. The backend (gtk/, headless/) runs the event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/window.h"

namespace korvane_config {
struct AppContext;
}

namespace platform {

struct AppCore;

// Events of the application's life, delivered on the main thread to the run-event callback.
// Ready: the event loop runs (after the setup step). ExitRequested then Exit: the application is
// ending with `code`; the process ends right after the Exit callback returns. DisplayLost: the
// connection to the display is gone (the X server ended, a logout); ExitRequested and Exit with
// DISPLAY_LOST_EXIT_CODE follow at once, from inside the toolkit, so no callback may use a
// window then.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, DisplayLost };
  Kind kind = Kind::Ready;
  int code = 0;
};

// Window events delivered on the main thread to the window-event listener. CloseRequested: the
// user asked to close the window (it closes after the listener returns). Destroyed: it is gone.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind = Kind::CloseRequested;
};

// The exit code when the display is lost, as the toolkit's own ending had it.
inline constexpr int DISPLAY_LOST_EXIT_CODE = 1;
// The exit code when start-up fails: the shell could not be assembled before its event loop (a
// line on standard error says why), or the setup step failed (reported as a panic).
inline constexpr int START_FAILURE_EXIT_CODE = 101;

class App;
using SetupStep = std::function<Result<void>(const App& app)>;
using WindowEventListener = std::function<void(const Window& window, const WindowEvent& event)>;
using RunEventCallback = std::function<void(const App& app, const RunEvent& event)>;

// A cheap, copyable handle of the one application object; copies share it. The object is never
// destroyed (the process ends inside the event loop), so handles stay valid on every thread,
// also in detached tasks that outlive the loop. Every method may be called from any thread
// unless it says otherwise.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Managed state and facilities, registered by type on the builder. Null when not registered.
  template <class T>
  T* state() const { return static_cast<T*>(lookup(std::type_index(typeid(T)))); }
  template <class T>
  T* facility() const { return state<T>(); }

  // The open window labelled exactly `label`, if any.
  std::optional<Window> get_window(std::string_view label) const;

  // Hands `fn` to the main thread, which runs it in order with other work. Returns false when
  // it could not be handed over (the event loop has ended or is ending); `fn` is then dropped.
  bool run_on_main_thread(std::function<void()> fn) const;
  // Whether the caller runs on the main thread. Exists for the debug assertions of thread rules;
  // no behaviour depends on it.
  bool on_main_thread() const;

  // Ends the application with `code`: the main thread delivers ExitRequested then Exit to the
  // run-event callback, then the process ends with `code`. Returns at once on other threads.
  // A second request while one is in progress is ignored. exit(0) (a quit: a quit signal, the
  // last window closed) ends with the quit code instead when set_quit_code changed it.
  //
  // SIGINT, SIGTERM and SIGHUP request exit(0) once run() has begun; a second one while the
  // exit is under way (it may hang) kills every child's process group and ends the process at
  // once, with the code of the exit under way.
  void exit(int code) const;
  // From now on an ordinary quit ends the process with `code`, not 0: an application that has
  // reported a failure keeps that failure's code however the user then quits.
  void set_quit_code(int code) const;
  // Ends the application as exit(0) does, but starts the same executable again first.
  [[noreturn]] void restart() const;
  // As restart(), but starts `executable` (an installed update) instead; empty: as restart().
  [[noreturn]] void restart(std::filesystem::path executable) const;

  // Folders. Each fails with "unknown path: <what>" when it cannot be determined.
  Result<std::filesystem::path> home_dir() const;
  // The user's data directory (on Linux $XDG_DATA_HOME, else ~/.local/share).
  Result<std::filesystem::path> data_dir() const;
  // The bundle's resource folder: Contents/Resources beside Contents/MacOS.
  Result<std::filesystem::path> resource_dir() const;
  // The platform's Downloads folder when it is an existing folder, else "Downloads" in the home
  // folder (which need not exist). The one place that decides it.
  Result<std::filesystem::path> download_dir() const;
  Result<std::filesystem::path> temp_dir() const;
  // The folder of the running executable.
  Result<std::filesystem::path> executable_dir() const;
  // The running executable's path as the system reports it; symbolic links in it are not
  // resolved by the shell (Linux reports /proc/self/exe). Fails with "unknown path: ...".
  Result<std::filesystem::path> executable_path() const;

  // Starts the application bundle `bundle` again as a new, independent instance and returns
  // without waiting for it, as macOS's `open -n` does. On Linux: the bundle's
  // Contents/MacOS/<file name of the running executable>, in a session of its own, with this
  // process's environment and standard streams. Fails when it cannot be started. This process
  // goes on either way: whether it ends is the caller's choice.
  Result<void> relaunch(const std::filesystem::path& bundle) const;

  // The compiled-in context handed to AppBuilder::build; read-only for the life of the process.
  const korvane_config::AppContext& context() const;

  // Runs the event loop: the setup step first, then Ready, then events until the exit.
  // Never returns; the process ends with the exit code. Main thread only, once.
  [[noreturn]] void run(RunEventCallback on_run_event) const;
  Runtime& runtime() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* lookup(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// Assembles the application. Main thread only; used once per process.
class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();

  // Registers a facility (child processes, dialogs, updater), found later with facility<T>().
  template <class T>
  AppBuilder& facility(std::shared_ptr<T> value) {
    add(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  // Registers managed state of type T, built from `args`.
  template <class T, class... Args>
  AppBuilder& manage(Args&&... args) {
    return facility<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }
  // Runs once on the main thread when the event loop is ready. An error ends the application
  // abnormally: the error is reported as a panic and the process exits with
  // START_FAILURE_EXIT_CODE.
  AppBuilder& setup(SetupStep step);
  AppBuilder& on_window_event(WindowEventListener listener);
  // The runtime the application hands out; Runtime::global() unless set (tests).
  AppBuilder& runtime(Runtime& runtime);

  // Takes the context and creates the application object and the backend (for gtk: the
  // display connection). Fails when the backend cannot start.
  Result<App> build(korvane_config::AppContext&& context);

 private:
  void add(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<AppCore> core_;
};

}  // namespace platform
