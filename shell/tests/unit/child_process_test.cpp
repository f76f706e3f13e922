// The child-process facility against real processes: small shell scripts as the child.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "../common/scratch_dir.h"

namespace platform {
namespace {

using korvane_test::alive;
using korvane_test::exists;
using korvane_test::group_alive;
using korvane_test::poll_until;
using korvane_test::ScratchDir;
using Kind = ChildEvent::Kind;

// SIGKILL is delivered asynchronously: kill() waits for the leader only, so the other members of
// the group may take a moment to die.
bool dies(pid_t pid) {
  return poll_until([&] { return !alive(pid); });
}

// Fixture that gives each test its own ScratchDir for scripts and marker files, plus helpers to
// spawn a script and drain its events. dir_ lives as long as the test, so scripts stay on disk
// while their children run.
class ChildProcessTest : public ::testing::Test {
 protected:
  // An executable script in the scratch folder.
  std::filesystem::path script(const std::string& body, const std::string& name = "child.sh") {
    // With the default name, a second call in the same test overwrites the first script. Pass a
    // distinct name, as group.sh below, to keep both.
    std::filesystem::path path = dir_.path() / name;
    // The shebang is prepended so the file runs under /bin/sh when executed directly; no
    // interpreter is named in the Command.
    korvane_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    // 0755 sets the execute bit. Without it spawn fails with Permission denied, as
    // AProgramThatCannotRunIsAnErrorNamingIt shows with 0644.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }

  // Spawns the script with env laid over the inherited environment and returns the event stream
  // and the process handle. A spawn failure throws with the error text, so the test stops instead
  // of working on an empty result.
  std::pair<ChildEvents, ChildProcess> start(const std::string& body, const std::map<std::string, std::string>& env = {}) {
    auto spawned = Command(script(body)).envs(env).spawn();
    if (!spawned.ok()) throw std::runtime_error(spawned.error().text);
    // The pair owns the handle from here on. Dropping the handle kills and reaps the child (see
    // DroppingTheHandleKillsAndReaps), so the pair must outlive every use of the child.
    return std::move(spawned).value();
  }

  // Everything one run delivered, sorted by event kind. end holds the Terminated event once it has
  // arrived.
  struct Collected {
    std::vector<std::string> out, err, errors;
    std::optional<ChildEvent> end;
    int after_end = 0;  // events delivered after Terminated (must stay 0)
  };
  // Drains events until next() yields nothing, putting each into out, err or errors. Any other
  // kind is taken as the end. Once end is set, each further event bumps after_end, so a stream
  // that keeps going past Terminated shows up as a nonzero count.
  static Collected collect(ChildEvents& events) {
    Collected c;
    // next() waits for an event or for the stream to close, so collect returns only after the
    // stream is finished.
    while (auto e = events.next()) {
      if (c.end) ++c.after_end;
      if (e->kind == Kind::Stdout) c.out.push_back(e->data);
      else if (e->kind == Kind::Stderr) c.err.push_back(e->data);
      else if (e->kind == Kind::Error) c.errors.push_back(e->data);
      else c.end = *e;
    }
    return c;
  }
  // Skips stderr, error and Terminated events and returns the first stdout line. If the stream
  // runs out it returns "<end>", so a following equality check fails, or std::stoi throws, rather
  // than the test hanging.
  static std::string next_stdout(ChildEvents& events) {
    while (auto e = events.next())
      if (e->kind == Kind::Stdout) return e->data;
    return "<end>";
  }

  ScratchDir dir_;
};

TEST(LineSplitter, KeepsLineEndsAcrossChunksAndHandsBackTheRest) {
  using Line = LineSplitter::Line;
  // Each case feeds its chunks in order, then checks the complete lines and finish()'s remainder.
  // In the second case "\r" alone ends nothing: the "\n" of the next chunk completes "ab\r\n", and
  // "c" is left for finish.
  const struct {
    std::vector<std::string> chunks;
    std::vector<Line> lines;
    std::optional<Line> rest;
  } kCases[] = {
      {{"a\nb\n"}, {{"a\n"}, {"b\n"}}, std::nullopt},
      {{"a", "b\r", "\nc"}, {{"ab\r\n"}}, Line{"c"}},
      {{"\n\n"}, {{"\n"}, {"\n"}}, std::nullopt},
      {{"no end"}, {}, Line{"no end"}},
      {{"", "x\r\n", ""}, {{"x\r\n"}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    LineSplitter splitter;
    std::vector<Line> lines;
    // lines is an output parameter; feed appends each completed line to it.
    for (const auto& chunk : c.chunks) splitter.feed(chunk, lines);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(splitter.finish(), c.rest);
    // The remainder is handed back once; the second finish() sees an empty splitter.
    EXPECT_EQ(splitter.finish(), std::nullopt);
  }
}

// Past the cap a line keeps its head and its line feed and counts the rest, however the bytes
// arrive; the next line starts whole.
TEST(LineSplitter, CutsLinesPastTheCapAndCountsWhatItDropped) {
  using Line = LineSplitter::Line;
  // With the cap of 4 set below, a cut line keeps 4 bytes plus "\n", and the second field counts
  // the dropped bytes. In "in pieces", ab+cdef+gh is "abcdefgh": "abcd" is kept, efgh makes 4
  // dropped, and "x" is left over. In "crlf beyond the cap", the "\r" is the fifth byte, so it is
  // dropped (count 1) and the line ends in a bare "\n".
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Line> lines;
    std::optional<Line> rest;
  } kCases[] = {
      {"exactly the cap", {"abcd\n"}, {{"abcd\n", 0}}, std::nullopt},
      {"one over", {"abcde\nok\n"}, {{"abcd\n", 1}, {"ok\n", 0}}, std::nullopt},
      {"in pieces", {"ab", "cdef", "gh", "\nx"}, {{"abcd\n", 4}}, Line{"x", 0}},
      {"cut at the end", {"abcdefg"}, {}, Line{"abcd", 3}},
      {"crlf beyond the cap", {"abcd\r\n"}, {{"abcd\n", 1}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    LineSplitter splitter(4);
    std::vector<Line> lines;
    for (const auto& chunk : c.chunks) splitter.feed(chunk, lines);
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(splitter.finish(), c.rest) << c.name;
  }
}

// Line ends arrive exactly as written: CRLF stays intact, an empty line is its own event, and an
// unterminated tail on either stream is still delivered before Terminated.
TEST_F(ChildProcessTest, DeliversLinesWithTheirEndsThenTheExitCodeLast) {
  // In the C++ literal "\\n" becomes \n inside the single quotes, which the shell's printf turns
  // into a line feed.
  auto [events, child] = start("printf 'one\\ntwo\\r\\n\\nlast'; printf 'e1\\r\\ne2' >&2; exit 3");
  Collected c = collect(events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"one\n", "two\r\n", "\n", "last"}));
  EXPECT_EQ(c.err, (std::vector<std::string>{"e1\r\n", "e2"}));
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->code, 3);
  EXPECT_EQ(c.end->signal, std::nullopt);
  EXPECT_EQ(c.after_end, 0);
}

TEST_F(ChildProcessTest, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell itself, so it sends itself SIGTERM before the sleep. The end then carries the
  // signal and no exit code.
  auto [events, child] = start("echo up; kill -TERM $$; sleep 5");
  Collected c = collect(events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->signal, SIGTERM);
  EXPECT_EQ(c.end->code, std::nullopt);
}

// 1048576 bytes is exactly MAX_LINE_BYTES, as the cut-line test below shows (1048586 written minus
// 10 dropped). So this is the longest line that still arrives whole.
TEST_F(ChildProcessTest, AMegabyteWithoutLineFeedArrivesAsOneLine) {
  auto [events, child] = start("head -c 1048576 /dev/zero | tr '\\0' x; exit 0");
  Collected c = collect(events);
  ASSERT_EQ(c.out.size(), 1u);
  EXPECT_EQ(c.out[0], std::string(1048576, 'x'));
  EXPECT_EQ(c.end->code, 0);
}

// REPLACED is overridden by the given map, ADDED is new, and INHERITED passes through from this
// process. $# printing 0 shows the script received no arguments.
TEST_F(ChildProcessTest, NoArgumentsAndTheGivenVariablesOverTheInheritedOnes) {
  ::setenv("KORVANE_TEST_INHERITED", "from-parent", 1);
  ::setenv("KORVANE_TEST_REPLACED", "old", 1);
  auto [events, child] = start("echo \"$#|$KORVANE_TEST_INHERITED|$KORVANE_TEST_REPLACED|$KORVANE_TEST_ADDED\"",
                               {{"KORVANE_TEST_REPLACED", "new"}, {"KORVANE_TEST_ADDED", "added"}});
  Collected c = collect(events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"0|from-parent|new|added\n"}));
}

TEST_F(ChildProcessTest, TheChildLeadsItsOwnGroupAndKillTakesTheWholeGroup) {
  // Two background sleeps print their pids. exec then replaces the shell with a third sleep, so
  // child.pid() is still the group leader.
  auto [events, child] = start("sleep 1000 & echo $!; sleep 1000 & echo $!; exec sleep 1000");
  pid_t pid = child.pid();
  pid_t g1 = std::stoi(next_stdout(events));
  pid_t g2 = std::stoi(next_stdout(events));
  // The leader's group id is its own pid, a background member shares it, and the group differs
  // from the test's own, so a group kill cannot reach the test process.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getpgid(g1), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());

  // kill reaps the leader before returning, which is why exists(pid) is already false. Other
  // members die asynchronously, hence dies().
  ASSERT_TRUE(child.kill().ok());
  EXPECT_FALSE(exists(pid)) << "the child is reaped by kill";
  EXPECT_TRUE(dies(g1));
  EXPECT_TRUE(dies(g2));
  EXPECT_FALSE(group_alive(pid));
  Collected c = collect(events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->signal, SIGKILL);

  EXPECT_TRUE(child.kill().ok()) << "a second kill does nothing";
}

// The Terminated event comes from seeing the exit, but the exited child is left unreaped.
TEST_F(ChildProcessTest, AnExitIsSeenWithoutReapingUntilKill) {
  auto [events, child] = start("echo bye; exit 5");
  Collected c = collect(events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->code, 5);
  // Still a zombie: its id (and group id) cannot be reused before the kill path reaps it.
  siginfo_t info{};
  // WNOWAIT inspects without reaping and WNOHANG keeps the call from waiting. si_pid equal to the
  // child's pid confirms an exited, still waitable child; a running one would leave si_pid 0.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, child.pid());
  pid_t pid = child.pid();
  // kill on an already exited child still reports success, and it is the kill that reaps it.
  EXPECT_TRUE(child.kill().ok()) << "a group that is gone counts as killed";
  EXPECT_FALSE(exists(pid));
}

TEST_F(ChildProcessTest, AGrandchildHoldingThePipesDoesNotHoldBackTheEnd) {
  // The background sleep inherits the stdout and stderr pipes, so they never reach end of file
  // while it lives. Terminated must still follow "last words", which shows the end is driven by
  // the exit rather than by the pipes closing.
  auto [events, child] = start("sleep 1000 & echo \"$!\"; printf 'last words'; exit 4");
  Collected c = collect(events);
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[1], "last words");
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->code, 4);
  pid_t grandchild = std::stoi(c.out[0]);
  // The grandchild outlives the end event and remains for the kill to take.
  EXPECT_TRUE(alive(grandchild));
  ASSERT_TRUE(child.kill().ok());
  EXPECT_TRUE(dies(grandchild)) << "the kill reaches the group through the unreaped leader";
}

