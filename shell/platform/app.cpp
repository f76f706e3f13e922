#include "platform/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/core.h"
#include "platform/os.h"
#include "platform/panic_sink.h"

namespace platform {
namespace {

Error unknown_path(const std::string& what) { return Error{"unknown path: " + what}; }

// Ends the process after the exit events. _exit, not exit: detached tasks (watchdog, cache
// removal, runtime workers) may still run, and static destructors must not run under them.
// Every write of the shell is unbuffered, so nothing is lost by skipping the flush of stdio
// beyond the explicit one below.
[[noreturn]] void end_process(const std::shared_ptr<AppCore>& core, int code) {
  core->impl->on_exit(code);
  std::fflush(nullptr);
  if (core->restart_after_exit.load()) {
    std::error_code ec;
    auto exe = core->restart_executable;
    if (exe.empty()) exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      core->impl->on_restart(exe);
      const std::string path = exe.string();
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), argv);  // the environment is kept
    }
    report_panic("restart: cannot execute " + exe.string());
  }
  ::_exit(code);
}

void finish_exit(const std::shared_ptr<AppCore>& core, int code) {
  core->ending.store(true);
  const App app(core);
  if (core->on_run_event) {
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::ExitRequested, code}); });
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::Exit, code}); });
  }
  end_process(core, code);
}

// The quit code applied: what exit(code) really ends with.
int effective_code(const AppCore& core, int code) { return code == 0 ? core.quit_code.load() : code; }

// SIGINT, SIGTERM and SIGHUP are how a Linux session, a terminal or a service manager asks a
// program to quit: they take the ordinary exit path (exit events, server stopped, code 0) instead
// of ending the process under a running server. The handler only writes to a pipe; a thread of
// its own turns that into App::exit, which is safe to call from any thread. A second signal
// means the user gave up on that path: the children's groups are killed without waiting and the
// process ends with the code of the exit under way.
int quit_pipe_write = -1;

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(quit_pipe_write, &byte, 1);
  errno = saved;
}

void install_quit_signals(const std::shared_ptr<AppCore>& core) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    report_panic(std::string("quit signals: pipe: ") + std::strerror(errno));
    return;
  }
  quit_pipe_write = fds[1];
  std::thread([core, read_end = fds[0]] {
    auto wait_for_signal = [read_end] {
      char byte;
      while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
      }
    };
    wait_for_signal();
    run_reporting([&] { App(core).exit(0); });
    wait_for_signal();
    kill_all_child_groups();
    std::fflush(nullptr);
    ::_exit(core->exit_requested.load() ? core->exit_code.load() : effective_code(*core, 0));
  }).detach();
  struct sigaction action {};
  action.sa_handler = &on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void run_reporting(const std::function<void()>& fn, const std::source_location& where) noexcept {
  try {
    fn();
  } catch (...) {
    report_exception(std::current_exception(), where);
  }
}

std::string asset_url(std::string_view definition_url) {
  if (definition_url.find("://") != std::string_view::npos) return std::string(definition_url);
  while (!definition_url.empty() && definition_url.front() == '/') definition_url.remove_prefix(1);
  return std::string(kAssetScheme) + "://localhost/" + std::string(definition_url);
}

std::optional<ServedAsset> serve_asset(const AppCore& core, std::string_view uri) {
  const std::string prefix = std::string(kAssetScheme) + "://localhost";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view path = uri.substr(prefix.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (!core.context || !core.context->assets) return std::nullopt;
  auto bytes = core.context->assets->get(path);
  if (!bytes) return std::nullopt;
  std::string mime = "application/octet-stream";
  if (path.ends_with(".html")) mime = "text/html";
  return ServedAsset{std::move(*bytes), std::move(mime)};
}

void window_close_requested(const std::shared_ptr<WindowCore>& core) {
  const auto& app = core->app;
  if (app->window_listener) {
    run_reporting([&] { app->window_listener(Window(core), WindowEvent{WindowEvent::Kind::CloseRequested}); });
  }
}

void window_destroyed(const std::shared_ptr<WindowCore>& core) {
  if (core->closed) return;
  core->closed = true;
  const auto& app = core->app;
  bool last = false;
  {
    std::lock_guard lock(app->windows_mutex);
    auto it = app->windows.find(core->label);
    if (it != app->windows.end() && it->second == core) app->windows.erase(it);
    last = app->windows.empty();
  }
  if (app->window_listener) {
    run_reporting([&] { app->window_listener(Window(core), WindowEvent{WindowEvent::Kind::Destroyed}); });
  }
  // The last window closing is an ordinary quit.
  if (last) App(app).exit(0);
}

// ---- App ----

void* App::lookup(std::type_index type) const {
  auto it = core_->store.find(type);
  return it == core_->store.end() ? nullptr : it->second.get();
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

bool App::run_on_main_thread(std::function<void()> fn) const {
  if (core_->ending.load()) return false;
  auto core = core_;
  return core_->impl->post([core, fn = std::move(fn)] {
    if (core->ending.load()) return;
    run_reporting(fn);
  });
}

void App::exit(int code) const {
  code = effective_code(*core_, code);
  if (core_->exit_requested.exchange(true)) return;
  core_->exit_code.store(code);
  auto core = core_;
  // Not through run_on_main_thread: the exit must be queued even while other work is refused.
  if (!core_->impl->post([core, code] { finish_exit(core, code); })) {
    report_panic("exit(" + std::to_string(code) + "): the event loop takes no more work");
  }
}

void App::restart() const { restart(std::filesystem::path()); }

void App::restart(std::filesystem::path executable) const {
  // A second restart or exit in progress keeps its own target: the first request wins.
  if (!core_->exit_requested.load()) core_->restart_executable = std::move(executable);
  core_->restart_after_exit.store(true);
  exit(0);
  if (core_->on_main_thread()) {
    // The queued exit runs once control returns to the loop; callers on the main thread must not
    // go on with their own work meanwhile, so run the exit now.
    finish_exit(core_, 0);
  }
  for (;;) ::pause();  // the main thread ends the process
}

void App::set_quit_code(int code) const { core_->quit_code.store(code); }

void display_lost(const std::shared_ptr<AppCore>& core) {
  // A run-event callback that touches the display anyway would land here again.
  static std::atomic<bool> handling{false};
  if (handling.exchange(true)) ::_exit(DISPLAY_LOST_EXIT_CODE);
  core->exit_requested.store(true);
  core->exit_code.store(DISPLAY_LOST_EXIT_CODE);
  core->ending.store(true);
  const App app(core);
  if (core->on_run_event) {
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::DisplayLost, DISPLAY_LOST_EXIT_CODE}); });
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::ExitRequested, DISPLAY_LOST_EXIT_CODE}); });
    run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::Exit, DISPLAY_LOST_EXIT_CODE}); });
  }
  core->restart_after_exit.store(false);
  end_process(core, DISPLAY_LOST_EXIT_CODE);
}

