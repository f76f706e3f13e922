// End-to-end harness: runs the real shell executable (the headless backend) in a private bundle
// with a private HOME, and reads what it left behind: the journal of window operations, the log
// file, standard error, the exit code and what the stand-in server recorded (its pid, process
// group, port and the requests it saw).
//
// Each ShellRun owns a temporary folder:
//   home/                                 HOME of the shell (data folder: home/.local/share/Korvane)
//   Korvane.app/Contents/MacOS/korvane    the executable under test (a hard link or copy)
//   Korvane.app/Contents/MacOS/korvane-server   the stand-in server
//   Korvane.app/Contents/Resources/resources/
//   journal.jsonl, control (a FIFO), stderr.txt, dialog-answers.txt, server-record.jsonl
// When the run ends, the shell (if still running) and every server process group it started are
// killed, so no test leaves a process behind.
// The shell's environment is built from scratch: PATH, HOME, the KORVANE_HEADLESS_* variables and
// whatever the test adds with env(). Runs are independent, so tests may run in parallel.
//
// Waiting: every wait polls what the shell wrote, bounded by a real-time limit that is only a
// safety net against a hung shell; no test waits for a duration of the shell's own (those run on
// the virtual clock, KORVANE_HEADLESS_CLOCK=virtual, driven with advance()).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/build_target.h"
#include "../common/test_harness.h"

namespace korvane_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using korvane_test::alive;
using korvane_test::group_alive;
using korvane_test::kRealLimit;
using korvane_test::poll_until;
using korvane_test::poll_while_progressing;
using korvane_test::read_text;
using korvane_test::split_lines;

// The first line every run writes to the log (the headless build reports its own system).
inline const std::string kStartLine =
    std::string("[korvane] ---- başlangıç: Korvane 1.1.2, ") + platform::BUILD_PLATFORM + " ----";

