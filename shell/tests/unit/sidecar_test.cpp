// The pieces of server supervision that need no running application: the error-output tail,
// the fatal dialog's text and the splash status script.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/fatal.h"
#include "lib/sidecar.h"
#include "update/splash_status.h"

namespace korvane_lib {
namespace {

TEST(StderrTail, KeepsTheLastTwentyOldestFirst) {
  const struct {
    int pushed;
    std::string text;
  } kCases[] = {
      {0, ""},
      {1, "line 1"},
      {3, "line 1\nline 2\nline 3"},
      {20, [] { std::string t; for (int i = 1; i <= 20; ++i) t += (i > 1 ? "\n" : "") + ("line " + std::to_string(i)); return t; }()},
      {25, [] { std::string t; for (int i = 6; i <= 25; ++i) t += (i > 6 ? "\n" : "") + ("line " + std::to_string(i)); return t; }()},
  };
  for (const auto& c : kCases) {
    ReadyState state;
    for (int i = 1; i <= c.pushed; ++i) push_stderr_tail(state, "line " + std::to_string(i));
    EXPECT_EQ(stderr_tail_text(state), c.text) << c.pushed << " lines";
  }
}

// GTK lays the dialog's text out on the main thread: a megabyte-long line would freeze it.
TEST(StderrTail, CutsEachLongTextForTheDialogAtACharacterBoundary) {
  const std::string two_byte = "\xC3\xBC";  // ü
  const struct {
    const char* name;
    std::string pushed;
    std::string kept;
  } kCases[] = {
      {"at the limit", std::string(STDERR_TAIL_LINE_BYTES, 'x'), std::string(STDERR_TAIL_LINE_BYTES, 'x')},
      {"one over", std::string(STDERR_TAIL_LINE_BYTES + 1, 'x'),
       std::string(STDERR_TAIL_LINE_BYTES, 'x') + std::string(STDERR_TAIL_CUT_MARK)},
      {"ten megabytes", std::string(10 << 20, 'y'), std::string(STDERR_TAIL_LINE_BYTES, 'y') + std::string(STDERR_TAIL_CUT_MARK)},
      {"a character across the limit", std::string(STDERR_TAIL_LINE_BYTES - 1, 'x') + two_byte + "tail",
       std::string(STDERR_TAIL_LINE_BYTES - 1, 'x') + std::string(STDERR_TAIL_CUT_MARK)},
  };
  for (const auto& c : kCases) {
    ReadyState state;
    push_stderr_tail(state, c.pushed);
    EXPECT_EQ(stderr_tail_text(state), c.kept) << c.name;
  }
}

TEST(StderrTail, EmptyLinesCountAsLines) {
  ReadyState state;
  push_stderr_tail(state, "");
  push_stderr_tail(state, "b");
  push_stderr_tail(state, "");
  EXPECT_EQ(stderr_tail_text(state), "\nb\n");
}

TEST(StderrTail, WritersAndReadersOnManyThreadsNeverExceedTheLimit) {
  ReadyState state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 500; ++i) {
        push_stderr_tail(state, std::to_string(t));
        (void)stderr_tail_text(state);
      }
    });
  for (auto& th : threads) th.join();
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.stderr_tail.size(), STDERR_TAIL_LINES);
}

