#include "platform/headless/control.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/headless/journal.h"

namespace platform::headless {
namespace {

// Guarded by mutex: clock, commands, started. Leaked: the reader thread outlives main().
struct Control {
  std::mutex mutex;
  std::shared_ptr<VirtualClock> clock;
  std::map<std::string, std::function<void(const std::string&)>> commands;
  bool started = false;
};

Control& control() {
  static Control* c = new Control;
  return *c;
}

void handle_line(const std::string& line) {
  const std::size_t blank = line.find(' ');
  const std::string word = line.substr(0, blank);
  const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  std::shared_ptr<VirtualClock> clock;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(control().mutex);
    clock = control().clock;
    if (auto it = control().commands.find(word); it != control().commands.end()) handler = it->second;
  }
  if (word == "advance" && clock) {
    char* end = nullptr;
    long long ms = std::strtoll(argument.c_str(), &end, 10);
    if (end != argument.c_str() && *end == '\0' && ms >= 0) {
      // Written once the due waits are woken: a test that reads "woke":0 knows the advance
      // set nothing in motion.
      const std::size_t woke = clock->advance(std::chrono::milliseconds(ms));
      journal({{"op", "advance"}, {"ms", ms}, {"woke", woke}});
      return;
    }
  } else if (handler) {
    handler(argument);
    return;
  }
  journal({{"op", "control-error"}, {"line", line}});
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
  std::thread(read_commands, std::string(path)).detach();
}

void attach_virtual_clock(std::shared_ptr<VirtualClock> clock) {
  {
    std::lock_guard lock(control().mutex);
    control().clock = std::move(clock);
  }
  start_control_channel();
}

void register_command(const std::string& word, std::function<void(const std::string& argument)> handler) {
  {
    std::lock_guard lock(control().mutex);
    control().commands[word] = std::move(handler);
  }
  start_control_channel();
}

}  // namespace platform::headless
