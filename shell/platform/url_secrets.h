// Keeping the password of a URL's user information out of anything logged or shown. Below the
// shell's logic so that the HTTP client's own error texts use the same masking.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with the password of every URL's user information in it replaced by "***": in each
// "scheme://user:password@host…" the bytes between the first ":" of the user information and
// its last "@" (the authority ends at "/", "?" or "#", as for the shell's URL parser, which
// reads on over blanks and control characters; it drops tabs and line breaks, so these may
// stand between the three characters of "://" too). A user name alone is kept. For texts logged
// or shown verbatim, parsed URLs and free text alike.
[[nodiscard]] std::string mask_password(std::string_view text);

}  // namespace platform
