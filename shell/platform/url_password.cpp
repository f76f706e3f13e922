#include "platform/url_password.h"

#include <algorithm>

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

namespace {

// Where the authority that begins at `start` ends: "/", "?", "#" or the end of a URL in running text.
size_t authority_end(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && !ends_authority(text[end]) && url_end_at(text, end) == 0) ++end;
  return end;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string mask_password(std::string_view text) {
  std::string out;
  size_t from = 0;
  // The next separator is looked for from the start of the previous authority on: an authority
  // that ends at "/" may have taken the ":" of the next "://" ("a://b:http://u:p@h",
  // "a://b:<tab>//u:p@h").
  for (size_t start, search = 0; (start = next_authority(text, search)) != std::string_view::npos;) {
    const size_t end = authority_end(text, start);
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


std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (plus_is_blank && text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::string mask_password_cut(std::string_view text) {
  std::string masked = mask_password(text);
  size_t last = std::string_view::npos;
  for (size_t start = next_authority(masked, 0); start != std::string_view::npos; start = next_authority(masked, start))
    last = start;
  if (last == std::string_view::npos || authority_end(masked, last) != masked.size()) return masked;
  const std::string_view authority = std::string_view(masked).substr(last);
  const size_t colon = authority.find(':');
  if (authority.find('@') != std::string_view::npos || colon == std::string_view::npos || colon + 1 == authority.size())
    return masked;
  masked.resize(last + colon + 1);
  return masked + "***";
}

ProxyCredentials split_proxy_credentials(std::string_view proxy) {
  ProxyCredentials parts;
  const size_t separator = proxy.find("://");
  const size_t start = separator == std::string_view::npos ? 0 : separator + 3;
  const size_t end = std::min(proxy.find_first_of("/?#", start), proxy.size());
  const size_t at = proxy.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) {
    parts.address = parts.shown = std::string(proxy);
    return parts;
  }
  const std::string_view info = proxy.substr(start, at);
  const std::string_view rest = proxy.substr(start + at + 1);
  parts.address = std::string(proxy.substr(0, start)).append(rest);
  const size_t colon = info.find(':');
  parts.user = percent_decode(info.substr(0, colon));
  parts.shown = std::string(proxy.substr(0, start)).append(info.substr(0, colon));
  if (colon != std::string_view::npos) {
    parts.password = percent_decode(info.substr(colon + 1));
    parts.shown += colon + 1 == info.size() ? ":" : ":***";
  }
  parts.shown.append("@").append(rest);
  return parts;
}

}  // namespace platform
