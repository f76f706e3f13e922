// The file picker bridge end to end: the stand-in server prints pick lines, the headless shell
// answers the open dialog from its script and posts the outcome back, which the server records.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace korvane_e2e {
namespace {

// The log lines the shell prints. The chosen path has non-ASCII letters and quotes, to check the
// POST body's escaping and that the path never reaches the log.
const std::string kOpening = "[korvane] dosya seçici açılıyor";
const std::string kChosen = "[korvane] dosya seçici: dosya seçildi";
const std::string kCancelled = "[korvane] dosya seçici: iptal";
const std::string kFailed = "[korvane] dosya seçici: sonuç sunucuya bildirilemedi: ";
const std::string kNoServer = "[korvane] dosya seçici: sunucu adresi henüz bilinmiyor, istek yok sayıldı";
const std::string kChosenPath = "/home/kullanıcı/Belgeler/rapor \"son\".json";

std::vector<Json> picked_file_requests(const ShellRun& run) {
  std::vector<Json> out;
  for (const Json& r : run.record("request"))
    if (r.value("path", "") == "/api/internal/picked-file") out.push_back(r);
  return out;
}

struct PickCase {
  const char* name;
  std::string scenario;
  std::vector<std::string> answers;
  std::string outcome_line;               // kChosen or kCancelled
  std::optional<std::string> body;        // the POST's body; none: nothing reaches the server
  std::optional<std::string> token;       // X-Korvane-Token as received; none: no such header
  std::string failure = {};               // how the cause after kFailed begins ("{url}": the server's)
  bool virtual_clock = false;             // the row advances 5 s on the virtual clock
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class FilePick : public ::testing::TestWithParam<PickCase> {};

TEST_P(FilePick, OneDialogOverTheMainWindowAndOneReport) {
  const PickCase& c = GetParam();
  ShellRun run;
  run.scenario(c.scenario).dialog_answers(c.answers);
  if (c.virtual_clock) run.virtual_clock();
  run.start();

  // The first dialog op marks the shell's answer to the pick. An open dialog carries no default
  // name, no default folder and no filters.
  ASSERT_TRUE(run.wait_journal([](const Json& r) { return r.value("op", "") == "dialog"; })) << run.stderr_text();
  const Json dialog = run.dialogs().at(0);
  EXPECT_EQ(dialog["type"], "open");
  EXPECT_EQ(dialog["parent"], "main");
  EXPECT_TRUE(dialog["default_name"].is_null());
  EXPECT_TRUE(dialog["default_folder"].is_null());
  EXPECT_TRUE(dialog["filters"].empty());

  if (c.virtual_clock) {
    // The server holds the POST for 60 s. Once it has arrived and the shell sleeps for 5000 ms,
    // advancing the virtual clock fires the 5 s timeout without a real wait.
    ASSERT_TRUE(poll_until([&] { return !picked_file_requests(run).empty(); }));
    ASSERT_TRUE(run.wait_sleep(5000));
    run.advance(std::chrono::milliseconds(5000));
  }
  const std::string url = c.scenario.find("serve") != std::string::npos ? run.url() : "http://127.0.0.1:9/";
  if (!c.failure.empty()) {
    std::string failure = c.failure;
    // Only the first "{url}" is replaced; each failure in the rows holds at most one.
    if (size_t at = failure.find("{url}"); at != std::string::npos) failure.replace(at, 5, url);
    // Starts with: libcurl's own detail may follow (how long a refused connect took).
    ASSERT_TRUE(poll_until([&] {
      const auto log = messages(run);
      return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(kFailed + failure, 0) == 0; }) == 1;
    })) << read_text(run.log_path());
  }
  if (c.body) {
    // A report that should arrive is awaited before closing, so closing cannot cut it off.
    ASSERT_TRUE(poll_until([&] { return picked_file_requests(run).size() == 1; }));
  }

  ASSERT_EQ(run.close_main_and_wait_exit(), 0) << run.stderr_text();
  const auto log = messages(run);
  // Exactly one opening line and one outcome line for the single pick.
  EXPECT_EQ(count(log, kOpening), 1);
  EXPECT_EQ(count(log, c.outcome_line), 1);
  EXPECT_EQ(read_text(run.log_path()).find("Belgeler"), std::string::npos) << "the chosen path is never logged";
  EXPECT_EQ(read_text(run.log_path()).find("s3cret"), std::string::npos) << "nor the token";

