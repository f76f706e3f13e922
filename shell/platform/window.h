// A window of the framework and its builder: navigation, scripts, title, and the download
// handler that decides on each download the page starts. Windows are found by label through
// App; the backend owns the toolkit's objects, touched on the main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace korvane_config {
struct WindowSettings;
}

namespace platform {

class App;
class Window;
struct WindowCore;

// What the web view reports about one download.
// Requested: `url` and `destination`, which the web view filled with its proposed path and the
// handler may replace. Finished: `url`, `destination` (the path written) and `success`.
// `id` is the download's own identity, the same in both events of one download and different
// for every download of the process, also for two downloads of one URL.
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::uint64_t id = 0;
  std::string url;
  std::filesystem::path destination;
  bool success = false;
};

// The last component of `name` when it is a file name, else empty ("", "." and ".." are none, nor
// is anything after a final "/"). A backend reduces the name a page proposes to it, so that the
// proposal never leaves the folder it is joined to; what replaces an empty name is the handler's
// choice.
[[nodiscard]] inline std::filesystem::path file_name_of(const std::filesystem::path& name) {
  std::filesystem::path last = name.filename();
  if (last == "." || last == "..") return {};
  return last;
}

// Called on the main thread for every download of the window; returning true lets it proceed.
using DownloadHandler = std::function<bool(const Window& window, DownloadEvent& event)>;

// A cheap, copyable handle of one web-view window. Any thread may call it: navigate, eval and
// set_title hand their work to the main thread and return without waiting for it. They fail
// only when the work cannot be handed over (the window is gone or the event loop has ended).
class Window {
 public:
  explicit Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

  const std::string& label() const;
  // Loads `url` (absolute) in the web view; does not wait for the page.
  Result<void> navigate(const std::string& url) const;
  // Evaluates `script` in the current page; its result is not reported.
  Result<void> eval(const std::string& script) const;
  Result<void> set_title(const std::string& title) const;
  // The window's application handle.
  App app() const;

  const std::shared_ptr<WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<WindowCore> core_;
};

// Builds one window from a window definition. Main thread only (the setup step).
class WindowBuilder {
 public:
  // Copies `settings`.
  WindowBuilder(const App& app, const korvane_config::WindowSettings& settings);
  ~WindowBuilder();
  WindowBuilder(WindowBuilder&&) noexcept;

  WindowBuilder& download_handler(DownloadHandler handler);
  // Creates and shows the window on the page its definition names. Fails when the label is
  // taken or the backend cannot create the window.
  Result<Window> build();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace platform
