// Keeping secrets of URLs out of anything logged or shown: the session token of the local
// server's query and the password of a URL's user information. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane_lib {

// The one masking of every text that leaves the shell (log, standard error, dialogs; the journal
// of the headless shell records the dialogs' texts as shown): the
// session token's value (mask_token), then the password of every URL (platform::mask_password).
// A masked value ends where a URL ends in running text, so the words and lines after it stay.
// Masking a masked text changes nothing, so a text built from masked parts may be masked whole.
[[nodiscard]] std::string mask_secrets(std::string_view text);

// As mask_secrets, for a text whose end was cut off (a server line past its limit): the kept
// start of a secret the cut went through is masked too (platform::mask_password_cut; a token's
// value runs to the end of the text and is masked as it is). Masking must come before anything
// is appended to such a text: after a mark, the cut no longer ends the text, and
// "http://user:Qz8 [… 26 bayt kesildi]" reads as a host and a port.
[[nodiscard]] std::string mask_secrets_cut(std::string_view text);

}  // namespace korvane_lib