// "[+0000.002s] message" -> "message": the stamp is at least 8 characters with three decimals.
// A line without a valid stamp comes back marked, so that it fails any comparison.
inline std::string unstamped(const std::string& line) {
  static const std::regex stamp(R"(^\[\+\d{4,}\.\d{3}s\] )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return "<no stamp: " + line + ">";
  return m.suffix();
}

// One JSON object per line of the file. A line that does not parse is being written right now
// (it is read whole on the next poll) and is left out.
inline std::vector<Json> json_lines(const fs::path& path) {
  std::vector<Json> records;
  for (const auto& line : split_lines(read_text(path))) {
    if (line.empty()) continue;
    try {
      records.push_back(Json::parse(line));
    } catch (const Json::exception&) {
    }
  }
  return records;
}

// Reaps child `pid` once it has ended and returns its exit code (a signal gives 128 + its
// number); nullopt when it is still running after `limit`.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> code;
  poll_until(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

class ShellRun {
 public:
  // `executable` defaults to the headless shell; `server` to the stand-in server (none when
  // empty: the bundle then has no korvane-server).
  explicit ShellRun(fs::path executable = KORVANE_HEADLESS_EXE, fs::path server = KORVANE_STAND_IN_SERVER) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(home());
    fs::create_directories(macos_dir());
    fs::create_directories(bundle() / "Contents" / "Resources" / "resources");
    link_or_copy(executable, macos_dir() / "korvane");
    if (!server.empty()) link_or_copy(server, macos_dir() / "korvane-server");
    if (::mkfifo(control_path().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env_["HOME"] = home().string();
    env_["KORVANE_HEADLESS_JOURNAL"] = journal_path().string();
    env_["KORVANE_HEADLESS_CONTROL"] = control_path().string();
    env_["KORVANE_HEADLESS_DIALOG_ANSWERS"] = (dir_ / "dialog-answers.txt").string();
    env_["KORVANE_STANDIN_RECORD"] = server_record_path().string();
    // No test reaches the compiled-in update hosts: a closed local port refuses every check at once.
    env_["KORVANE_HEADLESS_UPDATE_ENDPOINTS"] = "https://127.0.0.1:9/updates/latest.json";
    // A ThreadSanitizer build reports the shell's and the server's races where the tests' own go.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) env_["TSAN_OPTIONS"] = tsan;
    // The stand-in's own safety net (wait-log) stretches as the tests' do.
    if (const char* scale = std::getenv("KORVANE_TEST_TIME_SCALE")) env_["KORVANE_STANDIN_TIME_SCALE"] = scale;
  }

  ~ShellRun() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // A shell killed above cannot stop its server: end every server group the record names, and
    // every process still running an executable of this run's bundle (a server killed before it
    // wrote its record, or a child between fork and exec).
    for (const auto& r : server_records()) {
      if (r.value("event", "") == "start" && r.contains("pgid")) ::kill(-r["pgid"].get<pid_t>(), SIGKILL);
      if (r.value("event", "") == "grandchild" && r.contains("pid")) ::kill(r["pid"].get<pid_t>(), SIGKILL);
    }
    kill_bundle_processes();
    if (control_fd_ >= 0) ::close(control_fd_);
    std::error_code ec;
    if (std::getenv("KORVANE_E2E_KEEP") == nullptr) fs::remove_all(dir_, ec);
  }

  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  // Sets (or, with nullopt, removes) a variable of the shell's environment. Before start().
  ShellRun& env(const std::string& name, std::optional<std::string> value) {
    if (value) env_[name] = *value;
    else env_.erase(name);
    return *this;
  }
  // Runs the shell on the virtual clock, driven by advance().
  ShellRun& virtual_clock() { return env("KORVANE_HEADLESS_CLOCK", "virtual"); }
  // The stand-in server's scenario (see tests/stand-in-server).
  ShellRun& scenario(const std::string& steps) { return env("KORVANE_STANDIN_SCENARIO", steps); }
  // Moves the bundle to `relative` inside the run's folder (parents created), e.g. "Dravo.app"
  // or "apps/Dravo.app"; bundle() and macos_dir() follow it. Before start().
  ShellRun& move_bundle(const fs::path& relative) {
    fs::create_directories((dir_ / relative).parent_path());
    fs::rename(bundle(), dir_ / relative);
    bundle_relative_ = relative;
    return *this;
  }
  // Runs `step` in the forked child right before it executes the shell; a step that fails ends
  // the child with _exit(code) itself. Before start().
  ShellRun& before_exec(std::function<void()> step) {
    before_exec_ = std::move(step);
    return *this;
  }
  // Answers of the dialogs, in order: "ok", "cancel" or "never".
  ShellRun& dialog_answers(const std::vector<std::string>& answers) {
    std::ofstream out(dir_ / "dialog-answers.txt", std::ios::trunc);
    for (const auto& a : answers) out << a << "\n";
    return *this;
  }

  void start() {
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string exe = (macos_dir() / "korvane").string();
    const std::string err = stderr_path().string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
      }
      if (before_exec_) before_exec_();
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    // Read-write: opening never blocks, also when the shell ends before it reads its end.
    control_fd_ = ::open(control_path().c_str(), O_RDWR | O_CLOEXEC);
  }

  // Sends one command to the control channel: "advance <ms>", "close <label>".
  void control(const std::string& line) {
    if (control_fd_ < 0) throw std::runtime_error("control channel not open");
    const std::string text = line + "\n";
    if (::write(control_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("control write failed");
  }
  void advance(std::chrono::milliseconds by) { control("advance " + std::to_string(by.count())); }
  // Advances and waits until the shell has handled it; returns how many timed waits had their
  // deadline reached by it (the `advance` record's "woke"), -1 when no record came. A 0 proves
  // that the advance set nothing of the shell in motion.
  long long advance_woke(std::chrono::milliseconds by) {
    const std::size_t before = journal_ops("advance").size();
    advance(by);
    std::vector<Json> records;
    if (!poll_until([&] { return (records = journal_ops("advance")).size() > before; })) return -1;
    return records[before].value("woke", -1LL);
  }
  void close_window(const std::string& label) { control("close " + label); }
  // Closes the main window and returns the exit code that followed; nullopt when the shell had
  // ended by itself before the close was handled (no `close-requested` record before `exit`), so
  // that "it ran on until closed" is observed rather than waited for.
  std::optional<int> close_main_and_wait_exit() {
    close_window("main");
    const std::optional<int> code = wait_exit();
    std::optional<std::size_t> closed, exited;
    const std::vector<Json> records = journal();
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string op = records[i].value("op", "");
      if (op == "close-requested" && !closed) closed = i;
      if (op == "exit" && !exited) exited = i;
    }
    if (!closed || (exited && *exited < *closed)) return std::nullopt;
    return code;
  }

  // The exit code once the shell has ended (a signal gives 128 + its number), or nullopt when it
  // is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kRealLimit) {
    if (!exit_status_) exit_status_ = wait_child(pid_, limit);
    return exit_status_;
  }

  std::vector<Json> journal() const { return json_lines(journal_path()); }
  std::vector<Json> journal_ops(const std::string& op) const {
    std::vector<Json> out;
    for (auto& r : journal())
      if (r.value("op", "") == op) out.push_back(r);
    return out;
  }
  // Waits until a journal record satisfies `match`; returns it.
  std::optional<Json> wait_journal(const std::function<bool(const Json&)>& match,
                                   std::chrono::milliseconds limit = kRealLimit) const {
    std::optional<Json> found;
    poll_until(
        [&] {
          for (auto& r : journal())
            if (match(r)) {
              found = r;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::optional<Json> wait_op(const std::string& op, std::chrono::milliseconds limit = kRealLimit) const {
    return wait_journal([&](const Json& r) { return r.value("op", "") == op; }, limit);
  }
  // Waits for the shell to register a timed wait of exactly `ms` on the virtual clock.
  bool wait_sleep(long long ms, std::chrono::milliseconds limit = kRealLimit) const {
    return wait_journal([&](const Json& r) { return r.value("op", "") == "sleep" && r.value("ms", -1LL) == ms; },
                        limit)
        .has_value();
  }

  // What the stand-in server recorded (KORVANE_STANDIN_RECORD), one object per line.
  std::vector<Json> server_records() const {
    auto it = env_.find("KORVANE_STANDIN_RECORD");
    return it == env_.end() ? std::vector<Json>{} : json_lines(it->second);
  }
  // The server's records of one kind ("start", "listening", "grandchild", "request").
  std::vector<Json> record(const std::string& event) const {
    std::vector<Json> out;
    for (auto& r : server_records())
      if (r.value("event", "") == event) out.push_back(r);
    return out;
  }
  // The first server's pid, which leads its process group; nullopt before it recorded its start.
  std::optional<pid_t> server_pid() const {
    auto starts = record("start");
    if (starts.empty()) return std::nullopt;
    return starts[0]["pid"].get<pid_t>();
  }
  bool wait_server() const { return poll_until([&] { return server_pid().has_value(); }); }
  // The port the first server listens on; -1 when it never said.
  int port() const {
    poll_until([&] { return !record("listening").empty(); });
    auto l = record("listening");
    return l.empty() ? -1 : l[0]["port"].get<int>();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  // Nothing of the first server's group is alive any more (SIGKILL lands asynchronously); true
  // also when no server ever started.
  bool group_gone() const {
    auto pgid = server_pid();
    return !pgid || poll_until([&] { return !group_alive(*pgid); });
  }
  std::vector<Json> dialogs() const { return journal_ops("dialog"); }

  std::string stderr_text() const { return read_text(stderr_path()); }
  std::vector<std::string> stderr_lines() const { return split_lines(stderr_text()); }
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit = kRealLimit) const {
    return poll_until([&] { return stderr_text().find(needle) != std::string::npos; }, limit);
  }

  // Releases a stand-in step `wait-log <word>`: the server reads the shell's log, so the word is
  // appended there (as a line of its own, no stamp). Lets a test order the server's next step after
  // something it has seen in the journal.
  void let_server_go(const std::string& word) const { std::ofstream(log_path(), std::ios::app) << word << "\n"; }

  fs::path dir() const { return dir_; }
  fs::path home() const { return dir_ / "home"; }
  fs::path bundle() const { return dir_ / bundle_relative_; }
  fs::path macos_dir() const { return bundle() / "Contents" / "MacOS"; }
  fs::path data_dir() const { return home() / ".local" / "share" / "Korvane"; }
  fs::path log_path() const { return data_dir() / "logs" / "shell.log"; }
  // The lines the log keeps: those rotated to shell.1.log (past 1 MiB), then those of shell.log.
  std::vector<std::string> log_lines() const {
    return split_lines(read_text(log_path().parent_path() / "shell.1.log") + read_text(log_path()));
  }
  fs::path journal_path() const { return dir_ / "journal.jsonl"; }
  fs::path control_path() const { return dir_ / "control"; }
  fs::path server_record_path() const { return dir_ / "server-record.jsonl"; }
  fs::path stderr_path() const { return dir_ / "stderr.txt"; }
  pid_t pid() const { return pid_; }

 private:
  // Kills (SIGKILL, with their process groups) the processes whose executable lies in this run's
  // folder, under whatever name the bundle has by now. Repeats until none is left, so a child
  // forked meanwhile is caught too.
  void kill_bundle_processes() const {
    const std::string prefix = dir_.string() + "/";
    for (int round = 0; round < 50; ++round) {
      bool found = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).string();
        if (link_ec || exe.rfind(prefix, 0) != 0) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const pid_t group = ::getpgid(pid);
        if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
        ::kill(pid, SIGKILL);
        found = true;
      }
      if (!found) return;
      std::this_thread::sleep_for(2ms);
    }
  }

  static void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  fs::path dir_;
  fs::path bundle_relative_ = "Korvane.app";
  std::function<void()> before_exec_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int control_fd_ = -1;
  std::optional<int> exit_status_;
};

// The log's messages, stamps removed.
inline std::vector<std::string> messages(const ShellRun& run) {
  std::vector<std::string> out;
  for (const auto& line : run.log_lines()) out.push_back(unstamped(line));
  return out;
}

// The fatal error dialog's text for `reason` and the server's output `tail` (no section without one).
inline std::string fatal_text(const std::string& reason, const std::string& tail) {
  std::string text = "Korvane sunucusu başlatılamadı.\n\n" + reason;
  if (!tail.empty()) text += "\n\nSunucu çıktısı (son satırlar):\n" + tail;
  return text;
}

inline int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace korvane_e2e
