// The HTTP client against a real server on 127.0.0.1: what goes over the wire, which statuses
// are errors, the proxy variables that must change nothing, the timeout on a virtual clock,
// header values that would forge a header, and error texts that must not carry secrets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "picker/session_token.h"
#include "platform/http.h"
#include "../common/loopback_http.h"
#include "../common/test_harness.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using korvane_test::kRealLimit;

// A loopback server that records every request and answers with `response`, optionally held
// back until release() (a server that hangs).
class RecordingServer {
 public:
  explicit RecordingServer(std::string response, bool hold = false)
      : state_(std::make_shared<State>(std::move(response), hold)) {
    // The serving thread outlives this object (it is never stopped), so it holds the state by a
    // shared reference: a request still held when the test ends wakes on live memory.
    port_ = korvane_test::serve_loopback_http([state = state_](const std::string& request) {
      std::unique_lock lock(state->mutex);
      state->requests.push_back(request);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return !state->hold; });
      return state->response;
    });
  }
  ~RecordingServer() { release(); }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  void await_request() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return !state_->requests.empty(); });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->hold = false;
    state_->changed.notify_all();
  }

 private:
  struct State {
    State(std::string r, bool h) : response(std::move(r)), hold(h) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> requests;
    const std::string response;
    bool hold;
  };
  std::shared_ptr<State> state_;
  int port_ = -1;
};

