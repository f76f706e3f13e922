/*
 * Masks the session token first, then every URL password, by composing mask_token with the
 * platform's password masking.
 */
#include "base/url_secrets.h"

#include "base/ready_line.h"
#include "platform/url_password.h"

namespace korvane_lib {

std::string mask_secrets(std::string_view text) { return platform::mask_password(mask_token(text)); }

std::string mask_secrets_cut(std::string_view text) { return platform::mask_password_cut(mask_token(text)); }

}  // namespace korvane_lib
