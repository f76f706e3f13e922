#include "lib/sidecar.h"

#include <cassert>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/ready_line.h"
#include "platform/utf8.h"
#include "base/url_secrets.h"
#include "lib/fatal.h"
#include "lib/navigation.h"
#include "lib/startup.h"
#include "picker/file_picker.h"
#include "picker/local_server.h"
#include "platform/panic_sink.h"
#include "platform/url_password.h"
#include "update/update_flow.h"

namespace korvane_lib {
namespace {

std::string decimal(std::int32_t value) { return std::to_string(value); }

// Every step of the start; the first failure ends it with that step's error.
platform::Result<void> spawn_server(const platform::App& app) {
  platform::Result<std::filesystem::path> resource_dir = app.resource_dir();
  if (!resource_dir.ok()) return resource_dir.error();
  std::filesystem::path resources = resource_dir.value() / "resources";

  platform::Result<std::filesystem::path> data_dir = shell_data_dir(app);
  if (!data_dir.ok()) return data_dir.error();
  const std::filesystem::path& data = data_dir.value();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);  // mode 0777 less the umask; existing is fine
  if (ec) return platform::Error{"create " + path_text(data) + ": " + ec.message()};

  platform::Result<platform::Command> command = sidecar_command(app);
  if (!command.ok()) return command.error();
  command.value().envs({{"KORVANE_RESOURCES_DIR", path_text(resources)},
                        {"KORVANE_DATA_DIR", path_text(data)},
                        {"KORVANE_PORT", "0"},
                        {"KORVANE_SIDECAR", "1"}});

  auto spawned = command.value().spawn();
  if (!spawned.ok()) return spawned.error();
  auto [events, child] = std::move(spawned).value();

  Sidecar* sidecar = app.state<Sidecar>();
  KORVANE_ASSERT_MSG(sidecar != nullptr, "Sidecar is not registered as managed state");
  std::optional<platform::ChildProcess> previous;  // killed after the lock is released
  {
    std::lock_guard lock(sidecar->mutex);
    previous = std::exchange(sidecar->child, std::move(child));
  }
  previous.reset();
  watch_sidecar(app, std::move(events));
  return {};
}

void handle_ready_line(const platform::App& app, std::string announced, const std::shared_ptr<ReadyState>& ready_state) {
  ReadyAnnouncement announcement = read_announcement(std::move(announced));
  log_line(ready_log_line(announcement));
  ready_state->ready.exchange(true);
  if (auto* server = app.state<picker::LocalServer>())
    server->replace(picker::ServerInfo{announcement.base_url, announcement.token});

  // The update flow owns the navigation step and calls it once its launch check is done.
  auto navigation = std::make_shared<PendingNavigation>(app, std::move(announcement.announced),
                                                        announcement.base_url, ready_state);
  app.runtime().spawn([app, navigation, base_url = std::move(announcement.base_url), token = announcement.token] {
    update::launch_update_flow(app, base_url, token, [navigation] { navigate_to_server(std::move(*navigation)); });
  });
}

}  // namespace

std::string server_end_reason(std::optional<std::int32_t> code, std::optional<std::int32_t> signal, bool ready) {
  std::string reason = ready ? "Sunucu süreci beklenmedik biçimde sonlandı." : "Sunucu süreci hazır olmadan sonlandı.";
  if (code) reason += " (çıkış kodu " + decimal(*code) + ")";
  else if (signal) reason += " (sinyal " + decimal(*signal) + ")";
  return reason;
}

std::string line_cut_mark(std::size_t dropped) { return " [… " + std::to_string(dropped) + " bayt kesildi]"; }

