#include "platform/url_secrets.h"

namespace platform {
namespace {

// Only what ends an authority for the shell's own URL parser too: it reads on over blanks and
// control characters (encoding or dropping them), so a password after one is still a password.
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

// Dropped by the URL parser wherever they stand: "http:/<tab>/u:p@h" reads as "http://u:p@h".
// Vertical tabs and form feeds too, whenever the text also holds a blank, tab or line break.
bool dropped(char c) { return c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Where the authority after the first "://" at or after `from` begins (tabs and line breaks
// between its three characters allowed), or npos.
size_t next_authority(std::string_view text, size_t from) {
  for (size_t colon = text.find(':', from); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    size_t at = colon + 1;
    int slashes = 0;
    for (; at < text.size() && slashes < 2; ++at) {
      if (text[at] == '/') ++slashes;
      else if (!dropped(text[at])) break;
    }
    if (slashes == 2) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string mask_password(std::string_view text) {
  std::string out;
  size_t from = 0;
  // The next separator is looked for from the start of the previous authority on: an authority
  // that ends at "/" may have taken the ":" of the next "://" ("a://b:http://u:p@h",
  // "a://b:<tab>//u:p@h").
  for (size_t start, search = 0; (start = next_authority(text, search)) != std::string_view::npos;) {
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
    search = start;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace platform
