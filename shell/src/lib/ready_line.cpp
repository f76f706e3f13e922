#include "lib/ready_line.h"

#include "lib/url_secrets.h"

#include <glib.h>

#include <array>
#include <cctype>
#include <memory>

namespace korvane_lib {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 encodings of the Unicode White_Space code points.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

size_t leading_space(std::string_view text) {
  for (std::string_view ws : kWhiteSpace)
    if (text.substr(0, ws.size()) == ws) return ws.size();
  return 0;
}

size_t trailing_space(std::string_view text) {
  for (std::string_view ws : kWhiteSpace)
    if (text.size() >= ws.size() && text.substr(text.size() - ws.size()) == ws) return ws.size();
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return decode_lossy(bytes);
}

// The schemes whose host is a domain that the URL rules fold to lower case.
bool folds_host(const char* scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  for (std::string_view s : kSpecial)
    if (scheme != nullptr && s == scheme) return true;
  return false;
}

// Relaxed: like the URL rules of browsers, a stray "%" or blank does not make a URL invalid.
constexpr GUriFlags kUrlFlags =
    static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_PARSE_RELAXED);

struct UriDeleter {
  void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};
using UriHandle = std::unique_ptr<GUri, UriDeleter>;

platform::Result<UriHandle> parse_uri(std::string_view text) {
  g_autoptr(GError) error = nullptr;
  // GUri reads C strings: a NUL byte would end the text early. The URL rules percent-encode it
  // where it may stand (user information, path, query, fragment) and refuse it in a host.
  std::string copy;
  copy.reserve(text.size());
  for (char c : text) {
    if (c == '\0') copy += "%00";
    else copy += c;
  }
  GUri* uri = g_uri_parse(copy.c_str(), kUrlFlags, &error);
  if (uri == nullptr) return platform::Error{std::string("invalid url: ") + (error != nullptr ? error->message : "")};
  UriHandle handle(uri);
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const char* path = g_uri_get_path(uri);
  // What relaxed parsing lets through but no browser would load (and GUri cannot serialise).
  if (folds_host(scheme) && std::string_view(scheme) != "file" && (host == nullptr || *host == '\0'))
    return platform::Error{"invalid url: empty host"};
  if (host != nullptr && *path != '\0' && *path != '/') return platform::Error{"invalid url: path does not start with /"};
  if (host != nullptr && copy.size() != text.size() && std::string_view(host).find("%00") != std::string_view::npos)
    return platform::Error{"invalid url: NUL byte in the host"};
  return handle;
}

// Serialises `uri` with or without its query and fragment, the host folded where the scheme
// asks for it (GUri keeps the host's letter case).
std::string serialise(GUri* uri, bool with_query) {
  const char* host = g_uri_get_host(uri);
  std::string folded = host != nullptr ? host : "";
  if (folds_host(g_uri_get_scheme(uri)))
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  UriHandle built(g_uri_build(kUrlFlags, g_uri_get_scheme(uri), g_uri_get_userinfo(uri),
                              host != nullptr ? folded.c_str() : nullptr, g_uri_get_port(uri), g_uri_get_path(uri),
                              with_query ? g_uri_get_query(uri) : nullptr,
                              with_query ? g_uri_get_fragment(uri) : nullptr));
  g_autofree char* text = g_uri_to_string(built.get());
  return text != nullptr ? text : "";
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&bytes](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the valid range of the second byte
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) length = 3;
    else if (b == 0xED) length = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, hi = 0x8F;
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal subpart: the lead byte and as many fitting continuation bytes as follow.
    size_t j = i + 1;
    while (j < n && j < i + length) {
      unsigned char c = at(j);
      bool fits = j == i + 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++j;
    }
    if (j == i + length) out.append(bytes.substr(i, length));
    else out += kReplacement;
    i = j;
  }
  return out;
}

std::string trim_line_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  return std::string(text.substr(0, end));
}

std::string_view trim_white_space(std::string_view text) {
  for (size_t k; (k = leading_space(text)) > 0;) text.remove_prefix(k);
  for (size_t k; (k = trailing_space(text)) > 0;) text.remove_suffix(k);
  return text;
}

OutputLine classify_output_line(std::string_view text) {
  if (text.size() >= READY_PREFIX.size() && text.substr(0, READY_PREFIX.size()) == READY_PREFIX)
    return {OutputLine::Kind::Ready, std::string(trim_white_space(text.substr(READY_PREFIX.size())))};
  if (text.size() >= PICK_PREFIX.size() && text.substr(0, PICK_PREFIX.size()) == PICK_PREFIX)
    return {OutputLine::Kind::Pick, std::string(trim_white_space(text.substr(PICK_PREFIX.size())))};
  if (text.empty()) return {OutputLine::Kind::Empty, {}};
  return {OutputLine::Kind::Relay, std::string(text)};
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

ReadyAnnouncement read_announcement(std::string announced) {
  ReadyAnnouncement result;
  platform::Result<UriHandle> uri = parse_uri(announced);
  if (uri.ok()) {
    result.is_url = true;
    result.base_url = serialise(uri.value().get(), false);
    if (const char* query = g_uri_get_query(uri.value().get())) result.token = form_value(query, TOKEN_PARAMETER);
  } else {
    result.base_url = announced;
  }
  result.announced = std::move(announced);
  return result;
}

platform::Result<std::string> parse_absolute_url(std::string_view text) {
  platform::Result<UriHandle> uri = parse_uri(text);
  if (!uri.ok()) return uri.error();
  return serialise(uri.value().get(), true);
}

platform::Result<UrlOrigin> parse_url_origin(std::string_view text) {
  platform::Result<UriHandle> uri = parse_uri(text);
  if (!uri.ok()) return uri.error();
  UrlOrigin origin;
  origin.scheme = g_uri_get_scheme(uri.value().get());
  if (const char* host = g_uri_get_host(uri.value().get()); host != nullptr && *host != '\0') origin.host = host;
  return origin;
}

std::string mask_token(std::string_view text) {
  // A name is what precedes an "=" back to the nearest delimiter; it is decoded exactly as
  // form_value decodes names, so every spelling the parser takes for the token ("korvane%5Ftoken")
  // is masked too. "=" counts as a delimiter here, which masks more than the parser would read,
  // never less.
  static constexpr std::string_view kNameEnd = "?&;#= \t\r\n\"'<>";
  static constexpr std::string_view kValueEnd = "&# \t\r\n";
  std::string out;
  size_t from = 0;
  for (size_t eq = text.find('=', from); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq < from) continue;
    size_t name = text.find_last_of(kNameEnd, eq == 0 ? 0 : eq - 1);
    name = (name == std::string_view::npos || name >= eq) ? 0 : name + 1;
    if (name < from) name = from;
    if (form_decode(text.substr(name, eq - name)) != TOKEN_PARAMETER) continue;
    size_t value = eq + 1;
    size_t end = text.find_first_of(kValueEnd, value);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(from, value - from));
    if (end > value) out += "***";
    from = end;
    if (end == text.size()) break;
  }
  out.append(text.substr(from));
  return out;
}

std::string ready_log_line(const ReadyAnnouncement& announcement) {
  // A parsed URL's base has no query; an unparsed text is logged as written, so mask it. Either
  // may carry a password in its user information.
  std::string shown = mask_password(announcement.is_url ? announcement.base_url : mask_token(announcement.base_url));
  return "[korvane] sunucu hazır: " + shown + " (oturum token'ı: " + (announcement.token ? "var" : "yok") + ")";
}

}  // namespace korvane_lib
