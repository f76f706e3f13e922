// The text side of the server's output: decoding, trimming, classifying a standard-output line,
// reading the ready line's URL and token, and keeping the token out of anything logged.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "platform/result.h"

namespace korvane_lib {


// The standard-output line prefixes, blank included.
inline constexpr std::string_view READY_PREFIX = "KORVANE_READY ";
inline constexpr std::string_view PICK_PREFIX = "KORVANE_PICK_FILE ";
// The query parameter that carries the session token.
inline constexpr std::string_view TOKEN_PARAMETER = "korvane_token";

// Removes every trailing carriage return and line feed, in any mix and number; nothing else.
[[nodiscard]] std::string trim_line_end(std::string_view text);

// Removes leading and trailing Unicode White_Space from valid UTF-8 `text`.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// What one standard-output line (decoded, line end trimmed) asks for.
// Ready: `text` is the announced text (after the prefix, white space trimmed).
// Pick: `text` is the request id (after the prefix, white space trimmed).
// Relay: `text` is the line, to be logged. Empty: nothing to do.
struct OutputLine {
  enum class Kind { Ready, Pick, Relay, Empty };
  Kind kind = Kind::Empty;
  std::string text;
};
[[nodiscard]] OutputLine classify_output_line(std::string_view text);

// The ready line's announcement, read.
// is_url: `announced` parsed as an absolute URL. Then base_url is that URL serialised without
// query and fragment, and token the decoded value of the first `korvane_token` pair of the
// query (empty when the pair has no "="). Otherwise base_url is `announced` and no token.
struct ReadyAnnouncement {
  std::string announced;
  std::string base_url;
  std::optional<std::string> token;
  bool is_url = false;
};
[[nodiscard]] ReadyAnnouncement read_announcement(std::string announced);

// `text` parsed as an absolute URL and serialised (scheme and host of http(s) in lower case,
// a default port dropped, an empty http(s) path as "/"). Fails with "invalid url: <cause>".
[[nodiscard]] platform::Result<std::string> parse_absolute_url(std::string_view text);

// The scheme and the host (none when the URL has no host) of the absolute URL `text`, parsed as
// parse_absolute_url does; fails with its error.
struct UrlOrigin {
  std::string scheme;
  std::optional<std::string> host;
};
[[nodiscard]] platform::Result<UrlOrigin> parse_url_origin(std::string_view text);

// The first value of `name` among the application/x-www-form-urlencoded pairs of `query`:
// pieces split at "&", empty pieces skipped, each split at its first "=", "+" read as a blank,
// percent escapes decoded (a malformed escape stays as written), invalid UTF-8 replaced.
[[nodiscard]] std::optional<std::string> form_value(std::string_view query, std::string_view name);

// `text` with the value of every pair whose name decodes to "korvane_token" (as form_value
// decodes names: "korvane%5Ftoken" too) replaced by "***", for texts that are logged or shown
// verbatim but may hold an announced URL that could not be parsed. A value ends as
// token_value_end says; what follows it stays.
[[nodiscard]] std::string mask_token(std::string_view text);

// Where the token's value that begins at `value` ends in `text`: at "&" or "#", or where a URL
// ends in running text (platform::url_end_at), less the closing punctuation (". , : ; ! ? ) ] '")
// right before that end.
[[nodiscard]] size_t token_value_end(std::string_view text, size_t value);

// "[korvane] sunucu hazır: <base_url> (oturum token'ı: var|yok)", the token never in it.
[[nodiscard]] std::string ready_log_line(const ReadyAnnouncement& announcement);

}  // namespace korvane_lib