TEST_F(ChildProcessTest, AGrandchildThatNeverStopsWritingDoesNotHoldBackTheEnd) {
  // yes writes to the inherited stdout without end, and its pid goes to stderr so it can be read
  // apart. collect must still return, so the stream ends at the child's exit despite the endless
  // writer.
  auto [events, child] = start("yes spam & echo \"$!\" >&2; exit 6");
  Collected c = collect(events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->code, 6);
  ASSERT_FALSE(c.err.empty());
  pid_t writer = std::stoi(c.err[0]);
  ASSERT_TRUE(child.kill().ok());
  EXPECT_TRUE(dies(writer));
}

TEST_F(ChildProcessTest, ClosedOutputIsNoEnd) {
  std::filesystem::path mark = dir_.path() / "closed";
  // Both output descriptors are closed while the process stays alive. Creating the mark file
  // signals that the closing has happened.
  auto [events, child] = start("exec 1>&- 2>&-; touch '" + mark.string() + "'; exec sleep 1000");
  // Waiting for the mark ensures the pipes are closed before the kill. Any end seen after that
  // must then come from the kill.
  ASSERT_TRUE(poll_until([&] { return std::filesystem::exists(mark); }));
  ASSERT_TRUE(child.kill().ok());
  Collected c = collect(events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->signal, SIGKILL) << "the end came from the kill, not from the closed pipes";
}