Result<std::filesystem::path> App::home_dir() const { return core_->impl->home_dir(); }

Result<std::filesystem::path> user_data_dir(const std::function<Result<std::filesystem::path>()>& home_dir) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home.ok()) return home.error();
  return home.value() / ".local" / "share";
}

Result<std::filesystem::path> App::data_dir() const {
  return user_data_dir([this] { return home_dir(); });
}

Result<std::filesystem::path> App::resource_dir() const {
  auto exe = executable_dir();
  if (!exe.ok()) return exe.error();
  return exe.value().parent_path() / "Resources";
}

Result<std::filesystem::path> App::download_dir() const { return core_->impl->download_dir(); }

Result<std::filesystem::path> App::temp_dir() const {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return unknown_path("temporary folder: " + ec.message());
  return dir;
}

Result<std::filesystem::path> App::executable_dir() const {
  auto exe = os::executable_path();
  if (!exe.ok()) return exe.error();
  return exe.value().parent_path();
}

Result<std::filesystem::path> App::executable_path() const { return os::executable_path(); }

Result<void> App::relaunch(const std::filesystem::path& bundle) const { return os::open_bundle_anew(bundle); }

const korvane_config::AppContext& App::context() const { return *core_->context; }

Runtime& App::runtime() const { return *core_->runtime; }

void App::run(RunEventCallback on_run_event) const {
  if (!core_->on_main_thread()) {
    report_panic("App::run called off the main thread");
    std::abort();
  }
  core_->on_run_event = std::move(on_run_event);
  install_quit_signals(core_);
  auto core = core_;
  core_->impl->run_loop([core] {
    const App app(core);
    Result<void> setup_result;
    bool threw = false;
    if (core->setup) {
      try {
        setup_result = core->setup(app);
      } catch (...) {
        report_exception(std::current_exception());
        threw = true;
      }
    }
    if (threw || !setup_result.ok()) {
      // The framework's abnormal end: reported as a panic, exit code 101, no exit events.
      if (!threw) report_panic(setup_result.error().text);
      std::fflush(nullptr);
      core->impl->on_exit(101);
      ::_exit(101);
    }
    if (core->on_run_event) {
      run_reporting([&] { core->on_run_event(app, RunEvent{RunEvent::Kind::Ready, 0}); });
    }
  });
  std::abort();  // run_loop never returns
}

// ---- AppBuilder ----

AppBuilder::AppBuilder() : core_(std::make_shared<AppCore>()) {
  core_->main_thread = std::this_thread::get_id();
  core_->runtime = &Runtime::global();
}

AppBuilder::~AppBuilder() = default;

void AppBuilder::add(std::type_index type, std::shared_ptr<void> value) {
  core_->store[type] = std::move(value);
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  core_->setup = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
  core_->window_listener = std::move(listener);
  return *this;
}

AppBuilder& AppBuilder::runtime(Runtime& runtime) {
  core_->runtime = &runtime;
  return *this;
}

Result<App> AppBuilder::build(korvane_config::AppContext&& context) {
  core_->context = std::make_unique<const korvane_config::AppContext>(std::move(context));
  auto impl = backend::create_app_impl(core_);
  if (!impl.ok()) return impl.error();
  core_->impl = std::move(impl).value();
  // The application object lives until the process ends: detached tasks hold handles to it.
  static std::vector<std::shared_ptr<AppCore>>* keep_alive = new std::vector<std::shared_ptr<AppCore>>;
  keep_alive->push_back(core_);
  return App(core_);
}

}  // namespace platform
