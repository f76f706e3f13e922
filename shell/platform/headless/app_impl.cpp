// The headless backend: no display. The main thread runs a plain work queue; every window
// operation, the pages served from the asset table and the exit are journaled (journal.h).

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cerrno>
#include <deque>
#include <map>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/core.h"
#include "platform/http.h"
#include "platform/headless/control.h"
#include "platform/headless/journal.h"
#include "platform/os.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace platform {
namespace {

class HeadlessWindow final : public backend::WindowImpl {
 public:
  explicit HeadlessWindow(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

  // Journals the navigation and, for a page of the asset table, what was served.
  void navigate(const std::string& url) override {
    headless::journal({{"op", "navigate"}, {"label", core_->label}, {"url", url}});
    load(url);
  }
  void eval(const std::string& script) override {
    headless::journal({{"op", "eval"}, {"label", core_->label}, {"script", script}});
  }
  void set_title(const std::string& title) override {
    headless::journal({{"op", "title"}, {"label", core_->label}, {"title", title}});
  }

  void load(const std::string& url) {
    if (url.rfind(std::string(kAssetScheme) + ":", 0) != 0) return;
    auto asset = serve_asset(*core_->app, url);
    nlohmann::json record = {{"op", "load"}, {"label", core_->label}, {"url", url}};
    if (asset) {
      record["status"] = 200;
      record["bytes"] = asset->bytes.size();
      record["mime"] = asset->mime_type;
      record["body"] = std::string(asset->bytes.begin(), asset->bytes.end());
    } else {
      record["status"] = 404;
    }
    headless::journal(record);
  }

 private:
  std::shared_ptr<WindowCore> core_;
};

std::shared_ptr<WindowCore> find_window(const std::shared_ptr<AppCore>& core, const std::string& label) {
  std::lock_guard lock(core->windows_mutex);
  auto it = core->windows.find(label);
  return it == core->windows.end() ? nullptr : it->second;
}

// The user closes the window: main thread.
void close_window(const std::shared_ptr<AppCore>& core, const std::string& label) {
  auto window = find_window(core, label);
  if (!window) return;
  headless::journal({{"op", "close-requested"}, {"label", label}});
  window_close_requested(window);
  window_destroyed(window);
}

// Writes `content` as a new file at `path`, as a web view does: an existing file, or a symbolic
// link in its place, is never written through.
bool write_new_file(const std::filesystem::path& path, const std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  const bool written = write_all(fd.get(), content) == 0;
  return ::close(fd.release()) == 0 && written;
}

// The `download` control command's object, every member checked for its type on the reader
// thread, so that a command of the wrong shape is refused there and never reaches the main
// thread.
struct DownloadCommand {
  std::string label;
  std::string phase;  // "", "request" or "finish"
  std::optional<std::uint64_t> id;
  std::string url;
  std::filesystem::path proposed;
  std::optional<std::string> content;  // null or absent: the download fails
};

Result<DownloadCommand> parse_download_command(const std::string& argument) {
  Result<nlohmann::json> parsed = parse_json_limited(argument);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& object = parsed.value();
  if (!object.is_object()) return Error{"the command's argument is no JSON object"};
  DownloadCommand command;
  auto text = [&](const char* name, std::string& into) -> Result<void> {
    auto it = object.find(name);
    if (it == object.end()) return {};
    if (!it->is_string()) return Error{std::string("\"") + name + "\" is no string"};
    into = it->get<std::string>();
    return {};
  };
  std::string proposed;
  for (auto [name, into] : {std::pair{"label", &command.label}, std::pair{"phase", &command.phase},
                            std::pair{"url", &command.url}, std::pair{"proposed", &proposed}})
    if (auto read = text(name, *into); !read.ok()) return read.error();
  command.proposed = proposed;
  if (auto it = object.find("id"); it != object.end()) {
    if (!it->is_number_unsigned()) return Error{"\"id\" is no unsigned number"};
    command.id = it->get<std::uint64_t>();
  }
  if (auto it = object.find("content"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return Error{"\"content\" is no string or null"};
    command.content = it->get<std::string>();
  }
  return command;
}

// Downloads requested with phase "request" and not finished yet: id -> destination. Main thread.
std::map<std::uint64_t, std::filesystem::path>& open_downloads() {
  static std::map<std::uint64_t, std::filesystem::path> downloads;
  return downloads;
}

// A download of the window's page, as a web view reports it: requested (the handler may move
// the destination), then the bytes written there, then finished. Main thread.
// `phase` "request" stops after the request, "finish" finishes an earlier request of the same
// `id` (or, for an id never requested, a download the handler never saw, at `proposed`);
// without it the download runs through. `id` defaults to a new number.
void run_download(const std::shared_ptr<AppCore>& core, const DownloadCommand& request) {
  static std::uint64_t next_id = 1000000;
  auto window = find_window(core, request.label);
  if (!window || !window->download_handler) return;
  const std::uint64_t id = request.id ? *request.id : next_id++;
  std::filesystem::path destination = request.proposed;
  if (request.phase != "finish") {
    DownloadEvent requested;
    requested.kind = DownloadEvent::Kind::Requested;
    requested.id = id;
    requested.url = request.url;
    requested.destination = destination;
    bool proceed = false;
    run_reporting([&] { proceed = window->download_handler(Window(window), requested); });
    headless::journal({{"op", "download-requested"}, {"label", window->label}, {"id", id}, {"url", requested.url},
                       {"destination", requested.destination.string()}, {"proceed", proceed}});
    if (!proceed) return;
    destination = requested.destination;
    if (request.phase == "request") {
      open_downloads()[id] = destination;
      return;
    }
  } else if (auto it = open_downloads().find(id); it != open_downloads().end()) {
    destination = it->second;
    open_downloads().erase(it);
  }
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::Finished;
  finished.id = id;
  finished.url = request.url;
  finished.destination = destination;
  if (request.content) finished.success = write_new_file(destination, *request.content);
  run_reporting([&] { window->download_handler(Window(window), finished); });
  headless::journal({{"op", "download-finished"}, {"label", window->label}, {"id", id}, {"url", finished.url},
                     {"destination", finished.destination.string()}, {"success", finished.success}});
}

// Guarded by mutex_: queue_, accepting_.
class HeadlessApp final : public backend::AppImpl {
 public:
  explicit HeadlessApp(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  bool post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return false;
      queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
    return true;
  }

  [[noreturn]] void run_loop(std::function<void()> first) override {
    std::weak_ptr<AppCore> weak = core_;
    headless::register_command("close", [weak](const std::string& label) -> Result<void> {
      if (auto core = weak.lock()) App(core).run_on_main_thread([core, label] { close_window(core, label); });
      return {};
    });
    headless::register_command("download", [weak](const std::string& argument) -> Result<void> {
      Result<DownloadCommand> command = parse_download_command(argument);
      if (!command.ok()) return command.error();
      if (auto core = weak.lock())
        App(core).run_on_main_thread([core, command = std::move(command).value()] { run_download(core, command); });
      return {};
    });
    first();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      run_reporting(fn);
    }
  }

  Result<std::unique_ptr<backend::WindowImpl>> create_window(const std::shared_ptr<WindowCore>& core,
                                                              const korvane_config::WindowSettings& s,
                                                              const std::string& url) override {
    nlohmann::json record = {{"op", "window"}, {"label", s.label}, {"url", url}, {"title", s.title},
                             {"width", s.width}, {"height", s.height}, {"center", s.center},
                             {"resizable", s.resizable}, {"dragDropEnabled", s.dragDropEnabled},
                             {"download_handler", static_cast<bool>(core->download_handler)}};
    if (s.minWidth) record["minWidth"] = *s.minWidth;
    if (s.minHeight) record["minHeight"] = *s.minHeight;
    headless::journal(record);
    auto window = std::make_unique<HeadlessWindow>(core);
    window->load(url);
    return std::unique_ptr<backend::WindowImpl>(std::move(window));
  }

  void on_exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
    }
    headless::journal({{"op", "exit"}, {"code", code}});
  }

  void on_restart(const std::filesystem::path& executable) override {
    headless::journal({{"op", "restart"}, {"path", executable.string()}});
  }

  // KORVANE_HEADLESS_HOME=unknown makes the home lookup fail, as on a system whose user has
  // neither HOME nor a password entry.
  Result<std::filesystem::path> home_dir() override {
    if (const char* inject = std::getenv("KORVANE_HEADLESS_HOME"); inject && std::string(inject) == "unknown")
      return Error{"unknown path: home directory (KORVANE_HEADLESS_HOME=unknown)"};
    return os::home_dir();
  }

  // No Downloads folder of its own: App::download_dir takes the home folder's.
  Result<std::filesystem::path> download_dir() override {
    return Error{"unknown path: Downloads folder (the headless backend knows none of its own)"};
  }

 private:
  std::shared_ptr<AppCore> core_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
};

}  // namespace

namespace backend {
Result<std::unique_ptr<AppImpl>> create_app_impl(const std::shared_ptr<AppCore>& core) {
  headless::journal({{"op", "start"}, {"pid", ::getpid()}});
  return std::unique_ptr<AppImpl>(std::make_unique<HeadlessApp>(core));
}
}  // namespace backend

}  // namespace platform