TEST_F(ChildProcessTest, StdinIsAPipeThatStaysOpen) {
  // The script prints "pipe" only if stdin is a FIFO. If that pipe reached end of file, cat would
  // return and "eof-seen" would be printed.
  auto [events, child] = start("[ -p /dev/stdin ] && echo pipe; cat; echo eof-seen");
  EXPECT_EQ(next_stdout(events), "pipe\n");
  ASSERT_TRUE(child.kill().ok());
  Collected c = collect(events);
  // gtest builds the message only when the expectation fails, that is when out is non-empty, so
  // out[0] is read only then.
  EXPECT_TRUE(c.out.empty()) << "cat saw end of file: " << c.out[0];
  EXPECT_EQ(c.end->signal, SIGKILL);
}

TEST_F(ChildProcessTest, NoDescriptorLeaksIntoTheChild) {
  // This descriptor does not close on exec, so it reaches the child only if the spawn code closes
  // stray descriptors itself.
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // exec makes ls the child process, so /proc/self lists ls's own descriptors.
  auto [events, child] = start("exec ls -1 /proc/self/fd");
  Collected c = collect(events);
  ::close(leaky);
  // 0, 1, 2 and the folder ls itself is reading.
  EXPECT_EQ(c.out, (std::vector<std::string>{"0\n", "1\n", "2\n", "3\n"}));
}

