// A shell run whose stand-in server records what it got, with the helpers the tests of the
// server's side share: its pid, port and process group, the log without stamps, the dialogs.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {

inline bool alive(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return false;
  size_t paren = text.rfind(')');
  char state = paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
  return state != 'Z' && state != 'X';
}

inline bool group_alive(pid_t pgid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (::getpgid(pid) == pgid && alive(pid)) return true;
  }
  return false;
}

// The log without stamps.
inline std::vector<std::string> messages(const ShellRun& run) {
  std::vector<std::string> out;
  for (const auto& line : run.log_lines()) {
    size_t end = line.find("s] ");
    out.push_back(end == std::string::npos ? line : line.substr(end + 3));
  }
  return out;
}

inline int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A shell run whose stand-in server records what it got. Any process left in the server's group
// is killed on the way out, so that a failing test leaves nothing behind.
class ServerRun : public ShellRun {
 public:
  explicit ServerRun(fs::path executable = KORVANE_HEADLESS_EXE, fs::path server = KORVANE_STAND_IN_SERVER)
      : ShellRun(std::move(executable), std::move(server)) {
    env("KORVANE_STANDIN_RECORD", record_path().string());
  }
  ~ServerRun() {
    if (auto pgid = server_pid()) ::kill(-*pgid, SIGKILL);
  }

  fs::path record_path() const { return dir() / "server-record.jsonl"; }
  std::vector<Json> record(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& line : split_lines(read_text(record_path()))) {
      try {
        Json j = Json::parse(line);
        if (j.value("event", "") == event) out.push_back(j);
      } catch (const Json::exception&) {
      }
    }
    return out;
  }
  std::optional<pid_t> server_pid() const {
    auto starts = record("start");
    if (starts.empty()) return std::nullopt;
    return starts[0]["pid"].get<pid_t>();
  }
  bool wait_server() const { return poll_until([&] { return server_pid().has_value(); }); }
  int port() const {
    poll_until([&] { return !record("listening").empty(); });
    auto l = record("listening");
    return l.empty() ? -1 : l[0]["port"].get<int>();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

  // Nothing of the server's group is alive any more (SIGKILL lands asynchronously).
  bool group_gone() const {
    auto pgid = server_pid();
    return !pgid || poll_until([&] { return !group_alive(*pgid); });
  }
  std::vector<Json> dialogs() const { return journal_ops("dialog"); }
};

}  // namespace korvane_e2e
