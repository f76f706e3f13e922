// The log under a flood of server output, end to end on the headless shell: shell.log and
// shell.1.log together stay near 2 MiB plus one line whatever the server prints, and every line
// in them is whole.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {
namespace {

constexpr std::uintmax_t kMebibyte = 1024 * 1024;

// The last `n` bytes of the file (all of it when shorter); "" when it cannot be read.
std::string tail_of(const fs::path& path, std::uintmax_t n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  in.seekg(static_cast<std::streamoff>(size > n ? size - n : 0));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FloodRow {
  const char* name;
  std::string scenario;    // the flood, then "out flood-end"
  std::string flood_line;  // each line of the flood as the log keeps it
};

void PrintTo(const FloodRow& c, std::ostream* os) { *os << c.name; }

class LogUnderAFlood : public ::testing::TestWithParam<FloodRow> {};

TEST_P(LogUnderAFlood, StaysNearTwoMebibytesOfWholeLines) {
  const FloodRow& c = GetParam();
  ShellRun run;
  run.scenario("serve;ready;" + c.scenario + ";out flood-end;wait");
  run.start();
  const fs::path old_path = run.log_path().parent_path() / "shell.1.log";
  auto flood_ended = [&] {
    for (const fs::path& p : {run.log_path(), old_path})
      if (tail_of(p, 4096).find("] [sidecar] flood-end\n") != std::string::npos) return true;
    return false;
  };
  // Standard error takes every line unstamped: it grows as long as the shell handles the flood.
  auto handled = [&] {
    std::error_code ec;
    return fs::file_size(run.stderr_path(), ec);
  };
  ASSERT_TRUE(poll_while_progressing(flood_ended, handled))
      << run.stderr_text().substr(0, 2000);
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);

  const std::string old = read_text(old_path), log = read_text(run.log_path());
  ASSERT_FALSE(old.empty()) << "the flood never took the log past 1 MiB";
  // Together at most 2 MiB plus the one line that took shell.1.log past.
  EXPECT_LE(log.size(), kMebibyte);
  const std::size_t old_last_line = old.rfind('\n', old.size() - 2) + 1;  // npos + 1 == 0: one line
  EXPECT_LE(old_last_line, kMebibyte) << "shell.1.log holds more than 1 MiB before its last line";

  int flood_lines = 0;
  for (const auto& [name, text] : {std::pair{"shell.1.log", old}, {"shell.log", log}}) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
    for (const std::string& line : split_lines(text)) {
      const std::string message = unstamped(line);
      if (message == c.flood_line) {
        ++flood_lines;
        continue;
      }
      EXPECT_TRUE(message.starts_with("[korvane] ") || message.starts_with("[sidecar] KORVANE_READY ") ||
                  message == "[sidecar] flood-end")
          << name << ": " << line.substr(0, 200) << " (" << line.size() << " bytes)";
    }
  }
  EXPECT_GT(flood_lines, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogUnderAFlood,
    ::testing::Values(
        // 200,000 lines, 13.6 MB of log lines.
        FloodRow{"ShortLines", "lines 200000 46", "[sidecar] " + std::string(45, 'x')},
        // Each line is cut at 1 MiB and takes the log past the limit by itself.
        FloodRow{"LinesPastTheCut", "big 3000000;out ;big 3000000;out ;big 3000000;out ",
                 "[sidecar] " + std::string(1048576, 'x') + " [… 1951424 bayt kesildi]"}),
    [](const ::testing::TestParamInfo<FloodRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane_e2e
