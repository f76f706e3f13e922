// Keeping secrets of URLs out of anything logged or shown: the session token of the local
// server's query and the password of a URL's user information. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/url_secrets.h"

namespace korvane_lib {

using platform::mask_password;

// The one masking of every text that leaves the shell (log, standard error, dialogs): the
// session token's value (mask_token), then the password of every URL (mask_password).
[[nodiscard]] std::string mask_secrets(std::string_view text);

}  // namespace korvane_lib
