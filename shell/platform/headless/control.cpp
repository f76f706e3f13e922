#include "platform/headless/control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/headless/journal.h"
#include "platform/panic_sink.h"

namespace platform::headless {
namespace {

// Guarded by mutex: commands, started. Leaked: the reader thread outlives main().
struct Control {
  std::mutex mutex;
  std::map<std::string, CommandHandler> commands;
  bool started = false;
};

Control& control() {
  static Control* c = new Control;
  return *c;
}

void refuse(const std::string& line, const std::string& reason) {
  journal({{"op", "control-error"}, {"line", line}, {"error", reason}});
}

void handle_line(const std::string& line) {
  const std::size_t blank = line.find(' ');
  const std::string word = line.substr(0, blank);
  const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  CommandHandler handler;
  {
    std::lock_guard lock(control().mutex);
    if (auto it = control().commands.find(word); it != control().commands.end()) handler = it->second;
  }
  if (!handler) return refuse(line, "unknown command");
  // The channel is an input too: a command of the wrong shape is refused and the shell goes on.
  try {
    if (Result<void> done = handler(argument); !done.ok()) refuse(line, done.error().text);
  } catch (const std::exception& e) {
    refuse(line, e.what());
  }
}

void read_commands(std::string path) {
  // O_RDWR on a FIFO never sees end-of-file when the test closes its end between commands.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    journal({{"op", "control-error"}, {"line", "open " + path}});
    return;
  }
  std::string pending;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A regular file: wait for the test to append more.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) handle_line(line);
    }
  }
}

}  // namespace

void start_control_channel() {
  const char* path = std::getenv("KORVANE_HEADLESS_CONTROL");
  if (path == nullptr || *path == '\0') return;
  {
    std::lock_guard lock(control().mutex);
    if (control().started) return;
    control().started = true;
  }
  Result<void> reading = start_reporting_thread([path = std::string(path)] { read_commands(path); });
  if (!reading.ok()) journal({{"op", "control-error"}, {"line", reading.error().text}});
}

void attach_virtual_clock(std::shared_ptr<VirtualClock> clock) {
  register_command("advance", [clock = std::move(clock)](const std::string& argument) -> Result<void> {
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(argument.c_str(), &end, 10);
    if (end == argument.c_str() || *end != '\0' || ms < 0 || errno == ERANGE)
      return Error{"\"advance\" takes a number of milliseconds"};
    // Written once the due waits are woken: a test that reads "woke":0 knows the advance set
    // nothing in motion.
    const std::size_t woke = clock->advance(std::chrono::milliseconds(ms));
    journal({{"op", "advance"}, {"ms", ms}, {"woke", woke}});
    return {};
  });
}

void register_command(const std::string& word, CommandHandler handler) {
  {
    std::lock_guard lock(control().mutex);
    control().commands[word] = std::move(handler);
  }
  start_control_channel();
}

}  // namespace platform::headless
