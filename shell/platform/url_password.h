// Keeping the password of a URL's user information out of anything logged or shown, and where a
// URL ends in running text. Below the shell's logic so that the HTTP client's own error texts use
// the same masking. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The length of the sequence at `at` that ends a URL in running text, 0 when the URL may go on:
// white space (Unicode White_Space, line ends included), any other control character (C0, DEL,
// and C1 as UTF-8), and the characters a URL never holds unescaped (" < > \ ^ ` { | }).
[[nodiscard]] std::size_t url_end_at(std::string_view text, std::size_t at);

// `text` with the password of every URL's user information in it replaced by "***": in each
// "scheme://user:password@host…" the bytes between the first ":" of the user information and
// its last "@". The authority ends at "/", "?", "#" or where url_end_at ends a URL, so the words
// and lines after a URL stay as they are; only the separator "://" may hold tabs and line breaks
// between its characters (the URL parser drops them there). A user name alone is kept. For texts
// logged or shown verbatim, serialised URLs and free text alike.
[[nodiscard]] std::string mask_password(std::string_view text);

// As mask_password, for a text whose end was cut off (a line cut at its limit, libcurl's full
// error buffer): a URL's authority that runs to the end of `text` holding a ":" but no "@" may be
// user information whose "@" the cut took, so everything after its first ":" is masked as well
// ("http://user:Qz8" gives "http://user:***"). A host and port cut there are masked alike: the
// cut leaves no way to tell them apart.
[[nodiscard]] std::string mask_password_cut(std::string_view text);

// `text` with its "%XX" escapes decoded (any other "%" kept), and "+" read as a blank when
// `plus_is_blank` (a form's encoding). The bytes as they come out, valid UTF-8 or not.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_blank = false);

// A proxy setting (with or without a scheme, well formed or not) taken apart, so that its
// credentials reach libcurl apart from its address and no text of libcurl quoting the address can
// hold them. The user information is what precedes the last "@" of the authority (after "://"
// when the setting has one, up to the first "/", "?" or "#"); its first ":" begins the password.
struct ProxyCredentials {
  std::string address;  // the setting without its user information and its "@"
  std::string shown;    // the setting as texts may show it: its password "***"
  std::optional<std::string> user;      // percent-decoded, as libcurl decodes them in a URL
  std::optional<std::string> password;
};
[[nodiscard]] ProxyCredentials split_proxy_credentials(std::string_view proxy);

}  // namespace platform
