// The application handle and its builder: managed state, windows by label, work handed to the
// main thread, and the event loop's start. Ending the application is in app_exit.cpp, the
// folders in app_folders.cpp, the quit signals in quit_signals.cpp.

#include "platform/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/core.h"
#include "platform/panic_sink.h"

namespace platform {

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

bool App::on_main_thread() const { return core_->on_main_thread(); }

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
    if (core->setup) threw = run_reporting([&] { setup_result = core->setup(app); }) != nullptr;
    if (threw || !setup_result.ok()) {
      // The framework's abnormal end: reported as a panic, no exit events.
      if (!threw) report_panic(setup_result.error().text);
      std::fflush(nullptr);
      core->impl->on_exit(START_FAILURE_EXIT_CODE);
      std::_Exit(START_FAILURE_EXIT_CODE);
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
