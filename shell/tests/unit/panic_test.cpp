// Panics: what reaches the hook, with which location, and what becomes of the thread. Tests
// that install the hook or open the log run in a forked child; the parent reads the log file.
#include "base/panic.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/poison.h"
#include "platform/panic_sink.h"
#include "../common/scratch_dir.h"

namespace korvane_lib {
namespace {

using korvane_test::read_text;
using korvane_test::regex_quote;
using korvane_test::ScratchDir;

// The "fast" style runs each death-test body in a forked child of this process, and the parent
// then reads the log file that the child wrote under `home_`.
class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  // The log file of a child that ran `open_shell_log(home, ...)`, without its two opening lines.
  std::string logged_after_start() const {
    const std::string text = read_text(home_.path() / "logs" / "shell.log");
    std::size_t at = 0;
    // Moves past two newlines, so the two lines that open_shell_log writes at start are left out
    // of the comparison.
    for (int i = 0; i < 2 && at != std::string::npos; ++i) at = text.find('\n', at) + 1;
    return text.substr(at);
  }
  ScratchDir home_;
};

// Opens the log before installing the hook, so reports from the hook are written to the file.
void open_log_and_install(const std::filesystem::path& home) {
  open_shell_log(home, "1.1.2");
  install_panic_hook();
}

TEST(PanicDescription, NamesTheLocationAndATextPayload) {
  constexpr struct {
    const char* message;  // null: a payload that is not text
    const char* text;
  } kCases[] = {
      {"boom", "panicked at src/lib/a.cpp:12:7:\nboom"},
      {nullptr, "panicked at src/lib/a.cpp:12:7"},
      {"", "panicked at src/lib/a.cpp:12:7:\n"},
      {"two\nlines", "panicked at src/lib/a.cpp:12:7:\ntwo\nlines"},
  };
  for (const auto& c : kCases) {
    PanicInfo info{"src/lib/a.cpp", 12, 7, std::nullopt};
    // Without a message, panic_description drops the colon and the newline after the location, as
    // the second case shows.
    if (c.message) info.message = c.message;
    EXPECT_EQ(panic_description(info), c.text);
  }
}

// The check sits on a known line so that the report's location can be compared exactly.
constexpr unsigned kCheckLine = __LINE__ + 2;
// KORVANE_ASSERT sits exactly at kCheckLine, so the report must name this line, not one inside the
// macro.
void failing_check() {
  KORVANE_ASSERT(1 + 1 == 3);
}

TEST_F(PanicTest, AssertionNamesTheCallersLineAndEndsOnlyItsThread) {
  EXPECT_EXIT(
      {
        open_log_and_install(home_.path());
        bool finished = true;
        std::thread worker([&] {
          // run_reporting yields nullptr only on a normal return; here a non-null result means the
          // panic ended the worker, while the main thread goes on to log.
          finished = platform::run_reporting([] {
                       failing_check();
                       log_line("not reached");
                     }) == nullptr;
        });
        worker.join();
        log_line(finished ? "finished" : "ended by the panic");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string logged = logged_after_start();
  // Each line starts with an elapsed-time prefix of at least four whole-second digits and three
  // decimals; "not reached" must be absent.
  const std::regex report("^\\[\\+[0-9]{4,}\\.[0-9]{3}s\\] \\[korvane\\] PANİK: panicked at " +
                          regex_quote(__FILE__) + ":" + std::to_string(kCheckLine) +
                          ":[0-9]+:\nassertion failed: 1 \\+ 1 == 3\n"
                          "\\[\\+[0-9]{4,}\\.[0-9]{3}s\\] ended by the panic\n$");
  EXPECT_TRUE(std::regex_match(logged, report)) << logged;
}

TEST_F(PanicTest, EscapingExceptionIsReportedWithItsTextPayload) {
  struct NotText {};
  constexpr struct {
    int kind;
    const char* tail;  // what follows the location in the report
  } kCases[] = {{0, ":\nruntime boom\n"}, {1, ":\nstring boom\n"}, {2, ":\nliteral boom\n"}, {3, "\n"}};
  // Each case gets its own ScratchDir, so one child's log cannot match another case's pattern.
  for (const auto& c : kCases) {
    ScratchDir home;
    EXPECT_EXIT(
        {
          open_log_and_install(home.path());
          const bool finished = nullptr == platform::run_reporting([&] {
            switch (c.kind) {
              case 0: throw std::runtime_error("runtime boom");
              case 1: throw std::string("string boom");
              // Throws a `const char*`; together with std::string and std::exception, these are
              // the payloads reported as text.
              case 2: throw "literal boom";
              default: throw NotText{};
            }
          });
          std::_Exit(finished ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = read_text(home.path() / "logs" / "shell.log");
    const std::regex report("\\] \\[korvane\\] PANİK: panicked at " + regex_quote(__FILE__) + ":[0-9]+:[0-9]+" +
                            regex_quote(c.tail) + "$");
    EXPECT_TRUE(std::regex_search(text, report)) << c.kind << "\n" << text;
  }
}

TEST_F(PanicTest, NormalReturnReportsNothing) {
  EXPECT_EXIT(
      {
        open_log_and_install(home_.path());
        std::_Exit(platform::run_reporting([] {}) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(logged_after_start(), "");
}

TEST_F(PanicTest, PanicIsReportedOnceThoughItUnwindsThroughTheBoundary) {
  EXPECT_EXIT(
      {
        open_log_and_install(home_.path());
        platform::run_reporting([] { panic("only once"); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string logged = logged_after_start();
  // The first and last "PANİK" coincide only if it appears at most once; the next check requires
  // that it appears.
  EXPECT_EQ(logged.find("PANİK"), logged.rfind("PANİK")) << logged;
  EXPECT_NE(logged.find(":\nonly once\n"), std::string::npos) << logged;
}

// The thread runs outside run_reporting, so the escaping exception reaches terminate, the hook
// reports it and the child dies by SIGABRT.
TEST_F(PanicTest, TerminateIsReportedThroughTheHookThenAborts) {
  EXPECT_EXIT(
      {
        open_log_and_install(home_.path());
        // An exception escaping a thread that does not run inside the boundary.
        std::thread([] { throw std::runtime_error("unguarded"); }).join();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "\\[korvane\\] PANİK: panicked at .*:\nunguarded\n");
  EXPECT_NE(logged_after_start().find("PANİK"), std::string::npos);
}

TEST_F(PanicTest, PanicsCaughtByThePlatformLayerReachTheHook) {
  EXPECT_EXIT(
      {
        open_log_and_install(home_.path());
        platform::report_panic("from a GLib callback");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The location is this file, since report_panic is called from here.
  EXPECT_NE(logged_after_start().find("PANİK: panicked at " + std::string(__FILE__)), std::string::npos)
      << logged_after_start();
  EXPECT_NE(logged_after_start().find(":\nfrom a GLib callback\n"), std::string::npos);
}

// With no hook installed, the report goes to standard error and nothing is written after the log's
// opening lines.
TEST_F(PanicTest, BeforeTheHookThePanicGoesToStandardErrorOnly) {
  EXPECT_EXIT(
      {
        open_shell_log(home_.path(), "1.1.2");
        platform::run_reporting([] { throw std::runtime_error("early"); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\npanicked at .*:\nearly\n$");
  EXPECT_EQ(logged_after_start(), "");
}

TEST(PoisonOnUnwind, MarksOnlyAnUnwindThatStartedInsideTheScope) {
  bool poisoned = false;
  { PoisonOnUnwind guard(poisoned); }
  // The guard was left normally, so the flag stays false.
  EXPECT_FALSE(poisoned) << "normal exit";

  try {
    PoisonOnUnwind guard(poisoned);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(poisoned) << "exception through the scope";

  // A scope entered by a destructor while another exception unwinds, and left normally.
  bool inner = false;
  struct LocksOnDestruction {
    bool* flag;
    // The guard is built during another exception's unwinding and left normally, so it must not
    // mark the flag.
    ~LocksOnDestruction() { PoisonOnUnwind guard(*flag); }
  };
  try {
    LocksOnDestruction d{&inner};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(inner);
}

}  // namespace
}  // namespace korvane_lib
