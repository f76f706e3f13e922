#include "platform/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/panic_sink.h"
#include "platform/url_password.h"
#include "platform/utf8.h"

namespace platform {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init is the only global state; it must run once, before any handle exists.
Result<void> init_curl_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Error{std::string("init libcurl: ") + curl_easy_strerror(code)};
  return {};
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F || c == ':' || c == ';') return false;
  return true;
}

// Queries may carry credentials; error texts show the URL without them.
std::string_view url_for_errors(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// The secret header values, then the password of every URL's user information (libcurl names
// the URL in some of its texts). Masked here, before the shell's own masking where the text
// leaves it: an error text of this client is quoted by several callers, and the secret headers'
// values are known only here.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  }
  return mask_password(text);
}

// Every copy of `whole` in `text` replaced by `shown`.
std::string replace_all(std::string text, const std::string& whole, const std::string& shown) {
  for (std::size_t at = 0; (at = text.find(whole, at)) != std::string::npos; at += shown.size())
    text.replace(at, whole.size(), shown);
  return text;
}

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  std::string reason;  // of the last status line seen (a 100 Continue comes before the final one)
  long status = 0;     // of the last status line seen
  const HttpClient::BodySink* sink = nullptr;  // when set, the body goes there instead
  const HttpClient::LengthCheck* check_length = nullptr;  // hears an announced length
  bool sink_refused = false;
  bool too_large = false;  // a buffered body passed HTTP_MAX_ANSWER_BYTES
};

// C callbacks: nothing may throw through libcurl. Returning less than given aborts the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (transfer->sink == nullptr) {
      if (length > HTTP_MAX_ANSWER_BYTES - transfer->body.size()) {
        transfer->too_large = true;
        return 0;
      }
      transfer->body.append(data, length);
      return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return length;  // an error page is no part of the download
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> total;
    if (announced >= 0) total = static_cast<std::uint64_t>(announced);
    // The sink is the caller's code: an exception escaping it is reported, and stops the transfer.
    bool accepted = false;
    run_reporting([&] { accepted = (*transfer->sink)(data, length, total); });
    if (!accepted) {
      transfer->sink_refused = true;
      return 0;
    }
    return length;
  } catch (...) {
    transfer->sink_refused = true;
    return 0;
  }
}

// The value of a "Content-Length" header line, saturated at the largest value; nothing for any
// other line or a value that is no decimal number.
std::optional<std::uint64_t> content_length(std::string_view line) {
  static constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size()) return std::nullopt;
  for (std::size_t i = 0; i < kName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
  std::string_view value = line.substr(kName.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    length = length > (UINT64_MAX - digit) / 10 ? UINT64_MAX : length * 10 + digit;
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      size_t code = line.find(' ');
      size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
      std::string_view text = reason == std::string_view::npos ? std::string_view() : line.substr(reason + 1);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      // A status line is one line of outside text; it is kept short.
      transfer->reason = std::string(text.substr(0, 200));
      transfer->status =
          code == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(code + 1, 3)).c_str(), nullptr, 10);
    } else if (transfer->check_length != nullptr && transfer->status >= 200 && transfer->status < 400) {
      // Checked on the header line itself: an answer that announces too much and then sends
      // nothing more (not even the end of its headers) is refused at once.
      if (std::optional<std::uint64_t> announced = content_length(line)) {
        bool accepted = false;
        run_reporting([&] { accepted = (*transfer->check_length)(*announced); });
        if (!accepted) {
          transfer->sink_refused = true;
          return 0;
        }
      }
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

// Refuses a document nested deeper than the limit while the parser reads it. Thrown through
// nlohmann's parser, which is iterative and frees what it built on the way out.
struct TooDeep {};

const char* method_name(HttpRequest::Method method) {
  return method == HttpRequest::Method::Post ? "POST" : "GET";
}

}  // namespace