  const auto requests = picked_file_requests(run);
  if (!c.body) {
    EXPECT_TRUE(requests.empty());
    return;
  }
  ASSERT_EQ(requests.size(), 1u) << "exactly one POST per pick, no retry";
  const Json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["body"], *c.body);
  EXPECT_EQ(request["headers"].value("content-type", ""), "application/json");
  // The empty-token row expects the header to be present with an empty value; rows without a token
  // expect no header at all.
  if (c.token) EXPECT_EQ(request["headers"].value("x-korvane-token", "<none>"), *c.token);
  else EXPECT_FALSE(request["headers"].contains("x-korvane-token"));
}

// A blank id is sent as "". A token that would forge a header and a refused connection both leave
// the server with nothing, and only the failure line tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilePick,
    ::testing::Values(
        PickCase{"chosen", "serve;ready-token s3cret;pick 7;wait-stdin", {"path " + kChosenPath}, kChosen,
                 R"({"id":"7","path":"/home/kullanıcı/Belgeler/rapor \"son\".json"})", "s3cret"},
        PickCase{"cancelled", "serve;ready-token s3cret;pick 8;wait-stdin", {"cancel"}, kCancelled,
                 R"({"id":"8","path":null})", "s3cret"},
        PickCase{"blank id", "serve;ready-token s3cret;pick   \\t ;wait-stdin", {"cancel"}, kCancelled,
                 R"({"id":"","path":null})", "s3cret"},
        PickCase{"no token", "serve;ready;pick 9;wait-stdin", {"cancel"}, kCancelled, R"({"id":"9","path":null})",
                 std::nullopt},
        PickCase{"empty token", "serve;ready-token ;pick 10;wait-stdin", {"cancel"}, kCancelled,
                 R"({"id":"10","path":null})", ""},
        PickCase{"server answers 500", "serve;status /api/internal/picked-file 500;ready-token s3cret;pick 11;wait-stdin",
                 {"path " + kChosenPath}, kChosen, R"({"id":"11","path":"/home/kullanıcı/Belgeler/rapor \"son\".json"})",
                 "s3cret", "POST {url}api/internal/picked-file: HTTP status 500 Stand-in"},
        PickCase{"server hangs past 5 s", "serve;delay /api/internal/picked-file 60000;ready-token s3cret;pick 12;wait-stdin",
                 {"cancel"}, kCancelled, R"({"id":"12","path":null})", "s3cret",
                 "POST {url}api/internal/picked-file: Timeout was reached (no answer within 5000 ms)", true},
        PickCase{"connection refused", "out KORVANE_READY http://127.0.0.1:9/?korvane_token=s3cret;pick 13;wait-stdin",
                 {"cancel"}, kCancelled, std::nullopt, std::nullopt,
                 "POST {url}api/internal/picked-file: Couldn't connect to server (Failed to connect to 127.0.0.1 "
                 "port 9 after "},
        PickCase{"token that would forge a header", "serve;ready-token s3cret%0D%0AX-Admin:%201;pick 14;wait-stdin",
                 {"cancel"}, kCancelled, std::nullopt, std::nullopt,
                 "POST {url}api/internal/picked-file: invalid value for header X-Korvane-Token"}));

TEST(FilePickBridge, APickBeforeTheReadyLineIsIgnoredWithOneLine) {
  ShellRun run;
  // The scenario waits for the ignored pick's log line before printing the ready line. Only the
  // late pick then opens a dialog and posts a report.
  run.scenario("serve;pick early;wait-log " + kNoServer + ";ready-token t;pick late;wait-stdin")
      .dialog_answers({"cancel"});
  run.start();
  ASSERT_TRUE(poll_until([&] { return picked_file_requests(run).size() == 1; })) << read_text(run.log_path());
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);
  EXPECT_EQ(count(messages(run), kNoServer), 1);
  EXPECT_EQ(run.dialogs().size(), 1u);
  EXPECT_EQ(picked_file_requests(run)[0]["body"], R"({"id":"late","path":null})");
}

TEST(FilePickBridge, PicksInFlightTogetherEachGetTheirOwnAnswer) {
  ShellRun run;
  run.scenario("serve;ready-token t;pick a;pick b;pick c;wait-stdin")
      .dialog_answers({"path /tmp/one", "cancel", "path /tmp/three"});
  run.start();
  ASSERT_TRUE(poll_until([&] { return picked_file_requests(run).size() == 3; })) << read_text(run.log_path());
  std::vector<std::string> bodies;
  for (const Json& r : picked_file_requests(run)) bodies.push_back(r["body"]);
  std::sort(bodies.begin(), bodies.end());  // the reports race each other
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"id":"a","path":"/tmp/one"})", R"({"id":"b","path":null})",
                                               R"({"id":"c","path":"/tmp/three"})"}));
  ASSERT_EQ(run.close_main_and_wait_exit(), 0);
}

}  // namespace
}  // namespace korvane_e2e
