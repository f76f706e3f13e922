// Command::spawn: the pipes, the fork of the child and its guard on the spawner thread, the exec
// report, then the reader and exit watcher threads. Every way out either hands a running child
// to its handle or leaves nothing running.

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_event_queue.h"
#include "platform/child_process.h"
#include "platform/os.h"
#include "platform/panic_sink.h"
#include "platform/posix/child_exit.h"
#include "platform/posix/child_fork.h"
#include "platform/posix/child_groups.h"
#include "platform/posix/child_reader.h"
#include "platform/posix/spawner_thread.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// Both ends close-on-exec; the child gets its ends through dup2, which clears the flag.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(const char* what) {
  auto pipe = os::make_pipe();
  if (!pipe.ok()) return Error{std::string("pipe for ") + what + ": " + pipe.error().text};
  return std::move(pipe).value();
}

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (extra.find(std::string(name)) == extra.end()) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

Result<std::pair<ChildEvents, ChildProcess>> Command::spawn() const {
  const std::string path = program_.string();
  auto fail = [&path](const std::string& cause) { return Error{"spawn " + path + ": " + cause}; };

  auto in = make_pipe("stdin");
  if (!in.ok()) return fail(in.error().text);
  auto out = make_pipe("stdout");
  if (!out.ok()) return fail(out.error().text);
  auto err = make_pipe("stderr");
  if (!err.ok()) return fail(err.error().text);
  auto report = make_pipe("exec report");
  if (!report.ok()) return fail(report.error().text);
  auto guard_pipe = make_pipe("guard");
  if (!guard_pipe.ok()) return fail(guard_pipe.error().text);

  auto shared = std::make_shared<detail::ChildShared>();
  auto exit_notice = os::Notifier::create();
  if (!exit_notice.ok()) return fail(exit_notice.error().text);
  shared->exit_notice = std::move(exit_notice).value();

  std::vector<std::string> env = merged_environment(env_);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};

  detail::ForkPlan plan;
  plan.path = path.c_str();
  plan.argv = argv;
  plan.envp = envp.data();
  plan.in_fd = in.value().first.get();
  plan.out_fd = out.value().second.get();
  plan.err_fd = err.value().second.get();
  plan.report_fd = report.value().second.get();
  plan.guard_fd = guard_pipe.value().first.get();
  plan.parent = ::getpid();
  plan.max_fd = detail::highest_descriptor();
  // Standard streams are never among the pipes' ends (they stay open in the shell), and the
  // forked side keeps these two past closing everything from 3 on.
  assert(plan.report_fd > STDERR_FILENO && plan.guard_fd > STDERR_FILENO);

  pid_t pid = -1;
  pid_t guard = -1;
  int fork_error = 0;
  Result<void> forked = detail::on_spawner_thread([&] {
    pid = ::fork();
    if (pid == 0) detail::exec_child(plan);
    if (pid < 0) {
      fork_error = errno;
      return;
    }
    plan.pgid = pid;
    guard = ::fork();
    if (guard == 0) detail::guard_main(plan);
    if (guard < 0) fork_error = errno;
  });
  // The child's ends belong to the child alone; holding them would hide its end of file.
  in.value().first.reset();
  out.value().second.reset();
  err.value().second.reset();
  report.value().second.reset();
  guard_pipe.value().first.reset();
  if (!forked.ok()) return fail(forked.error().text);
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(fork_error));
  detail::remember_child_group(pid);
  // From here on the handle kills, reaps and stands the guard down on every way out.
  ChildProcess child(pid, in.value().second.release(), guard, guard < 0 ? -1 : guard_pipe.value().second.release(),
                     shared);
  if (guard < 0) return fail(std::string("fork guard: ") + std::strerror(fork_error));

  int exec_error = 0;
  ssize_t n;
  do n = ::read(report.value().first.get(), &exec_error, sizeof exec_error);
  while (n < 0 && errno == EINTR);
  if (n > 0) return fail(std::strerror(exec_error));

  Result<void> reader = start_reporting_thread(
      [shared, o = std::make_shared<UniqueFd>(std::move(out.value().first)),
       e = std::make_shared<UniqueFd>(std::move(err.value().first))] {
        detail::read_child_output(shared, std::move(*o), std::move(*e));
      });
  if (!reader.ok()) return fail(reader.error().text);
  Result<void> watcher = start_reporting_thread([shared, pid] { detail::watch_child_exit(shared, pid); });
  if (!watcher.ok()) return fail(watcher.error().text);
  return std::pair{ChildEvents(shared), std::move(child)};
}

}  // namespace platform
