// The log: stamps, rotation, the file a run writes and its failures. Tests that open the log
// run in a forked child (death test), because LOG_START and LOG_FILE are set once per
// process; the parent then reads the files the child left.
#include "base/log.h"
#include "platform/build_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "../common/scratch_dir.h"

namespace korvane_lib {
namespace {

using namespace std::chrono_literals;
using korvane_test::read_text;
using korvane_test::regex_quote;
using korvane_test::ScratchDir;
using korvane_test::write_file;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

using korvane_test::split_lines;

TEST(LogStamp, FormatsSecondsWithThreeDecimalsZeroPaddedToEight) {
  constexpr struct {
    std::chrono::nanoseconds elapsed;
    const char* stamp;
  } kCases[] = {
      {0ns, "0000.000"},
      {1500ms, "0001.500"},
      {12250ms, "0012.250"},
      {12345500ms, "12345.500"},  // wider than 8: never cut
      {12345679ms, "12345.679"},
      {499'999ns, "0000.000"},   // rounds to the nearest millisecond
      {500'000ns, "0000.001"},
      {1'499'999ns, "0000.001"},
      {9'999'999'600ns, "0010.000"},  // rounding carries into the seconds
      {999'999'500'000ns, "1000.000"},
      {-5ms, "0000.000"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_stamp(c.elapsed), c.stamp) << c.elapsed.count() << " ns";
}

TEST(LogRotation, MovesOnlyAFileLargerThanOneMebibyte) {
  constexpr struct {
    std::uintmax_t size;
    bool rotated;
  } kCases[] = {{0, false}, {1'048'575, false}, {1'048'576, false}, {1'048'577, true}};
  for (const auto& c : kCases) {
    ScratchDir dir;
    const auto log = dir.path() / "shell.log", old = dir.path() / "shell.1.log";
    write_file(old, "an older rotation\n");
    write_file(log, "");
    std::filesystem::resize_file(log, c.size);

    rotate_shell_log(dir.path());

    SCOPED_TRACE(c.size);
    EXPECT_EQ(std::filesystem::exists(log), !c.rotated);
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(old), c.size);  // the older shell.1.log is replaced
    } else {
      EXPECT_EQ(read_text(old), "an older rotation\n");
      EXPECT_EQ(std::filesystem::file_size(log), c.size);
    }
  }
}

TEST(LogRotation, IgnoresWhatCannotBeRotated) {
  ScratchDir dir;
  rotate_shell_log(dir.path());  // no shell.log at all
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "shell.1.log"));

  // A big shell.log that cannot be renamed over a folder named shell.1.log stays in place.
  std::filesystem::create_directory(dir.path() / "shell.1.log");
  write_file(dir.path() / "shell.1.log" / "keep", "x");
  write_file(dir.path() / "shell.log", "");
  std::filesystem::resize_file(dir.path() / "shell.log", 2'000'000);
  rotate_shell_log(dir.path());
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "shell.log"), 2'000'000u);
}

TEST_F(LogTest, RunWritesStartLineThenPathAndAppends) {
  ScratchDir home;
  const auto data = home.path() / "nested" / "Korvane";  // missing parents are created
  const auto log = data / "logs" / "shell.log";
  std::filesystem::create_directories(log.parent_path());
  write_file(log, "[+0003.000s] a previous run\n");

  EXPECT_EXIT(
      {
        log_line("before the log is open");
        open_shell_log(data, "1.1.2");
        log_line("[korvane] two\nlines\x1b[31m");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "before the log is open\n");

  const auto lines = split_lines(read_text(log));
  ASSERT_EQ(lines.size(), 4u) << read_text(log);
  EXPECT_EQ(lines[0], "[+0003.000s] a previous run");
  const std::regex stamped(R"(\[\+\d{4,}\.\d{3}s\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, stamped)) << lines[1];
  EXPECT_EQ(m[1], std::string("[korvane] ---- başlangıç: Korvane 1.1.2, ") + platform::BUILD_PLATFORM + " ----");
  ASSERT_TRUE(std::regex_match(lines[2], m, stamped)) << lines[2];
  EXPECT_EQ(m[1], "[korvane] log dosyası: " + log.string());
  ASSERT_TRUE(std::regex_match(lines[3], m, stamped)) << lines[3];
  EXPECT_EQ(m[1], "[korvane] two\\nlines\\x1b[31m");  // one message, one stamped line
  EXPECT_EQ(read_text(log).find("before the log is open"), std::string::npos);
}

TEST_F(LogTest, RotatesAtStartOfRun) {
  ScratchDir home;
  const auto logs = home.path() / "logs";
  std::filesystem::create_directories(logs);
  write_file(logs / "shell.log", std::string(1'048'577, 'a'));
  write_file(logs / "shell.1.log", "older");

  EXPECT_EXIT({ open_shell_log(home.path(), "1.1.2"); std::_Exit(0); }, ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(std::filesystem::file_size(logs / "shell.1.log"), 1'048'577u);
  EXPECT_NE(read_text(logs / "shell.log").find("başlangıç"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(logs / "shell.log"), 1000u);
}

TEST_F(LogTest, FileIsClosedOnExec) {
  ScratchDir home;
  const auto log = home.path() / "logs" / "shell.log";
  EXPECT_EXIT(
      {
        open_shell_log(home.path(), "1.1.2");
        int found = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
          std::error_code ec;
          if (std::filesystem::read_symlink(e.path(), ec) != log) continue;
          const int fd = std::stoi(e.path().filename().string());
          found += (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 1 : 100;
        }
        std::_Exit(found);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleaveAndStampsNeverDecrease) {
  ScratchDir home;
  constexpr int kThreads = 8, kLines = 200;
  EXPECT_EXIT(
      {
        open_shell_log(home.path(), "1.1.2");
        // Close stderr so that this check does not flood the death-test pipe; the file copy
        // must go on regardless.
        ::close(STDERR_FILENO);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
              log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(300, 'x'));
          });
        for (auto& th : threads) th.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const auto lines = split_lines(read_text(home.path() / "logs" / "shell.log"));
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
  const std::regex shape(R"(\[\+(\d{4,}\.\d{3})s\] thread \d+ line \d+ x{300})");
  std::string previous = "0000.000";
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << "line " << i << ": " << lines[i].substr(0, 80);
    ASSERT_GE(std::stod(m[1]), std::stod(previous)) << "line " << i;
    previous = m[1];
  }
}

// ---- Rotation while a run writes ----

constexpr std::uintmax_t kMebibyte = 1024 * 1024;

// What a run left in the log folder; a file that is missing or no regular file reads as "".
struct RunFiles {
  std::string moved, old, log;  // moved.log (where a test put shell.log), shell.1.log, shell.log
};
RunFiles read_run_files(const std::filesystem::path& logs) {
  auto text = [&](const char* name) {
    return std::filesystem::is_regular_file(logs / name) ? read_text(logs / name) : std::string();
  };
  return {text("moved.log"), text("shell.1.log"), text("shell.log")};
}

// The message of a log file line, or nothing when the line has no stamp. By hand rather than by
// std::regex, whose recursion overflows the stack on a line of a megabyte.
std::optional<std::string> stamped_message(const std::string& line) {
  if (!line.starts_with("[+")) return std::nullopt;
  const std::size_t point = line.find_first_not_of("0123456789", 2);
  if (point == std::string::npos || point < 6 || line.compare(point, 1, ".") != 0 ||
      line.find_first_not_of("0123456789", point + 1) != point + 4 || line.compare(point + 4, 3, "s] ") != 0)
    return std::nullopt;
  return line.substr(point + 7);
}

// The size of `text` without its last line: what a file held before the line that took it past.
std::uintmax_t size_before_last_line(const std::string& text) {
  if (text.empty()) return 0;
  const std::size_t cut = text.rfind('\n', text.size() - 2);
  return cut == std::string::npos ? 0 : cut + 1;
}

// A run logs `count` numbered lines of `length` bytes and then "end", after a previous run left
// 1,000,000 bytes in shell.log and "older" in shell.1.log; the row's fault strikes the log folder
// after line 10. Whatever happens, every line in the files is whole, the numbered lines kept are
// consecutive and in order (no line lost between the files), and with a working rotation
// shell.log stays within 1 MiB and shell.1.log within 1 MiB plus the line that took it past.
TEST_F(LogTest, RotatesWhileARunWritesKeepingEveryLineWhole) {
  enum class Fault { None, OldLogIsAFolder, LogRemoved, LogReplacedByAPipe };
  constexpr struct {
    const char* name;
    Fault fault;
    int count, length;
    int kept_from;       // the first numbered line found in the files; -1: one after the fault
    const char* end_in;  // the file holding "end"; "" when no file gets it
    bool bounded;
    const char* failure;  // the cause on standard error, "" when there is none
  } kCases[] = {
      {"crossing the limit mid-run", Fault::None, 3000, 100, 0, "shell.log", true, ""},
      {"lines bigger than the limit", Fault::None, 3, 1'500'000, 2, "shell.log", true, ""},
      {"the rename failing: shell.1.log is a folder", Fault::OldLogIsAFolder, 3000, 100, 0, "shell.log", false, ""},
      {"shell.log removed mid-run: a new one is opened", Fault::LogRemoved, 3000, 100, -1, "shell.log", true, ""},
      {"shell.log replaced by a pipe mid-run: no file from then on", Fault::LogReplacedByAPipe, 3000, 100, 0, "",
       true, "No such device or address"},
  };
  constexpr int kFaultAfter = 10;
  const std::string previous_line = "[+0003.000s] previous run " + std::string(73, 'p') + "\n";  // 100 bytes

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    const auto logs = home.path() / "logs";
    std::filesystem::create_directories(logs);
    std::string previous;
    for (int i = 0; i < 10'000; ++i) previous += previous_line;
    write_file(logs / "shell.log", previous);
    if (c.fault == Fault::OldLogIsAFolder) {
      std::filesystem::create_directory(logs / "shell.1.log");
      write_file(logs / "shell.1.log" / "keep", "x");
    } else {
      write_file(logs / "shell.1.log", "older\n");
    }
    const auto err = home.path() / "stderr.txt";

    EXPECT_EXIT(
        {
          ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
          open_shell_log(home.path(), "1.1.2");
          for (int i = 0; i < c.count; ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            line.resize(static_cast<std::size_t>(c.length), 'x');
            log_line(line);
            if (i != kFaultAfter) continue;
            if (c.fault == Fault::LogRemoved) std::filesystem::remove(logs / "shell.log");
            if (c.fault == Fault::LogReplacedByAPipe) {
              std::filesystem::rename(logs / "shell.log", logs / "moved.log");
              if (::mkfifo((logs / "shell.log").c_str(), 0600) != 0) std::_Exit(2);
            }
          }
          log_line("end");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    const RunFiles files = read_run_files(logs);
    std::vector<int> kept;
    for (const auto& [name, text] : {std::pair{"moved.log", files.moved}, {"shell.1.log", files.old},
                                     {"shell.log", files.log}}) {
      EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
      for (const auto& line : split_lines(text)) {
        if (line + "\n" == previous_line || line == "older") continue;  // checked below where it must stay
        const std::optional<std::string> message = stamped_message(line);
        if (!message) {
          ADD_FAILURE() << name << ": no stamp: " << line.substr(0, 80);
        } else if (message->starts_with("line ")) {
          const std::size_t blank = message->find(' ', 5);
          EXPECT_EQ(message->size(), static_cast<std::size_t>(c.length)) << name << ": a line cut short";
          EXPECT_EQ(message->find_first_not_of('x', blank + 1), std::string::npos) << name;
          kept.push_back(std::stoi(message->substr(5, blank - 5)));
        } else {
          EXPECT_TRUE(message->starts_with("[korvane] ") || (*message == "end" && name == std::string(c.end_in)))
              << name << ": " << line.substr(0, 80);
        }
      }
    }
    ASSERT_FALSE(kept.empty());
    if (c.kept_from >= 0) {
      EXPECT_EQ(kept.front(), c.kept_from);
    } else {
      EXPECT_GT(kept.front(), kFaultAfter);
    }
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "after line " << kept[i - 1];
    if (*c.end_in) {
      EXPECT_EQ(kept.back(), c.count - 1);
    }
    EXPECT_EQ(files.log.ends_with("] end\n"), std::string(c.end_in) == "shell.log");

    if (c.bounded) {
      EXPECT_LE(files.log.size(), kMebibyte);
      EXPECT_LE(size_before_last_line(files.old), kMebibyte);
    }
    const std::string said = read_text(err);
    EXPECT_TRUE(said.ends_with("\nend\n")) << "standard error has every line";
    if (*c.failure) {
      EXPECT_NE(said.find("[korvane] log dosyası açılamadı (" + (logs / "shell.log").string() + "): " + c.failure +
                          "\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(said.find("açılamadı"), std::string::npos) << said.substr(0, 200);
    }
    switch (c.fault) {
      case Fault::None:
        EXPECT_EQ(files.old.find("older"), std::string::npos) << "an older shell.1.log is replaced";
        break;
      case Fault::OldLogIsAFolder:
        EXPECT_EQ(read_text(logs / "shell.1.log" / "keep"), "x");
        EXPECT_GT(files.log.size(), kMebibyte) << "appended to as it is";
        break;
      case Fault::LogRemoved:
      case Fault::LogReplacedByAPipe:
        EXPECT_EQ(files.old, "older\n") << "only the log's own file is ever renamed";
        break;
    }
    EXPECT_EQ(std::filesystem::is_fifo(logs / "shell.log"), c.fault == Fault::LogReplacedByAPipe);
  }
}

// The rotation goes by the size counted since the start of the run: a file of exactly 1 MiB stays,
// one byte more is rotated, as at the start of a run.
TEST_F(LogTest, RotatesOnlyPastExactlyOneMebibyte) {
  ScratchDir home;
  const auto logs = home.path() / "logs";
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);  // closed, its number would go to the log
        open_shell_log(home.path(), "1.1.2");
        const std::uintmax_t written = std::filesystem::file_size(logs / "shell.log");
        constexpr std::uintmax_t kRecord = 14;  // "[+0000.000s] " and the line feed
        log_line(std::string(kMebibyte - written - kRecord, 'a'));
        if (std::filesystem::exists(logs / "shell.1.log")) std::_Exit(2);
        if (std::filesystem::file_size(logs / "shell.log") != kMebibyte) std::_Exit(3);
        log_line("");  // 14 bytes more
        if (std::filesystem::file_size(logs / "shell.1.log") != kMebibyte + kRecord) std::_Exit(4);
        if (std::filesystem::file_size(logs / "shell.log") != 0) std::_Exit(5);
        log_line("b");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(stamped_message(read_text(logs / "shell.log")), "b\n");
}

// Lines of many threads across a rotation: each is whole in one file, none is lost or doubled,
// each thread's lines stay in their order, and stamps never decrease from shell.1.log to shell.log.
TEST_F(LogTest, LinesFromManyThreadsAcrossARotationAreAllKeptWhole) {
  ScratchDir home;
  constexpr int kThreads = 8, kLines = 1000;  // about 1.2 MB: one rotation
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);  // closed, its number would go to the log
        open_shell_log(home.path(), "1.1.2");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
              log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(120, 'x'));
          });
        for (auto& th : threads) th.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const RunFiles files = read_run_files(home.path() / "logs");
  ASSERT_FALSE(files.old.empty()) << "no rotation";
  EXPECT_LE(size_before_last_line(files.old), kMebibyte);
  const std::regex shape(R"(\[\+(\d{4,}\.\d{3})s\] thread (\d+) line (\d+) x{120})");
  std::vector<int> next(kThreads, 0);
  std::string previous = "0000.000";
  const auto lines = split_lines(files.old + files.log);
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << "line " << i << ": " << lines[i].substr(0, 80);
    ASSERT_GE(std::stod(m[1]), std::stod(previous)) << "line " << i;
    previous = m[1];
    const int t = std::stoi(m[2]);
    ASSERT_EQ(std::stoi(m[3]), next[t]++) << "thread " << t;
  }
}

// Each row breaks the log location differently; the run must say so on stderr, naming the
// path of shell.log, and keep going with standard error only.
TEST_F(LogTest, UnopenableLogIsReportedOnStandardErrorAndTheRunGoesOn) {
  enum class Fault { DataDirIsAFile, LogsIsAFile, LogFileIsAFolder, ReadOnlyParent };
  constexpr struct {
    Fault fault;
    const char* cause;
  } kCases[] = {{Fault::DataDirIsAFile, "Not a directory"},
                {Fault::LogsIsAFile, "Not a directory"},
                {Fault::LogFileIsAFolder, "Is a directory"},
                {Fault::ReadOnlyParent, "Permission denied"}};
  for (const auto& c : kCases) {
    ScratchDir home;
    const auto data = home.path() / "Korvane";
    switch (c.fault) {
      case Fault::DataDirIsAFile:
        write_file(data, "");
        break;
      case Fault::LogsIsAFile:
        std::filesystem::create_directory(data);
        write_file(data / "logs", "");
        break;
      case Fault::LogFileIsAFolder:
        std::filesystem::create_directories(data / "logs" / "shell.log");
        break;
      case Fault::ReadOnlyParent:
        ::chmod(home.path().c_str(), 0555);
        break;
    }
    const auto log = data / "logs" / "shell.log";
    SCOPED_TRACE(c.cause);
    EXPECT_EXIT(
        {
          // Root ignores permission bits: run this case as an unprivileged user.
          if (c.fault == Fault::ReadOnlyParent && ::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
          open_shell_log(data, "1.1.2");
          log_line("still running");
          std::_Exit(LOG_FILE.is_set() ? 2 : 0);
        },
        ::testing::ExitedWithCode(0),
        "^" + regex_quote("[korvane] log dosyası açılamadı (" + log.string() + "): " + c.cause) +
            "\nstill running\n$");
    ::chmod(home.path().c_str(), 0755);
  }
}

TEST_F(LogTest, PathsInLinesAreShownAsValidUtf8) {
  ScratchDir home;
  const auto data = home.path() / "Kor\xffvane";
  write_file(data, "");  // a file where the data folder belongs
  const std::string shown = home.path().string() + "/Kor\xEF\xBF\xBDvane/logs/shell.log";
  EXPECT_EXIT({ open_shell_log(data, "1.1.2"); std::_Exit(0); }, ::testing::ExitedWithCode(0),
              "^" + regex_quote("[korvane] log dosyası açılamadı (" + shown + "): Not a directory") + "\n$");

  const auto readable = home.path() / "Kor\xfevane";
  EXPECT_EXIT({ open_shell_log(readable, "1.1.2"); std::_Exit(0); }, ::testing::ExitedWithCode(0), "");
  const std::string text = read_text(readable / "logs" / "shell.log");
  EXPECT_NE(text.find("[korvane] log dosyası: " + home.path().string() + "/Kor\xEF\xBF\xBDvane/logs/shell.log\n"),
            std::string::npos)
      << text;
}

TEST(LogPathText, ReplacesInvalidUtf8) {
  constexpr struct {
    const char* raw;
    const char* shown;
  } kCases[] = {
      {"/home/ayşe/Korvane", "/home/ayşe/Korvane"},
      {"/tmp/a\xff" "b", "/tmp/a\xEF\xBF\xBD" "b"},
      {"/tmp/\xC3", "/tmp/\xEF\xBF\xBD"},                        // truncated at the end
      {"/tmp/\xE2\x82x", "/tmp/\xEF\xBF\xBDx"},                  // one mark per broken sequence
      {"/tmp/\xC0\xAF", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong form
      {"/tmp/\xED\xA0\x80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"/tmp/\xF0\x9F\x98\x80", "/tmp/\xF0\x9F\x98\x80"},
  };
  for (const auto& c : kCases) EXPECT_EQ(path_text(c.raw), c.shown) << c.raw;
}

}  // namespace
}  // namespace korvane_lib
