// The POSIX layer's process services: exec of the running program's successor and the quit
// signals.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/os.h"
#include "platform/panic_sink.h"

namespace platform::os {
namespace {

// The write end of the quit pipe; set once, before the handler is installed.
int quit_pipe_write = -1;

// Only writes a byte: a handler may call nothing that locks or allocates.
void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(quit_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

void replace_process(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);  // the environment is kept
}

Result<void> watch_quit_signals(std::function<void()> on_signal) {
  auto pipe = make_pipe();
  if (!pipe.ok()) return Error{"pipe: " + pipe.error().text};
  quit_pipe_write = pipe.value().second.release();  // written until the process ends
  auto read_end = std::make_shared<UniqueFd>(std::move(pipe.value().first));
  Result<void> watching = start_reporting_thread([read_end, on_signal = std::move(on_signal)] {
    for (;;) {
      char byte;
      while (::read(read_end->get(), &byte, 1) < 0 && errno == EINTR) {
      }
      on_signal();
    }
  });
  if (!watching.ok()) return watching.error();
  struct sigaction action {};
  action.sa_handler = &on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
  return {};
}

}  // namespace platform::os
