#include "platform/url_password.h"

namespace platform {
namespace {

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

std::size_t url_end_at(std::string_view text, std::size_t at) {
  static constexpr std::string_view kUnescaped = "\"<>\\^`{|}";
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned b0 = byte(at), b1 = byte(at + 1), b2 = byte(at + 2);
  if (at >= text.size()) return 0;
  if (b0 <= 0x20 || b0 == 0x7F || kUnescaped.find(static_cast<char>(b0)) != std::string_view::npos) return 1;
  // U+0080..U+009F (controls, NEL among them) and U+00A0.
  if (b0 == 0xC2 && ((b1 >= 0x80 && b1 <= 0x9F) || b1 == 0xA0)) return 2;
  if (at + 2 >= text.size()) return 0;
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  if ((b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) || (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
      (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80))
    return 3;
  return 0;
}

std::string mask_password(std::string_view text) {
  std::string out;
  size_t from = 0;
  // The next separator is looked for from the start of the previous authority on: an authority
  // that ends at "/" may have taken the ":" of the next "://" ("a://b:http://u:p@h",
  // "a://b:<tab>//u:p@h").
  for (size_t start, search = 0; (start = next_authority(text, search)) != std::string_view::npos;) {
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end]) && url_end_at(text, end) == 0) ++end;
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
