// scripts/run on a machine without a display, stopped as a terminal stops it: Ctrl-C sends SIGINT
// to the whole foreground process group (a hang-up SIGHUP). The script is started as a terminal starts a job (a
// process group of its own, every signal at its default) on the built bundle (KORVANE_RUN_BUNDLE,
// no setup and no build), so its own display path runs: the private Xvfb display and session bus
// it starts must not take the signal, or the shell would see its display go away and end with the
// display-lost code instead of the ordinary quit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "../common/xvfb.h"

namespace korvane_e2e {
namespace {

using korvane_test::kWindowLimit;

// The environment of the process at `proc` (/proc/<pid>), its entries each followed by a NUL; "" once it has ended (a
// read of a process that ends meanwhile fails, and streams would throw on that).
std::string environment_of(const fs::path& proc) {
  std::string text;
  const int fd = ::open((proc / "environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The processes whose environment holds `entry` ("NAME=value"): everything the script started,
// however far down, inherits the environment it was given.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  const std::string nul(1, '\0');
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string environment = nul + environment_of(proc.path());
    if (environment.find(nul + entry + nul) != std::string::npos && alive(pid)) found.push_back(pid);
  }
  return found;
}

// One run of scripts/run in a folder of its own: HOME, TMPDIR (where the script makes its private
// folder) and the stand-in server's record.
class ScriptRun {
 public:
  ScriptRun() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-run-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    mark_ = "KORVANE_RUN_TEST_MARK=" + dir_.string();
  }
  ~ScriptRun() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (pid_t pid : processes_with(mark_)) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  void start() {
    // No DISPLAY, no WAYLAND_DISPLAY and no session bus: the script's display path.
    const std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (dir_ / "home").string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"KORVANE_RUN_BUNDLE", KORVANE_BUNDLE_DIR},
        {"KORVANE_STANDIN_RECORD", record_path().string()},
    };
    std::vector<std::string> strings{mark_};
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string out = (dir_ / "output.txt").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // A terminal's shell starts a job with every signal at its default and none blocked; one
      // ignored here would be ignored by Xvfb too and hide the fault.
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        ::sigaction(signal_number, &defaults, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(out_fd, STDERR_FILENO);
      char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(KORVANE_RUN_SCRIPT), nullptr};
      ::execve("/bin/bash", argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here: the group must exist before a signal is sent to it
  }

  // To the script's whole process group, as a terminal sends Ctrl-C's SIGINT and a hang-up's
  // SIGHUP, or to the script alone, as `kill` does.
  void signal(int signal_number, bool whole_group) const { ::kill(whole_group ? -pid_ : pid_, signal_number); }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!status_) status_ = wait_child(pid_, limit);
    return status_;
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& line : split_lines(read_text(dir_ / "home/.local/share/Korvane/logs/shell.log")))
      out.push_back(unstamped(line));
    return out;
  }
  bool log_has(const std::string& message) const {
    const auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  std::string output() const { return read_text(dir_ / "output.txt"); }
  std::vector<Json> record(const std::string& event) const {
    std::vector<Json> out;
    for (auto& r : json_lines(record_path()))
      if (r.value("event", "") == event) out.push_back(r);
    return out;
  }
  const std::string& mark() const { return mark_; }
  fs::path tmp() const { return dir_ / "tmp"; }

 private:
  fs::path record_path() const { return dir_ / "server-record.jsonl"; }

  fs::path dir_;
  std::string mark_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Ctrl-C (SIGINT to the group), a closed terminal (SIGHUP to the group) and `kill` of the script
// alone (SIGTERM) all end in the ordinary quit, with nothing left behind.
TEST(RunScript, CtrlCWithoutADisplayQuitsOrdinarilyAndLeavesNothingBehind) {
  const struct {
    int signal_number;
    bool whole_group;
  } cases[] = {{SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal_number
                                    << (c.whole_group ? " to the group" : " to the script"));
    ScriptRun run;
    run.start();
    // The window has gone from the splash to the server's page: the shell is up on its display.
    ASSERT_TRUE(poll_until([&] { return run.log_has("[korvane] açılış ekranı kapanıyor, uygulama yükleniyor"); },
                           kWindowLimit))
        << run.output();
    const auto starts = run.record("start");
    ASSERT_EQ(starts.size(), 1u) << run.output();

    run.signal(c.signal_number, c.whole_group);
    EXPECT_EQ(run.wait_exit(kWindowLimit), 0) << run.output();
    const auto messages = run.log_messages();
    EXPECT_EQ(count(messages, kStartLine), 1) << run.output();
    EXPECT_EQ(count(messages, "[korvane] ekran bağlantısı koptu, çıkılıyor"), 0) << run.output();
    for (const auto& message : messages) EXPECT_EQ(message.rfind("[korvane] HATA", 0), std::string::npos) << message;

    // Nothing the script started is left: the server's group, Xvfb, the bus and what it started,
    // the web view's processes, and the script's private folder.
    EXPECT_TRUE(poll_until([&] { return !group_alive(starts[0]["pgid"].get<pid_t>()); }));
    EXPECT_TRUE(poll_until([&] { return processes_with(run.mark()).empty(); })) << processes_with(run.mark()).size();
    EXPECT_TRUE(fs::is_empty(run.tmp()));
  }
}

}  // namespace
}  // namespace korvane_e2e
