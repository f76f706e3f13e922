// The log: stamps, rotation, the file a run writes and its failures. Tests that open the log
// run in a forked child (death test), because LOG_START and LOG_FILE are set once per
// process; the parent then reads the files the child left.
#include "base/log.h"
#include "platform/build_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
