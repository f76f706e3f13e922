// The HTTP client facility (libcurl): GET and POST with a body and headers, one blocking
// transfer per send() on the calling thread, a total timeout on the runtime's clock.
//
// Fixed behaviour, whatever the settings: no proxy unless HttpSettings names one (the proxy
// variables of the environment change nothing), redirects are not followed (a 3xx is an answer
// like any other), only http and https, and a final status from 400 to 599 is an error.
//
// Secrets: an error text never holds the value of a header added with `secret_header`, the
// query of the URL, nor the password of a URL's user information (the request's URL, a proxy's,
// or one libcurl names), nor a part of one where libcurl's text is cut at its buffer's end; all
// may carry credentials. A proxy's user name and password reach libcurl apart from its address,
// so libcurl never holds them in a text it could quote.
//
// Limits: a buffered answer (send()) holds at most HTTP_MAX_ANSWER_BYTES of body, more fails the
// request, and one that announces more fails when its header arrives; download() streams and has
// no such limit (its caller may check the announced length). HttpResponse::json() refuses a document
// nested deeper than JSON_MAX_DEPTH: the answers the shell reads are a few levels deep, and a
// deep tree would exhaust the stack of whatever walks it recursively later.
//
// Threads: HttpClient and HttpRequest are plain values; any thread may build and send, and
// several sends may run at once (each has its own libcurl handle). send() blocks its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/runtime.h"

namespace platform {

inline constexpr std::size_t HTTP_MAX_ANSWER_BYTES = 4 * 1024 * 1024;
inline constexpr int JSON_MAX_DEPTH = 32;

// `text` parsed as JSON, refused when arrays and objects nest deeper than `max_depth`; the
// parser is iterative and the check runs as it reads, so no input costs more than its length.
// The error text is valid UTF-8 (decode_lossy, platform/utf8.h), whatever bytes it quotes.
[[nodiscard]] Result<nlohmann::json> parse_json_limited(std::string_view text, int max_depth = JSON_MAX_DEPTH);

// How a client connects. One record, so that options (a proxy, certificate checks) join it as
// fields with defaults rather than as arguments of every call.
struct HttpSettings {
  // The whole transfer (connect, send, answer) must end within this, measured on `clock`.
  std::chrono::milliseconds timeout{5000};
  // The clock the timeout runs on; null: the clock of Runtime::global(). A virtual clock lets
  // tests reach the deadline without waiting for it.
  std::shared_ptr<Clock> clock;
  // Every request goes through this proxy (an http, https or socks URL, credentials allowed);
  // unset: no proxy at all.
  std::optional<std::string> proxy;
  // Whether the server's certificate and host name are checked. Turned off only by the
  // updater's client hook, for the user's own `network.verify_tls` false.
  bool verify_tls = true;
  // A PEM file of certificates trusted in addition to the system's certificate folder.
  std::optional<std::filesystem::path> ca_file;
};

// One request under construction. A request that can never be sent correctly (a header value
// that is no valid header value) is kept as a failed request: send() then fails with the
// reason and nothing goes over the network.
class HttpRequest {
 public:
  enum class Method { Get, Post };

  HttpRequest(Method method, std::string url) : method_(method), url_(std::move(url)) {}

  // Adds a header. A value holding CR, LF, NUL or another control character (tab excepted)
  // fails the request instead of being sent, so no header can be forged through it.
  HttpRequest& header(const std::string& name, const std::string& value);
  // As header(), and the value is kept out of every error text of this request.
  HttpRequest& secret_header(const std::string& name, const std::string& value);
  HttpRequest& body(std::string bytes);
  // The compact JSON text of `value` as the body, with Content-Type "application/json".
  HttpRequest& json(const nlohmann::json& value);

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body_bytes() const { return body_; }
  const std::vector<std::string>& secrets() const { return secrets_; }
  // Set when the request can no longer be sent; send() returns it.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  Method method_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::vector<std::string> secrets_;
  std::optional<Error> failure_;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The body parsed as JSON (parse_json_limited); fails with the parser's message.
  [[nodiscard]] Result<nlohmann::json> json() const;
};

class HttpClient {
 public:
  // Fails when libcurl cannot be initialised.
  [[nodiscard]] static Result<HttpClient> create(HttpSettings settings = {});

  HttpRequest get(std::string url) const { return HttpRequest(HttpRequest::Method::Get, std::move(url)); }
  HttpRequest post(std::string url) const { return HttpRequest(HttpRequest::Method::Post, std::move(url)); }

  // Performs the request. Fails with "<METHOD> <url without query>: <cause>", the cause being
  // libcurl's text (connection refused, timeout, bad URL), the request's own failure,
  // "HTTP status <code> <reason>" for a final status from 400 to 599, or "the answer is larger
  // than the limit of 4 MiB" past HTTP_MAX_ANSWER_BYTES.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;

  // Receives the body of download() chunk by chunk, on the calling thread, with the total length
  // when the response announced one. Returning false ends the transfer with an error; so does an
  // exception escaping it, which is reported at the boundary (run_reporting) and goes no further.
  using BodySink = std::function<bool(const char* data, std::size_t size, std::optional<std::uint64_t> total)>;
  // Hears the length an answer announces (its Content-Length) as soon as that header arrives,
  // before any body and whether or not a body ever follows, so that a limit is checked when it
  // is announced. Returning false ends the transfer as the sink's refusal does.
  using LengthCheck = std::function<bool(std::uint64_t announced)>;
  // As send(), but the body of a successful answer goes to `sink` as it arrives instead of being
  // kept; the body of a 400-599 answer is dropped. The result holds the status and no body.
  // `check_length`, when set, hears the length announced by an answer below 400.
  [[nodiscard]] Result<HttpResponse> download(const HttpRequest& request, const BodySink& sink,
                                              const LengthCheck& check_length = {}) const;

  const HttpSettings& settings() const { return settings_; }

 private:
  explicit HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}
  [[nodiscard]] Result<HttpResponse> perform(const HttpRequest& request, const BodySink* sink,
                                             const LengthCheck* check_length) const;
  HttpSettings settings_;
};

}  // namespace platform
