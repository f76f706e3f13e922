#include "platform/url_secrets.h"

namespace platform {
namespace {

// Only what ends an authority for the shell's own URL parser too: it reads on over blanks and
// control characters (encoding or dropping them), so a password after one is still a password.
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

}  // namespace

std::string mask_password(std::string_view text) {
  static constexpr std::string_view kSeparator = "://";
  std::string out;
  size_t from = 0;
  // The next separator is looked for from the last byte of the previous authority on: an
  // authority that ends at "/" may have taken the ":" of the next "://" ("a://b:http://u:p@h").
  for (size_t at, search = 0; (at = text.find(kSeparator, search)) != std::string_view::npos;) {
    const size_t start = at + kSeparator.size();
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    const size_t last_at = authority.rfind('@');
    const size_t colon = last_at == std::string_view::npos ? std::string_view::npos : authority.find(':');
    if (colon != std::string_view::npos && colon < last_at) {
      out.append(text.substr(from, start + colon + 1 - from));
      if (last_at > colon + 1) out += "***";
      out.append(authority.substr(last_at));
    } else {
      out.append(text.substr(from, end - from));
    }
    from = end;
    search = end - 1;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace platform