// Lines of one stream, each shown as masked after the lines before it: a "://" split over
// lines (line breaks and tabs between its characters) still marks a URL whose password is
// hidden, and any other character closes what was open.
TEST(StreamMasking, MasksAUrlWhoseSeparatorSpansLines) {
  const struct {
    std::vector<std::string> lines;
    std::vector<std::string> shown;
  } kCases[] = {
      {{"proxy http:/", "/kullanici:PW@h/ x"}, {"proxy http:/", "/kullanici:***@h/ x"}},
      {{"http:", "//kullanici:PW@h"}, {"http:", "//kullanici:***@h"}},
      {{"http:", "", "\t/", "\r", "/kullanici:PW@h"}, {"http:", "", "\t/", "\r", "/kullanici:***@h"}},
      {{"http:/\t", "\t/kullanici:PW@h"}, {"http:/\t", "\t/kullanici:***@h"}},
      {{"http:/", "/kullanici:PW@h and http://u:PW2@g"}, {"http:/", "/kullanici:***@h and http://u:***@g"}},
      {{"http:/", "/kullanici:PW?korvane_token=T"}, {"http:/", "/kullanici:PW?korvane_token=***"}},
      // Closed: a character between, a blank, or "//" at a line's end (the line break ends the URL).
      {{"http:/", "x", "/kullanici:PW@h"}, {"http:/", "x", "/kullanici:PW@h"}},
      {{"http: ", "//kullanici:PW@h"}, {"http: ", "//kullanici:PW@h"}},
      {{"http://", "kullanici:PW@h"}, {"http://", "kullanici:PW@h"}},
      {{"a/", "/kullanici:PW@h"}, {"a/", "/kullanici:PW@h"}},
  };
  for (const auto& c : kCases) {
    StreamMasking masking;
    std::vector<std::string> shown;
    for (const std::string& line : c.lines) shown.push_back(masking.line(line, 0));
    EXPECT_EQ(shown, c.shown) << testing::PrintToString(c.lines);
  }
}

// A cut line masks what the cut left of a password, after the lines before it too, and marks
// the cut; a ready or pick line passed over moves the stream on as a relayed one does.
TEST(StreamMasking, CutLinesAndLinesPassedOver) {
  StreamMasking masking;
  EXPECT_EQ(masking.line("x http://kullanici:Qz", 9), "x http://kullanici:*** [… 9 bayt kesildi]");
  EXPECT_EQ(masking.line("x http:/", 3), "x http:/ [… 3 bayt kesildi]");
  EXPECT_EQ(masking.line("/kullanici:Qz", 5), "/kullanici:*** [… 5 bayt kesildi]");
  masking.pass("KORVANE_READY http:/");
  EXPECT_EQ(masking.line("/kullanici:PW@h", 0), "/kullanici:***@h");
  masking.pass("KORVANE_PICK_FILE 1");
  EXPECT_EQ(masking.line("/kullanici:PW@h", 0), "/kullanici:PW@h");
}

TEST(FatalErrorMessage, AddsTheOutputSectionOnlyWithATail) {
  EXPECT_EQ(fatal_error_message("Sunucu süreci hazır olmadan sonlandı. (çıkış kodu 1)", ""),
            "Korvane sunucusu başlatılamadı.\n\nSunucu süreci hazır olmadan sonlandı. (çıkış kodu 1)");
  EXPECT_EQ(fatal_error_message("R", "a\nb"), "Korvane sunucusu başlatılamadı.\n\nR\n\nSunucu çıktısı (son satırlar):\na\nb");
}

TEST(SplashStatusScript, QuotesTheTextAsJsonBehindTheGuard) {
  const struct {
    std::string text;
    bool done;
    std::string script;
  } kCases[] = {
      {"Güncellemeler denetleniyor", false,
       "window.__korvaneStatus && window.__korvaneStatus(\"Güncellemeler denetleniyor\", false)"},
      {"Güncel", true, "window.__korvaneStatus && window.__korvaneStatus(\"Güncel\", true)"},
      {"a\"b\\c\nd</script>", false,
       "window.__korvaneStatus && window.__korvaneStatus(\"a\\\"b\\\\c\\nd</script>\", false)"},
      {"\x01", false, "window.__korvaneStatus && window.__korvaneStatus(\"\\u0001\", false)"},
      {"bad \xFF utf-8", true, "window.__korvaneStatus && window.__korvaneStatus(\"\", true)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(update::splash_status_script(c.text, c.done), c.script) << c.text;
}

}  // namespace
}  // namespace korvane_lib