HttpRequest& HttpRequest::header(const std::string& name, const std::string& value) {
  if (failure_) return *this;
  if (!valid_header_name(name)) failure_ = Error{"invalid header name: " + name};
  else if (!valid_header_value(value)) failure_ = Error{"invalid value for header " + name};
  else headers_.emplace_back(name, value);
  return *this;
}

HttpRequest& HttpRequest::secret_header(const std::string& name, const std::string& value) {
  secrets_.push_back(value);
  return header(name, value);
}

HttpRequest& HttpRequest::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

HttpRequest& HttpRequest::json(const nlohmann::json& value) {
  header("Content-Type", "application/json");
  return body(value.dump());
}

Result<nlohmann::json> parse_json_limited(std::string_view text, int max_depth) {
  auto limit = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes what it last read: outside bytes.
    return Error{decode_lossy(std::string("parse JSON: ") + e.what())};
  } catch (const TooDeep&) {
    return Error{"parse JSON: nested deeper than " + std::to_string(max_depth) + " levels"};
  }
}

Result<nlohmann::json> HttpResponse::json() const { return parse_json_limited(body); }

Result<HttpClient> HttpClient::create(HttpSettings settings) {
  if (Result<void> init = init_curl_once(); !init.ok()) return init.error();
  if (!settings.clock) settings.clock = Runtime::global().shared_clock();
  return HttpClient(std::move(settings));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return perform(request, nullptr, nullptr); }

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const BodySink& sink,
                                          const LengthCheck& check_length) const {
  return perform(request, &sink, check_length ? &check_length : nullptr);
}

namespace {

// The request's headers as libcurl's list; nothing when memory runs out.
std::optional<HeaderList> header_list(const HttpRequest& request) {
  HeaderList headers;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers())
    // "Name:" with nothing after it would make libcurl drop the header; "Name;" sends it empty.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
  // No "Expect: 100-continue" round trip for larger bodies.
  if (request.method() == HttpRequest::Method::Post && !append("Expect:")) return std::nullopt;
  return headers;
}

