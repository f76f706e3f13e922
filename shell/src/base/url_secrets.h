// Keeping secrets of URLs out of anything logged or shown: the session token of the local
// server's query and the password of a URL's user information. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane_lib {

// The one masking of every text that leaves the shell (log, standard error, dialogs): the
// session token's value (mask_token), then the password of every URL (platform::mask_password).
// A masked value ends where a URL ends in running text, so the words and lines after it stay.
// Masking a masked text changes nothing, so a text built from masked parts may be masked whole.
[[nodiscard]] std::string mask_secrets(std::string_view text);

}  // namespace korvane_lib
