// The URL parser: absolute URLs read as browsers read them (a stray "%" or blank does not make a
// URL invalid), serialised with the host of the special schemes in lower case. Defined by the
// system layer (linux/: GLib's URI parser). Plain value type; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

class Url {
 public:
  // `text` as an absolute URL. Fails with "invalid url: <cause>". Refused besides what GUri
  // refuses: an empty host for http(s), ws(s) and ftp; a blank, control character or NUL in the
  // host; a zone id in an IPv6 host; "#%/<>?@[\]^|" in a host, and ":" outside an IPv6 one
  // (escaped too: GUri decodes the host); a path that would read as an authority, or in which
  // removing dot segments leaves a "://"; a URL that, written back, reads as another one.
  [[nodiscard]] static Result<Url> parse(std::string_view text);

  // In lower case.
  const std::string& scheme() const { return scheme_; }
  // As written (percent escapes and letter case kept); none when the URL has no host part.
  const std::optional<std::string>& host() const { return host_; }
  // Still encoded, without its "?"; none when the URL has no query.
  const std::optional<std::string>& query() const { return query_; }

  // The URL serialised: a default port dropped, an empty http(s) path as "/", the host of
  // http, https, ws, wss, ftp and file in lower case.
  [[nodiscard]] std::string to_string() const;
  // The same without the query and the fragment.
  [[nodiscard]] std::string without_query() const;

 private:
  // parse without the check that the URL reads back as itself.
  static Result<Url> read(std::string_view text);
  // `other`, read from what this URL writes, is the same URL (with or without query and fragment).
  bool reads_as(const Url& other, bool with_query) const;

  std::string scheme_;
  std::optional<std::string> userinfo_;
  std::optional<std::string> host_;
  int port_ = -1;  // none
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace platform
