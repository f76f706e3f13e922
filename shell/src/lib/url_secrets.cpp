/*
 * Masks URL passwords inside free text. Each "://" opens an authority that runs to the first
 * ending character. When that authority has a colon before its last '@', the text between them
 * becomes "***".
 */
#include "lib/url_secrets.h"

namespace korvane_lib {
namespace {

bool ends_authority(char c) {
  // Bytes 0x80 and above stay inside the authority; spaces and control characters end it.
  return c == '/' || c == '?' || c == '#' || c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
}

}  // namespace

std::string mask_password(std::string_view text) {
  static constexpr std::string_view kSeparator = "://";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(kSeparator, from)) != std::string_view::npos;) {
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
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace korvane_lib
