// A private Xvfb server for tests that need a display: the end-to-end window tests, the gtk
// backend tests and the splash page test all start theirs through this one class.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "test_harness.h"

namespace korvane_test {

// Safety net for one wait on what a window shows. Before it paints, WebKit starts processes of its
// own; on a loaded machine, beside other window tests, that takes many seconds, so the net is wide:
// only a hang reaches it.
inline const std::chrono::milliseconds kWindowLimit = scaled_limit(std::chrono::milliseconds(120000));

// An Xvfb server on a display number it picks itself and reports through -displayfd, so that
// window tests running in parallel never race for a display number (as guessing one from the
// lock files would). Ended (SIGTERM, then reaped) with the object.
class Xvfb {
 public:
  // Throws std::runtime_error when the server cannot be started or reports no display.
  Xvfb(int width, int height) {
    int fds[2];
    // Close-on-exec in this process: a child forked meanwhile by another thread must not hold
    // the write end, or a server that fails to start would never be seen to end.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb must inherit
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number and a line feed once it accepts connections; end of file means it
    // ended first.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not report a display");
    }
    display_ = ":" + number;
  }
  ~Xvfb() { stop(); }

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<number>", the value for DISPLAY.
  const std::string& display() const { return display_; }

  // Ends the server now, as a logout does; every client loses its connection.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Prepares this process (a death-test child) to open windows on `display` with `home` as its
// home: no session bus and no accessibility bridge (GTK would start daemons that outlive the
// test), and an alarm so that an operation that never arrives fails the test instead of hanging it
// (twice the window net: the test's own waits report first).
inline void use_display(const std::string& display, const std::string& home) {
  ::alarm(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(kWindowLimit * 2).count()));
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace korvane_test