// Everything the handle needs for one transfer. `proxy`, `transfer`, `headers` and `error_text`
// must outlive it.
void configure(CURL* h, const HttpSettings& settings, const std::optional<ProxyCredentials>& proxy,
               const HttpRequest& request, Transfer& transfer, const HeaderList& headers, char* error_text) {
  curl_easy_setopt(h, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (proxy) {
    // Only the named proxy: an empty no-proxy list overrides no_proxy of the environment. Its
    // credentials go apart from its address: libcurl quotes a malformed address in its error
    // text, cut to its buffer, where no masking could find a password it cut in half.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->address.c_str());
    if (proxy->user) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
    if (proxy->password) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  } else {
    // An empty proxy and a no-proxy list of "*" beat every proxy variable of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (!settings.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // In place of the bundle file; the certificate folder of the system stays trusted.
  if (settings.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  // A buffered answer that announces more than the limit is refused before its body comes.
  if (transfer.sink == nullptr)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(HTTP_MAX_ANSWER_BYTES));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method() == HttpRequest::Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_bytes().size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body_bytes().data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

// How a transfer loop ended.
struct Outcome {
  bool completed = false;  // libcurl reported the transfer done, with `result`
  CURLcode result = CURLE_OK;
  bool expired = false;    // the deadline came first
  CURLMcode multi_code = CURLM_OK;
};

// Runs the transfer of `h` (already added to `multi`) until it ends or `timeout` passes on
// `clock`. The deadline runs on the runtime's clock, not libcurl's, so that a virtual clock can
// end the transfer: a watcher thread waits for the deadline or the end of the transfer,
// whichever comes first, and wakes the transfer loop when the deadline won. Fails only when the
// watcher cannot start.
Result<Outcome> run_until_deadline(CURLM* multi, CURL* h, const std::shared_ptr<Clock>& clock,
                                   std::chrono::milliseconds timeout) {
  const TimePoint deadline = clock->now() + timeout;
  auto finished = std::make_shared<Signal>();
  std::atomic<bool> expired{false};
  Result<ReportingThread> watcher = ReportingThread::start([&clock, &expired, finished, deadline, multi] {
    if (!clock->wait_until(finished, deadline)) {
      expired.store(true);
      curl_multi_wakeup(multi);
    }
  });
  if (!watcher.ok()) return Error{"cannot start the timeout watcher: " + watcher.error().text};

  Outcome outcome;
  int running = 1;
  while (!expired.load()) {
    outcome.multi_code = curl_multi_perform(multi, &running);
    if (outcome.multi_code != CURLM_OK || running == 0 || expired.load()) break;
    outcome.multi_code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (outcome.multi_code != CURLM_OK) break;
  }
  finished->notify();
  watcher.value().join();
  outcome.expired = expired.load();

  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
      outcome.result = message->data.result;
      outcome.completed = true;
    }
  }
  return outcome;
}

std::string size_limit_cause() {
  return "the answer is larger than the limit of " + std::to_string(HTTP_MAX_ANSWER_BYTES / (1024 * 1024)) + " MiB";
}

// The cause of a transfer that did not end in an answer; nothing when it did.
std::optional<std::string> transfer_failure(const Outcome& outcome, const Transfer& transfer,
                                            std::chrono::milliseconds timeout, const char* error_text) {
  if (!outcome.completed) {
    if (outcome.expired)
      return std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (no answer within " +
             std::to_string(timeout.count()) + " ms)";
    return std::string("transfer failed: ") + curl_multi_strerror(outcome.multi_code);
  }
  if (outcome.result == CURLE_OK) return std::nullopt;
  if (transfer.sink_refused) return std::string("the download was stopped by its receiver");
  if (transfer.too_large || outcome.result == CURLE_FILESIZE_EXCEEDED) return size_limit_cause();
  std::string cause = curl_easy_strerror(outcome.result);
  if (error_text[0] != '\0') {
    // A full buffer is a text libcurl cut at its end, maybe inside a URL's user information.
    const std::string_view text(error_text);
    cause += " (" + (text.size() + 1 == CURL_ERROR_SIZE ? mask_password_cut(text) : std::string(text)) + ")";
  }
  return cause;
}

}  // namespace

Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const BodySink* sink,
                                         const LengthCheck* check_length) const {
  const std::string context = std::string(method_name(request.method())) + " " +
                              std::string(url_for_errors(request.url())) + ": ";
  std::optional<ProxyCredentials> proxy;
  if (settings_.proxy) proxy = split_proxy_credentials(*settings_.proxy);
  auto fail = [&](const std::string& cause) {
    std::string text = context + cause;
    // libcurl quotes a malformed proxy address whole ("Unsupported proxy syntax in '…'"); the
    // user sees the setting they gave, its password masked.
    if (proxy && proxy->user)
      text = replace_all(std::move(text), "'" + proxy->address + "'", "'" + proxy->shown + "'");
    return Error{decode_lossy(scrub(std::move(text), request.secrets()))};
  };
  if (request.failure()) return fail(request.failure()->text);

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot create a libcurl handle");
  CURL* h = easy.get();
  std::optional<HeaderList> headers = header_list(request);
  if (!headers) return fail("out of memory");

  Transfer transfer;
  transfer.handle = h;
  transfer.sink = sink;
  transfer.check_length = check_length;
  char error_text[CURL_ERROR_SIZE] = {};
  configure(h, settings_, proxy, request, transfer, *headers, error_text);
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot start the transfer");
  Result<Outcome> outcome = run_until_deadline(multi.get(), h, settings_.clock, settings_.timeout);
  curl_multi_remove_handle(multi.get(), h);
  if (!outcome.ok()) return fail(outcome.error().text);
  if (auto cause = transfer_failure(outcome.value(), transfer, settings_.timeout, error_text)) return fail(*cause);

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status >= 400 && response.status <= 599) {
    std::string cause = "HTTP status " + std::to_string(response.status);
    if (!transfer.reason.empty()) cause += " " + transfer.reason;
    return fail(cause);
  }
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace platform
