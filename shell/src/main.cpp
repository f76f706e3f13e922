#include <csignal>

#include "lib/startup.h"

int main() {
  // A closed standard-error pipe must not kill the shell: writes then fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  korvane_lib::run_shell();
}
