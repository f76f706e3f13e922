// What every shell test program shares: reading what a program under test wrote, waiting for it
// with a real-time bound that is only a safety net against a hang, and telling whether a process
// or a process group is still alive.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane_test {

// Safety net for one wait; a healthy run needs a fraction of it. KORVANE_TEST_TIME_SCALE (a whole
// number, default 1) stretches it for builds that run several times slower (ThreadSanitizer's).
inline std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit) {
  const char* scale = std::getenv("KORVANE_TEST_TIME_SCALE");
  const int factor = scale != nullptr ? std::atoi(scale) : 1;
  return factor > 1 ? limit * factor : limit;
}
inline const std::chrono::milliseconds kRealLimit = scaled_limit(std::chrono::milliseconds(20000));

// The whole file; "" when it cannot be read. A file of /proc whose process ends while it is read
// fails the read (ESRCH), which the file buffer reports by throwing.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

// The lines of `text` without their line feeds; a last line without one counts.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `ready` every few milliseconds until it holds or `limit` passes; returns whether it held.
inline bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = kRealLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// For work whose length grows with its volume (thousands of lines, requests or dialogs): polls
// until `done` holds, for as long as `progress` keeps changing. Only a stall longer than
// `stall_limit` (nothing done meanwhile: a hang, not a slow machine) gives up.
template <typename Progress>
bool poll_while_progressing(const std::function<bool()>& done, Progress progress,
                            std::chrono::milliseconds stall_limit = kRealLimit) {
  auto last = progress();
  auto stall_end = std::chrono::steady_clock::now() + stall_limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (auto seen = progress(); seen != last) {
      last = seen;
      stall_end = now + stall_limit;
    } else if (now >= stall_end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process exists in any state, a zombie not yet reaped included: its id is not free for reuse.
inline bool exists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// Alive = exists and is neither a zombie nor dead (a reparented zombie may linger in a container
// whose first process does not reap).
inline bool alive(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  return text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// Whether any live process is left in group `pgid`.
inline bool group_alive(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::getpgid(pid) == pgid && alive(pid)) return true;
  }
  return false;
}

}  // namespace korvane_test
