// The Linux layer's URL parser: GLib's GUri, relaxed, with the checks a browser adds.

#include <glib.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "platform/url.h"

namespace platform {
namespace {

// The schemes whose host is a domain that the URL rules fold to lower case.
bool folds_host(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  for (std::string_view s : kSpecial)
    if (s == scheme) return true;
  return false;
}

// Relaxed: like the URL rules of browsers, a stray "%" or blank does not make a URL invalid.
constexpr GUriFlags kUrlFlags =
    static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_PARSE_RELAXED);

struct UriDeleter {
  void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};
using UriHandle = std::unique_ptr<GUri, UriDeleter>;

std::optional<std::string> part(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

const char* c_str(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace

Result<Url> Url::read(std::string_view text) {
  g_autoptr(GError) error = nullptr;
  // GUri reads C strings: a NUL byte would end the text early. The URL rules percent-encode it
  // where it may stand (user information, path, query, fragment) and refuse it in a host.
  std::string copy;
  copy.reserve(text.size());
  for (char c : text) {
    if (c == '\0') copy += "%00";
    else copy += c;
  }
  UriHandle uri(g_uri_parse(copy.c_str(), kUrlFlags, &error));
  if (!uri) return Error{std::string("invalid url: ") + (error != nullptr ? error->message : "")};
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  const char* path = g_uri_get_path(uri.get());
  // What relaxed parsing lets through but no browser would load (and GUri cannot serialise).
  if (folds_host(scheme) && std::string_view(scheme) != "file" && (host == nullptr || *host == '\0'))
    return Error{"invalid url: empty host"};
  if (host != nullptr && *path != '\0' && *path != '/') return Error{"invalid url: path does not start with /"};
  // Dot segments removed ("k:a/..//x") can leave a path that would read as an authority.
  if (host == nullptr && path[0] == '/' && path[1] == '/') return Error{"invalid url: path starts with //"};
  if (host != nullptr && copy.size() != text.size() && std::string_view(host).find("%00") != std::string_view::npos)
    return Error{"invalid url: NUL byte in the host"};
  // Removing dot segments can bring a "://" in the path next to a later "user:password@" that
  // the text as written keeps apart, so that the parsed URL shows a password no masking of the
  // text saw ("k:T://a/../u:pw@h").
  if (std::strstr(path, "://") != nullptr) {
    g_autofree char* written = nullptr;
    if (!g_uri_split(copy.c_str(), kUrlFlags, nullptr, nullptr, nullptr, nullptr, &written, nullptr, nullptr, nullptr) ||
        std::strcmp(written, path) != 0)
      return Error{"invalid url: dot segments removed next to a \"://\" in the path"};
  }
  // Relaxed parsing encodes blanks and other control characters elsewhere but leaves them in a
  // host, where the URL rules forbid them.
  for (const char* c = host; c != nullptr && *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7F) return Error{"invalid url: blank or control character in the host"};
  if (host != nullptr) {
    // A zone id: browsers take none, and GUri writes it back without its escape (or, decoded
    // to a NUL, cuts the host short).
    if (std::strchr(host, ':') != nullptr && std::strchr(host, '%') != nullptr)
      return Error{"invalid url: zone id in an IPv6 host"};
    // GUri decodes the whole host ("%2F", "%23", "%3A", "%40" become "/", "#", ":", "@") and
    // writes it back decoded. Browsers refuse these in a host, or read them as its end.
    const bool ip_literal = std::strchr(host, ':') != nullptr && g_hostname_is_ip_address(host);
    for (const char* c = host; *c != '\0'; ++c)
      if (*c == ':' ? !ip_literal : std::strchr("#%/<>?@[\\]^|", *c) != nullptr)
        return Error{std::string("invalid url: \"") + *c + "\" in the host"};
  }
  Url url;
  url.scheme_ = scheme;
  url.userinfo_ = part(g_uri_get_userinfo(uri.get()));
  url.host_ = part(host);
  url.port_ = g_uri_get_port(uri.get());
  url.path_ = path;
  url.query_ = part(g_uri_get_query(uri.get()));
  url.fragment_ = part(g_uri_get_fragment(uri.get()));
  return url;
}

namespace {

// GUri keeps the host's letter case: it is folded here where the scheme asks for it.
std::string serialise(const std::string& scheme, const std::optional<std::string>& userinfo,
                      const std::optional<std::string>& host, int port, const std::string& path,
                      const std::optional<std::string>& query, const std::optional<std::string>& fragment) {
  std::optional<std::string> folded = host;
  if (folded && folds_host(scheme))
    for (char& c : *folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  UriHandle built(g_uri_build(kUrlFlags, scheme.c_str(), c_str(userinfo), c_str(folded), port, path.c_str(),
                              c_str(query), c_str(fragment)));
  g_autofree char* text = g_uri_to_string(built.get());
  return text != nullptr ? text : "";
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  Result<Url> url = read(text);
  if (!url.ok()) return url;
  // GUri's normalising can make what it writes read differently: a stray "%" before an escape
  // it decodes ("%%66" is written "%f", and "%f6…" then reads as an escape). Such a URL has no
  // safe spelling for the window, the requests built on it or a log: refused, never rewritten.
  const Url& first = url.value();
  for (bool whole : {true, false}) {
    Result<Url> again = read(whole ? first.to_string() : first.without_query());
    if (!again.ok() || !first.reads_as(again.value(), whole))
      return Error{"invalid url: written back, it reads as another URL"};
  }
  return url;
}

bool Url::reads_as(const Url& other, bool with_query) const {
  auto host_of = [](const Url& url) {
    std::optional<std::string> host = url.host_;
    if (host && folds_host(url.scheme_))
      for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
  };
  const bool rest = with_query ? query_ == other.query_ && fragment_ == other.fragment_
                               : !other.query_ && !other.fragment_;
  return scheme_ == other.scheme_ && userinfo_ == other.userinfo_ && host_of(*this) == host_of(other) &&
         port_ == other.port_ && path_ == other.path_ && rest;
}

std::string Url::to_string() const { return serialise(scheme_, userinfo_, host_, port_, path_, query_, fragment_); }

std::string Url::without_query() const {
  return serialise(scheme_, userinfo_, host_, port_, path_, std::nullopt, std::nullopt);
}

}  // namespace platform
