// platform::write_all, the one loop behind every writer of the shell, on a real pipe: a signal
// that interrupts a write before it moved a byte (EINTR) does not cut the text short, and a
// reader that went away ends it with the error instead of a loop.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "platform/write_all.h"
#include "../common/test_harness.h"

namespace platform {
namespace {

std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

// The scheduler state of thread `tid` of this process ('S': asleep, here in a blocked write).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

TEST(WriteAll, ASignalDuringABlockedWriteDoesNotCutTheTextShort) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A full pipe: the next write blocks before it moves a byte, so a signal makes it fail with EINTR.
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  const std::string chunk(4096, 'f');
  for (;;) {
    const ssize_t n = ::write(pipe_fds[1], chunk.data(), chunk.size());
    if (n < 0) break;
    filler.append(chunk, 0, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);

  struct sigaction action{};
  action.sa_handler = count_interruption;  // no SA_RESTART: the blocked write returns EINTR
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string report = "panicked at x.cpp:1:2:\nthe whole report\n";
  std::atomic<pid_t> tid{0};
  std::atomic<int> result{-1};
  std::thread writer([&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    result.store(write_all(pipe_fds[1], report));
  });
  const pthread_t handle = writer.native_handle();
  ASSERT_TRUE(korvane_test::poll_until([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }));
  ASSERT_EQ(::pthread_kill(handle, SIGUSR1), 0);
  ASSERT_TRUE(korvane_test::poll_until([&] { return g_interruptions.load() == 1; }));
  // Blocked again in its retry, not returned.
  ASSERT_TRUE(korvane_test::poll_until([&] { return result.load() != -1 || thread_state(tid.load()) == 'S'; }));
  EXPECT_EQ(result.load(), -1) << "gave up after the signal";

  std::string read_back;
  char buf[65536];
  while (read_back.size() < filler.size() + report.size()) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    read_back.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(read_back, filler + report);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(WriteAll, AReaderThatWentAwayEndsItWithTheError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  EXPECT_EQ(write_all(pipe_fds[1], "lost"), EPIPE);
  EXPECT_EQ(write_all(pipe_fds[1], ""), 0) << "nothing to write is no error";
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace platform
