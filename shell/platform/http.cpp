#include "platform/http.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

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

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  }
  return text;
}

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  std::string reason;  // of the last status line seen (a 100 Continue comes before the final one)
  const HttpClient::BodySink* sink = nullptr;  // when set, the body goes there instead
  bool sink_refused = false;
};

// C callbacks: nothing may throw through libcurl. Returning less than given aborts the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    if (transfer->sink == nullptr) {
      transfer->body.append(data, size * count);
      return size * count;
    }
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return size * count;  // an error page is no part of the download
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (!(*transfer->sink)(data, size * count, total)) {
      transfer->sink_refused = true;
      return 0;
    }
    return size * count;
  } catch (...) {
    transfer->sink_refused = true;
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      size_t code = line.find(' ');
      size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
      std::string_view text = reason == std::string_view::npos ? std::string_view() : line.substr(reason + 1);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      static_cast<Transfer*>(user)->reason = std::string(text);
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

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

Result<nlohmann::json> HttpResponse::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error{std::string("parse JSON: ") + e.what()};
  }
}

Result<HttpClient> HttpClient::create(HttpSettings settings) {
  if (Result<void> init = init_curl_once(); !init.ok()) return init.error();
  if (!settings.clock) settings.clock = Runtime::global().shared_clock();
  return HttpClient(std::move(settings));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return perform(request, nullptr); }

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const BodySink& sink) const {
  return perform(request, &sink);
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const BodySink* sink) const {
  const std::string context = std::string(method_name(request.method())) + " " +
                              std::string(url_for_errors(request.url())) + ": ";
  auto fail = [&](const std::string& cause) { return Error{scrub(context + cause, request.secrets())}; };
  if (request.failure()) return fail(request.failure()->text);

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot create a libcurl handle");
  CURL* h = easy.get();

  HeaderList headers;
  for (const auto& [name, value] : request.headers()) {
    // "Name:" with nothing after it would make libcurl drop the header; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  if (request.method() == HttpRequest::Method::Post) {
    // No "Expect: 100-continue" round trip for larger bodies.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown == nullptr) return fail("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer transfer;
  transfer.handle = h;
  transfer.sink = sink;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (settings_.proxy) {
    // Only the named proxy: an empty no-proxy list overrides no_proxy of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, settings_.proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  } else {
    // An empty proxy and a no-proxy list of "*" beat every proxy variable of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (!settings_.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // In place of the bundle file; the certificate folder of the system stays trusted.
  if (settings_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str());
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

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot start the transfer");

  // The deadline runs on the runtime's clock, not libcurl's, so that a virtual clock can end
  // the transfer. A watcher waits for the deadline or the end of the transfer, whichever comes
  // first, and wakes the transfer loop when the deadline won.
  const std::shared_ptr<Clock>& clock = settings_.clock;
  const TimePoint deadline = clock->now() + settings_.timeout;
  auto finished = std::make_shared<Signal>();
  std::atomic<bool> expired{false};
  std::thread watcher;
  try {
    watcher = std::thread([&clock, &expired, finished, deadline, m = multi.get()] {
      if (!clock->wait_until(finished, deadline)) {
        expired.store(true);
        curl_multi_wakeup(m);
      }
    });
  } catch (const std::system_error& e) {
    curl_multi_remove_handle(multi.get(), h);
    return fail(std::string("cannot start the timeout watcher: ") + e.what());
  }

  int running = 1;
  CURLMcode multi_code = CURLM_OK;
  while (!expired.load()) {
    multi_code = curl_multi_perform(multi.get(), &running);
    if (multi_code != CURLM_OK || running == 0 || expired.load()) break;
    multi_code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (multi_code != CURLM_OK) break;
  }
  finished->notify();
  watcher.join();

  CURLcode result = CURLE_OK;
  bool completed = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
      result = message->data.result;
      completed = true;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (!completed) {
    if (expired.load())
      return fail(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (no answer within " +
                  std::to_string(settings_.timeout.count()) + " ms)");
    return fail(std::string("transfer failed: ") + curl_multi_strerror(multi_code));
  }
  if (result != CURLE_OK) {
    if (transfer.sink_refused) return fail("the download was stopped by its receiver");
    std::string cause = curl_easy_strerror(result);
    if (error_text[0] != '\0') cause += std::string(" (") + error_text + ")";
    return fail(cause);
  }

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