namespace {

// Dropped by the URL reader wherever they stand (as platform::mask_password reads them).
bool dropped_by_urls(char c) { return c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// What of a "://" is open at the end of `line`, read after lines that left `open` open.
std::string open_after(const std::string& open, std::string_view line) {
  std::size_t end = line.size();
  const auto skip_dropped = [&] {
    while (end > 0 && dropped_by_urls(line[end - 1])) --end;
  };
  skip_dropped();
  if (end == 0) return open;  // line breaks and tabs only: whatever was open stays so
  if (line[end - 1] == ':') return ":";
  if (line[end - 1] != '/') return "";
  --end;
  skip_dropped();
  // "…:/" or a lone "/" after an open ":"; "//" closed the separator, and the line break after
  // it ends the URL.
  if ((end > 0 && line[end - 1] == ':') || (end == 0 && open == ":")) return ":/";
  return "";
}

}  // namespace

std::string StreamMasking::line(std::string_view text, std::size_t dropped) {
  std::string shown;
  if (open_separator_.empty()) {
    shown = dropped > 0 ? mask_secrets_cut(text) : mask_secrets(text);
  } else {
    // Masked behind what the lines before left open; that part is no authority and comes out
    // as it went in.
    const std::string before = open_separator_ + "\n";
    const std::string joined = before + mask_token(text);
    shown = dropped > 0 ? platform::mask_password_cut(joined) : platform::mask_password(joined);
    shown = shown.starts_with(before) ? shown.substr(before.size()) : mask_secrets(text);
  }
  // Past a cut the bytes that were dropped may have been line breaks and tabs too: the kept
  // text decides, which masks more rather than less.
  pass(text);
  if (dropped > 0) shown += line_cut_mark(dropped);
  return shown;
}

void StreamMasking::pass(std::string_view text) { open_separator_ = open_after(open_separator_, text); }

void push_stderr_tail(ReadyState& state, std::string text) {
  if (text.size() > STDERR_TAIL_LINE_BYTES) {
    text.resize(platform::utf8_cut(text, STDERR_TAIL_LINE_BYTES, platform::Utf8Unit::Bytes));
    text += STDERR_TAIL_CUT_MARK;
  }
  std::string dropped;  // freed after the lock is released
  std::lock_guard lock(state.mutex);
  if (state.stderr_tail.size() >= STDERR_TAIL_LINES) {
    dropped = std::move(state.stderr_tail.front());
    state.stderr_tail.pop_front();
  }
  state.stderr_tail.push_back(std::move(text));
}

std::string stderr_tail_text(const ReadyState& state) {
  std::deque<std::string> lines;
  {
    std::lock_guard lock(state.mutex);
    lines = state.stderr_tail;
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

platform::Result<platform::Command> sidecar_command(const platform::App& app) {
  platform::ChildProcesses fallback;  // stateless: the registered facility behaves the same
  const platform::ChildProcesses* facility = app.facility<platform::ChildProcesses>();
  return (facility != nullptr ? facility : &fallback)->sidecar(app, SIDECAR_PROGRAM);
}

void start_local_server(const platform::App& app) {
  assert(app.on_main_thread());
  platform::Result<void> started = spawn_server(app);
  if (!started.ok()) show_fatal_error(app, "Sidecar başlatılamadı: " + started.error().text, "");
}

void watch_sidecar(const platform::App& app, platform::ChildEvents events) {
  auto ready_state = std::make_shared<ReadyState>();
  platform::TimePoint deadline = app.runtime().now() + SERVER_READY_TIMEOUT;
  platform::Result<void> watching =
      platform::start_reporting_thread([app, ready_state, deadline] { ready_watchdog(app, ready_state, deadline); });
  if (!watching.ok()) panic("ready watchdog: " + watching.error().text);
  auto shared_events = std::make_shared<platform::ChildEvents>(std::move(events));
  app.runtime().spawn([app, shared_events, ready_state] {
    run_sidecar_events(app, std::move(*shared_events), ready_state);
  });
}

void run_sidecar_events(const platform::App& app, platform::ChildEvents events, std::shared_ptr<ReadyState> ready_state) {
  const Sidecar* sidecar = app.state<Sidecar>();
  StreamMasking stderr_masking, stdout_masking;
  while (std::optional<platform::ChildEvent> event = events.next()) {
    switch (event->kind) {
      case platform::ChildEvent::Kind::Stderr: {
        // The session token must never reach the log or the dialog, even when the server itself
        // prints its URL on a line that is no ready line. log_line masks what it writes, but
        // this line is masked before that: after the lines before it on its stream (a URL may
        // go on from one to the next), before its cut mark is appended (a line cut at its limit
        // may end inside a password, which the mark would hide from the masking), and before
        // the tail keeps it (the dialog cuts long lines, and a secret cut in half would no
        // longer be recognised there).
        std::string text =
            stderr_masking.line(trim_line_end(platform::decode_lossy(event->data)), event->dropped);
        log_line("[sidecar] " + text);
        push_stderr_tail(*ready_state, std::move(text));
        break;
      }
      case platform::ChildEvent::Kind::Error:
        log_line("[sidecar] hata: " + event->data);
        // Masked before it is kept, as the server's own lines are: the dialog may cut it.
        push_stderr_tail(*ready_state, mask_secrets(event->data));
        break;
      case platform::ChildEvent::Kind::Stdout: {
        std::string text = trim_line_end(platform::decode_lossy(event->data));
        if (event->dropped > 0) {
          // A cut line is no request: what was cut away may have been the address or the id.
          // Masked before log_line, after the lines before it and before its mark, as a
          // standard-error line is.
          log_line("[sidecar] " + stdout_masking.line(text, event->dropped));
          break;
        }
        OutputLine line = classify_output_line(text);
        if (line.kind == OutputLine::Kind::Relay) {
          // After the lines before it, as above.
          log_line("[sidecar] " + stdout_masking.line(line.text, 0));
          break;
        }
        stdout_masking.pass(text);
        if (line.kind == OutputLine::Kind::Ready) handle_ready_line(app, std::move(line.text), ready_state);
        else if (line.kind == OutputLine::Kind::Pick) picker::start_file_pick(app, std::move(line.text));
        break;
      }
      case platform::ChildEvent::Kind::Terminated:
        if (sidecar == nullptr || !sidecar->quitting.load()) {
          show_fatal_error(app, server_end_reason(event->code, event->signal, ready_state->ready.load()),
                           stderr_tail_text(*ready_state));
        }
        events.close();
        return;
    }
  }
  events.close();
}

void ready_watchdog(const platform::App& app, std::shared_ptr<ReadyState> ready_state, platform::TimePoint deadline) {
  app.runtime().sleep_until(deadline);
  if (!ready_state->ready.load())
    show_fatal_error(app, "Sunucu 30 saniye içinde hazır sinyali vermedi.", stderr_tail_text(*ready_state));
}

void kill_sidecar(const platform::App& app) {
  Sidecar* sidecar = app.state<Sidecar>();
  if (sidecar == nullptr) return;
  sidecar->quitting.exchange(true);  // before the kill: the end it causes is then a quiet one
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(sidecar->mutex);
    child = std::exchange(sidecar->child, std::nullopt);
  }
  if (!child) return;
  platform::Result<void> killed = child->kill();
  if (!killed.ok()) log_line("[korvane] sidecar öldürülemedi: " + killed.error().text);
}

}  // namespace korvane_lib
