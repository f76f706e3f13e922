#include "platform/window.h"

#include <cassert>

#include "platform/core.h"

namespace platform {
namespace {

// Hands `op` to the main thread with the window's native half, unless the window is gone by
// then. Fails only when the hand-over itself fails.
Result<void> post_to_window(const std::shared_ptr<WindowCore>& core, const char* what,
                            std::function<void(backend::WindowImpl&)> op) {
  const App app(core->app);
  bool handed = app.run_on_main_thread([core, op = std::move(op)] {
    if (!core->closed && core->impl) op(*core->impl);
  });
  if (!handed) return Error{std::string(what) + " " + core->label + ": the event loop has ended"};
  return {};
}

}  // namespace

// ---- Window life on the main thread, shared by the backends ----

void window_close_requested(const std::shared_ptr<WindowCore>& core) {
  const auto& app = core->app;
  assert(app->on_main_thread());
  if (app->window_listener) {
    run_reporting([&] { app->window_listener(Window(core), WindowEvent{WindowEvent::Kind::CloseRequested}); });
  }
}

void window_destroyed(const std::shared_ptr<WindowCore>& core) {
  assert(core->app->on_main_thread());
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

// ---- Window ----

const std::string& Window::label() const { return core_->label; }

Result<void> Window::navigate(const std::string& url) const {
  return post_to_window(core_, "navigate", [url](backend::WindowImpl& w) { w.navigate(url); });
}

Result<void> Window::eval(const std::string& script) const {
  return post_to_window(core_, "eval", [script](backend::WindowImpl& w) { w.eval(script); });
}

Result<void> Window::set_title(const std::string& title) const {
  return post_to_window(core_, "set_title", [title](backend::WindowImpl& w) { w.set_title(title); });
}

App Window::app() const { return App(core_->app); }

struct WindowBuilder::Parts {
  App app;
  korvane_config::WindowSettings settings;
  DownloadHandler download_handler;
};

WindowBuilder::WindowBuilder(const App& app, const korvane_config::WindowSettings& settings)
    : parts_(std::make_unique<Parts>(Parts{app, settings, {}})) {}

WindowBuilder::~WindowBuilder() = default;
WindowBuilder::WindowBuilder(WindowBuilder&&) noexcept = default;

WindowBuilder& WindowBuilder::download_handler(DownloadHandler handler) {
  parts_->download_handler = std::move(handler);
  return *this;
}

Result<Window> WindowBuilder::build() {
  const auto& app = parts_->app.core();
  if (!app->on_main_thread()) return Error{"build window " + parts_->settings.label + ": not on the main thread"};
  {
    std::lock_guard lock(app->windows_mutex);
    if (app->windows.count(parts_->settings.label) != 0)
      return Error{"build window " + parts_->settings.label + ": a window with this label already exists"};
  }
  auto core = std::make_shared<WindowCore>();
  core->label = parts_->settings.label;
  core->app = app;
  core->download_handler = std::move(parts_->download_handler);
  auto impl = app->impl->create_window(core, parts_->settings, asset_url(parts_->settings.url));
  if (!impl.ok()) return impl.error();
  core->impl = std::move(impl).value();
  {
    std::lock_guard lock(app->windows_mutex);
    app->windows[core->label] = core;
  }
  return Window(core);
}

}  // namespace platform