TEST_F(ChildProcessTest, SignalsStartAtTheirDefaults) {
  // SIGPIPE is ignored and SIGUSR1 blocked in this process around the spawn. The child must
  // nevertheless see an empty blocked set and SIGPIPE not ignored.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto [events, child] = start("exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  Collected c = collect(events);
  ASSERT_EQ(c.out.size(), 2u);
  // The lines look like "SigBlk:\t<hex mask>", and grep prints them in file order, SigBlk before
  // SigIgn. The text after the tab is parsed as base 16.
  unsigned long long blocked = std::stoull(c.out[0].substr(c.out[0].find('\t') + 1), nullptr, 16);
  unsigned long long ignored = std::stoull(c.out[1].substr(c.out[1].find('\t') + 1), nullptr, 16);
  EXPECT_EQ(blocked, 0u);
  // Masks number signals from 1, so bit SIGPIPE-1 stands for SIGPIPE.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(ChildProcessTest, DroppingTheHandleKillsAndReaps) {
  pid_t pid;
  {
    auto [events, child] = start("exec sleep 1000");
    pid = child.pid();
    EXPECT_TRUE(alive(pid));
  }
  // Leaving the scope destroyed the handle. exists being false, not just alive, shows the child
  // was killed and reaped rather than left a zombie.
  EXPECT_FALSE(exists(pid));
}

