// Keeping the password of a URL's user information out of anything logged or shown, and where a
// URL ends in running text. Below the shell's logic so that the HTTP client's own error texts use
// the same masking. Pure functions; any thread.
#pragma once

#include <cstddef>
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

}  // namespace platform