std::string answer(int status, const std::string& reason, const std::string& body = "",
                   const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Without a clock of its own, a client's 5 s total timeout runs on a virtual clock that nobody
// advances: a test about what goes over the wire must not fail because a loaded machine (or a
// sanitizer) moved 4 MiB through loopback slower than the real limit allows.
HttpClient client(std::shared_ptr<Clock> clock = nullptr) {
  HttpSettings settings;
  settings.clock = clock ? std::move(clock) : std::make_shared<VirtualClock>();
  return HttpClient::create(settings).value();
}

// A port on which nothing listens: bound, then closed.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, SendsMethodPathHeadersAndBody) {
  RecordingServer server(answer(200, "OK", R"({"a":1})"));
  HttpClient c = client();
  Result<HttpResponse> got = c.send(c.get(server.url("/api/settings")).header("X-One", "1"));
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(got.value().json().value(), nlohmann::json({{"a", 1}}));

  Result<HttpResponse> posted = c.send(c.post(server.url("/api/internal/picked-file"))
                                           .json(nlohmann::json{{"id", "7"}, {"path", nullptr}})
                                           .header("X-Empty", ""));
  ASSERT_TRUE(posted.ok()) << posted.error().text;

  std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("GET /api/settings HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("\r\nX-One: 1\r\n"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1].rfind("POST /api/internal/picked-file HTTP/1.1\r\n", 0), 0u) << seen[1];
  EXPECT_NE(seen[1].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("\r\nX-Empty:"), std::string::npos) << "an empty value is still sent: " << seen[1];
  EXPECT_EQ(seen[1].find("Expect:"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[1].substr(seen[1].find("\r\n\r\n") + 4), R"({"id":"7","path":null})");
}

TEST(HttpClient, StatusesFrom400To599AreErrorsAndRedirectsAreNotFollowed) {
  const struct {
    int status;
    const char* reason;
    bool ok;
  } kCases[] = {{200, "OK", true},          {204, "No Content", true},        {302, "Found", true},
                {399, "Odd", true},          {400, "Bad Request", false},      {404, "Not Found", false},
                {500, "Internal Server Error", false}, {599, "Whatever", false}};
  for (const auto& c : kCases) {
    RecordingServer server(answer(c.status, c.reason, "", "Location: /elsewhere\r\n"));
    Result<HttpResponse> got = client().send(client().get(server.url("/first")));
    EXPECT_EQ(got.ok(), c.ok) << c.status;
    if (!got.ok()) {
      EXPECT_EQ(got.error().text, "GET " + server.url("/first") + ": HTTP status " + std::to_string(c.status) + " " +
                                      c.reason);
    }
    EXPECT_EQ(server.requests().size(), 1u) << c.status << ": a Location is never followed";
  }
}

TEST(HttpClient, ProxyVariablesOfTheEnvironmentChangeNothing) {
  RecordingServer server(answer(200, "OK"));
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
    ::setenv(name, dead_proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Result<HttpResponse> got = client().send(client().get(server.url()));
  EXPECT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RefusedConnectionAndForeignSchemesFailWithLibcurlsText) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  Result<HttpResponse> got = client().send(client().post(refused).body("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text.rfind("POST " + refused + ": Couldn't connect to server", 0), 0u) << got.error().text;

  Result<HttpResponse> file = client().send(client().get("file:///etc/hostname"));
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().text.find("Unsupported protocol"), std::string::npos) << file.error().text;
}

TEST(HttpClient, TheTotalTimeoutRunsOnTheGivenClock) {
  auto clock = std::make_shared<VirtualClock>();
  RecordingServer server(answer(200, "OK"), /*hold=*/true);
  HttpClient c = client(clock);
  auto sent = std::async(std::launch::async, [&] { return c.send(c.get(server.url("/slow"))); });
  server.await_request();
  ASSERT_TRUE(clock->await_timed_waits(1, kRealLimit));
  EXPECT_EQ(clock->advance(4999ms), 0u) << "the deadline was reached early";
  EXPECT_EQ(clock->advance(1ms), 1u);
  ASSERT_EQ(sent.wait_for(kRealLimit), std::future_status::ready);
  Result<HttpResponse> got = sent.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "GET " + server.url("/slow") + ": Timeout was reached (no answer within 5000 ms)");
}

TEST(HttpClient, AnAnswerJustBeforeTheDeadlineCounts) {
  auto clock = std::make_shared<VirtualClock>();
  RecordingServer server(answer(200, "OK"), /*hold=*/true);
  HttpClient c = client(clock);
  auto sent = std::async(std::launch::async, [&] { return c.send(c.get(server.url())); });
  server.await_request();
  ASSERT_TRUE(clock->await_timed_waits(1, kRealLimit));
  clock->advance(4999ms);
  server.release();
  Result<HttpResponse> got = sent.get();
  EXPECT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(clock->pending_timed_waits(), 0u) << "the timeout watcher is gone with the request";
}

TEST(HttpClient, HeaderValuesThatWouldForgeAHeaderFailTheRequestUnsent) {
  RecordingServer server(answer(200, "OK"));
  const struct {
    const char* label;
    std::string value;
    bool ok;
  } kCases[] = {{"CR LF", "s3cret\r\nX-Admin: 1", false},
                {"LF", "s3cret\nX", false},
                {"NUL", std::string("s3cret\0x", 8), false},
                {"SOH", "s3cret\x01", false},
                {"DEL", "s3cret\x7f", false},
                {"tab", "s3\tcret", true},
                {"UTF-8", "s3cr\xC3\xA9t", true}};
  for (const auto& c : kCases) {
    HttpClient http = client();
    Result<HttpResponse> got =
        http.send(korvane_lib::picker::with_session_token(http.post(server.url("/p")).body("{}"), c.value));
    EXPECT_EQ(got.ok(), c.ok) << c.label;
    if (!got.ok()) {
      EXPECT_EQ(got.error().text, "POST " + server.url("/p") + ": invalid value for header X-Korvane-Token") << c.label;
    }
  }
  EXPECT_EQ(server.requests().size(), 2u) << "only the valid values went out";
}

TEST(HttpClient, ErrorTextsCarryNeitherTheSecretNorTheQuery) {
  RecordingServer server(answer(500, "Internal Server Error"));
  HttpClient c = client();
  const std::string url = server.url("/s3cret/api?korvane_token=other#frag");
  Result<HttpResponse> got = c.send(korvane_lib::picker::with_session_token(c.get(url), std::string("s3cret")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "GET " + server.url("/***/api") + ": HTTP status 500 Internal Server Error");
}

// A buffered answer holds at most HTTP_MAX_ANSWER_BYTES: larger, announced or only sent, fails
// with the limit named; exactly the limit passes; a streamed download has no such limit.
TEST(HttpClient, BufferedAnswersAreCappedDownloadsAreNot) {
  const std::string at_limit(HTTP_MAX_ANSWER_BYTES, 'a');
  const std::string over = at_limit + "b";
  const struct {
    const char* label;
    std::string response;
    bool ok;
  } kCases[] = {
      {"exactly the limit", answer(200, "OK", at_limit), true},
      {"one byte over, announced", answer(200, "OK", over), false},
      {"one byte over, without a length", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + over, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    RecordingServer server(c.response);
    HttpClient hc = client();
    Result<HttpResponse> got = hc.send(hc.get(server.url("/big")));
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) EXPECT_EQ(got.value().body.size(), HTTP_MAX_ANSWER_BYTES);
    else EXPECT_NE(got.error().text.find("the answer is larger than the limit of 4 MiB"), std::string::npos) << got.error().text;
  }
  RecordingServer server(answer(200, "OK", over));
  HttpClient hc = client();
  std::size_t streamed = 0;
  Result<HttpResponse> got = hc.download(hc.get(server.url("/big")), [&](const char*, std::size_t n, auto) {
    streamed += n;
    return true;
  });
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(streamed, over.size());
}

// A password in a URL's user information never reaches an error text, libcurl's own included.
TEST(HttpClient, ErrorTextsMaskAUrlsPassword) {
  HttpClient hc = client();
  const std::string url = "http://user:PW5ecret@127.0.0.1:" + std::to_string(closed_port()) + "/x";
  Result<HttpResponse> got = hc.send(hc.get(url));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text.find("PW5ecret"), std::string::npos) << got.error().text;
  EXPECT_NE(got.error().text.find("http://user:***@127.0.0.1:"), std::string::npos) << got.error().text;
}

// A length the answer announces is heard on its header line, before any body and whether or
// not the rest ever comes: the servers here send their head and then nothing, and the deadline
// (on a clock nobody advances) never ends the transfer.
TEST(HttpClient, AnAnnouncedLengthIsCheckedWhenItsHeaderArrives) {
  const struct {
    const char* label;
    std::string head;
    std::uint64_t heard;
  } kCases[] = {
      {"whole head", "HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n", 3221225472u},
      {"head never ended", "HTTP/1.1 200 OK\r\nX-A: b\r\ncontent-LENGTH:\t3221225472 \r\n", 3221225472u},
      {"past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", UINT64_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    korvane_test::HoldingHttpServer server(c.head);
    ASSERT_GT(server.port(), 0);
    HttpClient hc = client(std::make_shared<VirtualClock>());
    std::vector<std::uint64_t> heard;
    bool body = false;
    auto fetched = std::async(std::launch::async, [&] {
      return hc.download(
          hc.get(server.url("/archive")), [&](const char*, std::size_t, auto) { return body = true; },
          [&](std::uint64_t announced) {
            heard.push_back(announced);
            return false;
          });
    });
    ASSERT_EQ(fetched.wait_for(kRealLimit), std::future_status::ready) << "refused only when its bytes came";
    Result<HttpResponse> got = fetched.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "GET " + server.url("/archive") + ": the download was stopped by its receiver");
    EXPECT_EQ(heard, std::vector<std::uint64_t>{c.heard});
    EXPECT_FALSE(body);
  }
  // A buffered answer announcing more than its limit fails on the announcement as well.
  korvane_test::HoldingHttpServer big("HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n");
  HttpClient hc = client(std::make_shared<VirtualClock>());
  auto sent = std::async(std::launch::async, [&] { return hc.send(hc.get(big.url("/big"))); });
  ASSERT_EQ(sent.wait_for(kRealLimit), std::future_status::ready);
  Result<HttpResponse> got = sent.get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text.find("the answer is larger than the limit of 4 MiB"), std::string::npos) << got.error().text;
}

// An accepted length lets the body through; an error answer's length is nobody's business.
TEST(HttpClient, AnAcceptedLengthLetsTheBodyThroughAndAnErrorsIsNotHeard) {
  const struct {
    int status;
    bool ok;
    std::vector<std::uint64_t> heard;
  } kCases[] = {{200, true, {3}}, {500, false, {}}};
  for (const auto& c : kCases) {
    RecordingServer server(answer(c.status, "X", "abc"));
    HttpClient hc = client();
    std::vector<std::uint64_t> heard;
    std::string body;
    Result<HttpResponse> got = hc.download(
        hc.get(server.url("/archive")),
        [&](const char* data, std::size_t n, auto) {
          body.append(data, n);
          return true;
        },
        [&](std::uint64_t announced) {
          heard.push_back(announced);
          return true;
        });
    EXPECT_EQ(got.ok(), c.ok) << c.status;
    EXPECT_EQ(heard, c.heard) << c.status;
    EXPECT_EQ(body, c.ok ? "abc" : "") << c.status;
  }
}

// A proxy's credentials reach it (decoded as in a URL) though libcurl is given its address
// without them, with or without a scheme, with an "@" in the password.
TEST(HttpClient, AProxysCredentialsReachIt) {
  const struct {
    const char* setting;  // "{proxy}" stands for 127.0.0.1:<port>
    const char* authorization;
  } kCases[] = {
      {"user:s%40cret@{proxy}", "Basic dXNlcjpzQGNyZXQ="},          // user:s@cret
      {"http://us%65r:pw@{proxy}/", "Basic dXNlcjpwdw=="},           // user:pw
      {"http://u:p@ss@{proxy}", "Basic dTpwQHNz"},                   // u:p@ss
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    RecordingServer proxy(answer(200, "OK", "via proxy"));
    std::string setting = c.setting;
    setting.replace(setting.find("{proxy}"), 7, proxy.url("").substr(std::string_view("http://").size()));
    HttpSettings settings;
    settings.proxy = setting;
    HttpClient hc = HttpClient::create(settings).value();
    Result<HttpResponse> got = hc.send(hc.get("http://update.invalid/x"));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().body, "via proxy");
    const std::string seen = proxy.requests().at(0);
    EXPECT_EQ(seen.rfind("GET http://update.invalid/x HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("\r\nProxy-Authorization: " + std::string(c.authorization) + "\r\n"), std::string::npos) << seen;
  }
}

// However long or malformed a proxy setting is, no part of its password reaches an error text:
// libcurl, which quotes a malformed address cut to its 256-byte buffer, never holds it.
TEST(HttpClient, NoPartOfAProxysPasswordReachesAnErrorText) {
  const std::string hosts(300, 'h');
  const struct {
    std::string setting;
    std::string part;  // a part of the error text; empty: whatever libcurl says
  } kCases[] = {
      // Quoted cut short, as libcurl quotes the address it holds.
      {"kullanici:PW5ecretZ9@" + hosts + ":99999", "Unsupported proxy syntax in 'hhh"},
      {"http://kullanici:PW5ecretZ9@" + hosts + ":x", "Unsupported proxy syntax in 'http://hhh"},
      {"kullanici:" + std::string(400, 'P') + "W5@h:x", "Unsupported proxy syntax in 'kullanici:***@h:x'"},
      {"kullanici:PW5ecretZ9@127.0.0.1:" + std::to_string(closed_port()), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting.substr(0, 40));
    HttpSettings settings;
    settings.proxy = c.setting;
    HttpClient hc = HttpClient::create(settings).value();
    Result<HttpResponse> got = hc.send(hc.get("http://update.invalid/x"));
    ASSERT_FALSE(got.ok());
    for (const char* secret : {"PW5", "PP"}) EXPECT_EQ(got.error().text.find(secret), std::string::npos) << got.error().text;
    EXPECT_NE(got.error().text.find(c.part), std::string::npos) << got.error().text;
  }
}

TEST(WithSessionToken, AddsTheHeaderOnlyWhenATokenIsKnown) {
  const struct {
    const char* label;
    std::optional<std::string> token;
    const char* header;  // null: no X-Korvane-Token at all
  } kCases[] = {{"absent", std::nullopt, nullptr},
                {"empty", std::string(), "\r\nX-Korvane-Token:"},
                {"value", std::string("abc 1+2"), "\r\nX-Korvane-Token: abc 1+2\r\n"}};
  for (const auto& c : kCases) {
    RecordingServer server(answer(200, "OK"));
    HttpClient http = client();
    ASSERT_TRUE(http.send(korvane_lib::picker::with_session_token(http.get(server.url()), c.token)).ok()) << c.label;
    const std::string seen = server.requests().at(0);
    if (c.header == nullptr) EXPECT_EQ(seen.find("X-Korvane-Token"), std::string::npos) << c.label;
    else EXPECT_NE(seen.find(c.header), std::string::npos) << c.label << ": " << seen;
  }
}

TEST(HttpResponse, JsonNestedDeeperThanTheLimitIsRefused) {
  HttpResponse within{200, std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']')};
  EXPECT_TRUE(within.json().ok());
  HttpResponse deeper{200, std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']')};
  ASSERT_FALSE(deeper.json().ok());
  EXPECT_EQ(deeper.json().error().text, "parse JSON: nested deeper than 32 levels");
}

TEST(HttpResponse, JsonFailsWithTheParsersText) {
  HttpResponse bad{200, "{not json"};
  ASSERT_FALSE(bad.json().ok());
  EXPECT_EQ(bad.json().error().text.rfind("parse JSON: ", 0), 0u);
}

}  // namespace
}  // namespace platform
