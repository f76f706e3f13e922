#include "platform/utf8.h"

namespace platform {

std::string decode_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&bytes](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the valid range of the second byte
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) length = 3;
    else if (b == 0xED) length = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, hi = 0x8F;
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal subpart: the lead byte and as many fitting continuation bytes as follow.
    size_t j = i + 1;
    while (j < n && j < i + length) {
      unsigned char c = at(j);
      bool fits = j == i + 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++j;
    }
    if (j == i + length) out.append(bytes.substr(i, length));
    else out += kReplacement;
    i = j;
  }
  return out;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit, Utf8Unit unit) {
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (unit == Utf8Unit::Bytes) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    while (end > 0 && continuation(end)) --end;
    return end;
  }
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(i)) continue;
    if (scalars == limit) return i;
    ++scalars;
  }
  return text.size();
}

}  // namespace platform