TEST_F(ChildProcessTest, KillRacingTheChildsOwnExitSucceedsAndLeavesNothing) {
  // The child exits at once, so kill races its exit. Twenty rounds give both orders a chance, and
  // either end is accepted.
  for (int i = 0; i < 20; ++i) {
    auto [events, child] = start("exit 5");
    pid_t pid = child.pid();
    ASSERT_TRUE(child.kill().ok()) << "round " << i;
    EXPECT_FALSE(exists(pid));
    Collected c = collect(events);
    ASSERT_TRUE(c.end);
    EXPECT_TRUE(c.end->code == 5 || c.end->signal == SIGKILL);
  }
}

TEST_F(ChildProcessTest, AProgramThatCannotRunIsAnErrorNamingIt) {
  std::filesystem::path plain = dir_.path() / "not-executable";
  korvane_test::write_file(plain, "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(plain, std::filesystem::perms(0644));
  const struct {
    std::filesystem::path program;
    const char* cause;
  } kCases[] = {{dir_.path() / "missing", "No such file or directory"}, {plain, "Permission denied"}};
  for (const auto& c : kCases) {
    auto spawned = Command(c.program).spawn();
    ASSERT_FALSE(spawned.ok()) << c.program;
    // Both failures surface from spawn itself rather than as a later event, with text "spawn
    // <path>: <system error text>".
    EXPECT_EQ(spawned.error().text, "spawn " + c.program.string() + ": " + c.cause);
  }
}

TEST_F(ChildProcessTest, ClosingTheEventsDropsTheRest) {
  auto [events, child] = start("echo a; echo b; exit 0");
  // close() discards what is queued, the two lines and Terminated included, so next() yields
  // nothing at once.
  events.close();
  EXPECT_EQ(events.next(), std::nullopt);
}

// A child that writes faster than anyone consumes must block on its pipe instead of growing the
// shell: a million short lines would take about 100 MB as queued events. Nothing is consumed for
// a while, then everything arrives, in order.
TEST_F(ChildProcessTest, AWriterWaitsForTheConsumerInsteadOfGrowingTheQueue) {
  // The marker is created only after all million bytes have been written.
  const std::filesystem::path marker = dir_.path() / "finished";
  // A million zero bytes turned into line feeds gives a million empty lines.
  auto [events, child] = start("head -c 1000000 /dev/zero | tr '\\0' '\\n'; : > '" + marker.string() + "'");
  // Reading one line ensures the child is running before the pause.
  ASSERT_EQ(next_stdout(events), "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room to misbehave, not a timing
  // If the queue held everything, the writer would finish and create the marker during the pause.
  // A writer blocked on its pipe cannot.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the writer went on without the consumer";
  // Starts at 1 for the line read before the pause.
  size_t lines = 1;
  std::optional<ChildEvent> end;
  while (auto e = events.next()) {
    // The comparison adds 1 for each empty line.
    if (e->kind == Kind::Stdout) lines += e->data == "\n";
    if (e->kind == Kind::Terminated) end = e;
  }
  EXPECT_EQ(lines, 1000000u);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(ChildProcessTest, ALineOverTheCapArrivesCutWithItsDroppedCount) {
  // 1048586 bytes is MAX_LINE_BYTES plus 10. The printf's leading "\n" ends the long line, and
  // "next\n" follows as a second line.
  auto [events, child] = start("head -c 1048586 /dev/zero | tr '\\0' x; printf '\\nnext\\n'");
  Collected c;
  std::vector<size_t> dropped;
  while (auto e = events.next())
    if (e->kind == Kind::Stdout) {
      c.out.push_back(e->data);
      dropped.push_back(e->dropped);
    }
  ASSERT_EQ(c.out.size(), 2u);
  // The cut line keeps its line feed; the 10 bytes past the cap are only counted.
  EXPECT_EQ(c.out[0], std::string(MAX_LINE_BYTES, 'x') + "\n");
  EXPECT_EQ(c.out[1], "next\n");
  EXPECT_EQ(dropped, (std::vector<size_t>{10, 0}));
}

// Two threads stopping the server at once (an exit request and a window close) must not both
// close the handle's descriptors: the second close could hit a number reused meanwhile.
TEST_F(ChildProcessTest, ConcurrentKillsKillOnceAndCloseNothingTwice) {
  for (int round = 0; round < 20; ++round) {
    auto [events, child] = start("exec sleep 30");
    // Both results start as errors, so a thread that never assigned its result fails the check.
    Result<void> first = Error{"not run"}, second = Error{"not run"};
    // Both threads call kill on the same handle through a reference.
    std::thread a([&, &c = child] { first = c.kill(); });
    std::thread b([&, &c = child] { second = c.kill(); });
    a.join();
    b.join();
    EXPECT_TRUE(first.ok());
    EXPECT_TRUE(second.ok());
  }
}

// SIGKILL of the shell runs none of its code: the group (the leader and what it started) must
// still end with it.
TEST_F(ChildProcessTest, TheGroupDiesWithTheProcessThatSpawnedIt) {
  // Forked, not re-executed: the child must write into this test's own scratch folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Carries the leader's pid from the forked death-test process back to the test.
  const std::filesystem::path group_file = dir_.path() / "group";
  // $0 is the script's path, so the grandchild's pid lands beside the script. "up" is printed only
  // after that file is written.
  const std::filesystem::path child_script = script("sleep 30 & echo $! > \"$0.grandchild\"; echo up; wait", "group.sh");
  // Runs in the forked process. Exits 2 and 3 mark which step failed and differ from the expected
  // death by SIGKILL.
  auto spawn_and_die = [&] {
    auto spawned = Command(child_script).spawn();
    if (!spawned.ok()) std::_Exit(2);
    // Waiting for "up" ensures the grandchild file exists before the spawner dies.
    if (next_stdout(spawned.value().first) != "up\n") std::_Exit(3);
    std::ofstream(group_file) << spawned.value().second.pid();
    // SIGKILL cannot be caught, so no destructor or handler in the spawner runs here.
    std::raise(SIGKILL);
  };
  // The empty pattern leaves stderr unchecked.
  EXPECT_EXIT(spawn_and_die(), ::testing::KilledBySignal(SIGKILL), "");
  pid_t leader = 0, grandchild = 0;
  std::ifstream(group_file) >> leader;
  std::ifstream(child_script.string() + ".grandchild") >> grandchild;
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  // The leader was the dead process's child, not this one's, so dies() polls alive() instead of
  // waiting on it.
  EXPECT_TRUE(dies(leader));
  EXPECT_TRUE(dies(grandchild));
  EXPECT_FALSE(group_alive(leader));
}

TEST(Sidecar, OnlyListedProgramsBesideTheExecutable) {
  const std::vector<std::string> listed = {"binaries/korvane-server"};
  // The program path is the given folder joined with the name, accepted only because the name
  // matches a listed entry's last component.
  auto ok = ChildProcesses::sidecar_in(listed, "/opt/Korvane.app/Contents/MacOS", "korvane-server");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().program(), "/opt/Korvane.app/Contents/MacOS/korvane-server");
  // All four are refused: a name not listed, a folder component of the entry, a prefix of the
  // name, and the listed entry with its folder.
  for (const char* name : {"sh", "binaries", "korvane-serve", "binaries/korvane-server"}) {
    EXPECT_FALSE(ChildProcesses::sidecar_in(listed, "/opt", name).ok()) << name;
  }
}

}  // namespace
}  // namespace platform
