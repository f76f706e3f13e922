// The shell's edges end to end on the headless shell: secrets in the middle of a message are
// hidden in the log, on standard error and in the fatal dialog while the words and lines after
// them reach the user; and a log path that holds a pipe, a device or a folder neither hangs the
// start nor becomes the log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {
namespace {

const std::string kNotAbsolute = "invalid url: URI is not absolute, and no base URI was provided";

struct SecretRow {
  const char* name;
  std::string scenario;
  std::string reason;               // the fatal dialog's reason, also logged after "HATA: "
  std::string tail;                 // the dialog's server lines
  std::vector<std::string> logged;  // further messages the log must hold, each once
};

void PrintTo(const SecretRow& c, std::ostream* os) { *os << c.name; }

class SecretInAMessage : public ::testing::TestWithParam<SecretRow> {};

TEST_P(SecretInAMessage, IsHiddenAndTheRestOfTheMessageStays) {
  const SecretRow& c = GetParam();
  ShellRun run;
  run.scenario(c.scenario);
  run.start();
  ASSERT_EQ(run.wait_exit(), 1) << run.stderr_text();
  const auto dialogs = run.dialogs();
  ASSERT_EQ(dialogs.size(), 1u) << run.stderr_text();
  EXPECT_EQ(dialogs[0]["text"], fatal_text(c.reason, c.tail));
  const auto log = messages(run);
  EXPECT_EQ(count(log, "[korvane] HATA: " + c.reason), 1) << read_text(run.log_path());
  const auto err = run.stderr_lines();
  for (const std::string& line : c.logged) {
    EXPECT_EQ(count(log, line), 1) << line << "\n" << read_text(run.log_path());
    EXPECT_EQ(count(err, line), 1) << line;
  }
  for (const std::string& text : {read_text(run.log_path()), run.stderr_text(), read_text(run.journal_path())})
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
}

const std::string kBeforeReady = "Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 3)";

INSTANTIATE_TEST_SUITE_P(
    Rows, SecretInAMessage,
    ::testing::Values(
        // The ready text is no URL: the ready line and the navigation's failure keep their ends.
        SecretRow{"ReadyTextThatIsNoUrl", "out KORVANE_READY 127.0.0.1:1234/?korvane_token=S3CRET;wait",
                  "Pencere sunucu adresine yönlendirilemedi (127.0.0.1:1234/?korvane_token=***): " + kNotAbsolute,
                  "",
                  {"[korvane] sunucu hazır: 127.0.0.1:1234/?korvane_token=*** (oturum token'ı: yok)"}},
        SecretRow{"TokenInTheMiddleOfTheTail",
                  "err bir;err adres http://127.0.0.1:9/?korvane_token=S3CRET reddedildi;err üç;exit 3", kBeforeReady,
                  "bir\nadres http://127.0.0.1:9/?korvane_token=*** reddedildi\nüç",
                  {"[sidecar] bir", "[sidecar] adres http://127.0.0.1:9/?korvane_token=*** reddedildi", "[sidecar] üç"}},
        SecretRow{"PasswordInTheMiddleOfTheTail",
                  "err bağlantı http://kullanici:S3CRET@127.0.0.1:9 reddedildi (yetki), destek@korvane.app;err dört;"
                  "exit 3",
                  kBeforeReady,
                  "bağlantı http://kullanici:***@127.0.0.1:9 reddedildi (yetki), destek@korvane.app\ndört",
                  {"[sidecar] bağlantı http://kullanici:***@127.0.0.1:9 reddedildi (yetki), destek@korvane.app"}},
        SecretRow{"TokenBeforeATabAndInBrackets",
                  "err a korvane_token=S3CRET\\tsekme;err (http://h/?korvane_token=S3CRET). Son.;exit 3", kBeforeReady,
                  "a korvane_token=***\tsekme\n(http://h/?korvane_token=***). Son.",
                  {"[sidecar] a korvane_token=***\tsekme", "[sidecar] (http://h/?korvane_token=***). Son."}},
        // Relayed standard output is logged only, masked the same way.
        SecretRow{"SecretsOnStandardOutput",
                  "out bilgi: http://u:S3CRET@h:9 ve korvane_token=S3CRET, sonra;err son;exit 3", kBeforeReady, "son",
                  {"[sidecar] bilgi: http://u:***@h:9 ve korvane_token=***, sonra"}}),
    [](const ::testing::TestParamInfo<SecretRow>& info) { return std::string(info.param.name); });

// ---- A log path that is no file ----

struct NotAFileRow {
  const char* name;
  // Puts something at the log's path; may return a descriptor the test holds during the run.
  std::function<int(const ShellRun&)> arrange;
  std::string cause;
};

void PrintTo(const NotAFileRow& c, std::ostream* os) { *os << c.name; }

class LogThatIsNoFile : public ::testing::TestWithParam<NotAFileRow> {};

TEST_P(LogThatIsNoFile, IsNoLogAndTheStartGoesOn) {
  const NotAFileRow& c = GetParam();
  ShellRun run;
  run.virtual_clock().scenario("wait");
  fs::create_directories(run.log_path().parent_path());
  const int held = c.arrange(run);
  run.start();
  const std::string expected = "[korvane] log dosyası açılamadı (" + run.log_path().string() + "): " + c.cause;
  ASSERT_TRUE(run.wait_stderr(expected)) << run.stderr_text();
  EXPECT_EQ(run.stderr_lines().at(0), expected);
  // The window is built and the server started (the watchdog's wait is registered).
  ASSERT_TRUE(run.wait_op("window")) << run.stderr_text();
  ASSERT_TRUE(run.wait_sleep(30000)) << run.stderr_text();
  EXPECT_EQ(run.close_main_and_wait_exit(), 0);
  EXPECT_TRUE(run.dialogs().empty());
  if (held >= 0) {
    // Nothing was written into the pipe.
    char byte = 0;
    EXPECT_EQ(::read(held, &byte, 1), -1);
    ::close(held);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(run.log_path().c_str(), &st), 0);
  EXPECT_FALSE(S_ISREG(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogThatIsNoFile,
    ::testing::Values(
        NotAFileRow{"PipeWithoutReader",
                    [](const ShellRun& r) {
                      if (::mkfifo(r.log_path().c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                      return -1;
                    },
                    "No such device or address"},
        NotAFileRow{"PipeWithAReader",
                    [](const ShellRun& r) {
                      if (::mkfifo(r.log_path().c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                      // Read-write and non-blocking: opening does not wait, reading finds nothing.
                      return ::open(r.log_path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    },
                    "not a regular file"},
        NotAFileRow{"LinkToADevice",
                    [](const ShellRun& r) {
                      fs::create_symlink("/dev/null", r.log_path());
                      return -1;
                    },
                    "not a regular file"},
        NotAFileRow{"LinkToAFolder",
                    [](const ShellRun& r) {
                      fs::create_directories(r.dir() / "elsewhere");
                      fs::create_directory_symlink(r.dir() / "elsewhere", r.log_path());
                      return -1;
                    },
                    "Is a directory"}),
    [](const ::testing::TestParamInfo<NotAFileRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane_e2e
