#include "base/ready_line.h"

#include <algorithm>
#include <array>

#include "base/url_secrets.h"
#include "platform/url.h"
#include "platform/url_password.h"

namespace korvane_lib {
namespace {

// The UTF-8 encodings of the Unicode White_Space code points.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

size_t leading_space(std::string_view text) {
  for (std::string_view ws : kWhiteSpace)
    if (text.substr(0, ws.size()) == ws) return ws.size();
  return 0;
}

size_t trailing_space(std::string_view text) {
  for (std::string_view ws : kWhiteSpace)
    if (text.size() >= ws.size() && text.substr(text.size() - ws.size()) == ws) return ws.size();
  return 0;
}

std::string form_decode(std::string_view text) {
  return platform::decode_lossy(platform::percent_decode(text, /*plus_is_blank=*/true));
}

}  // namespace

std::string trim_line_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  return std::string(text.substr(0, end));
}

std::string_view trim_white_space(std::string_view text) {
  for (size_t k; (k = leading_space(text)) > 0;) text.remove_prefix(k);
  for (size_t k; (k = trailing_space(text)) > 0;) text.remove_suffix(k);
  return text;
}

OutputLine classify_output_line(std::string_view text) {
  if (text.size() >= READY_PREFIX.size() && text.substr(0, READY_PREFIX.size()) == READY_PREFIX)
    return {OutputLine::Kind::Ready, std::string(trim_white_space(text.substr(READY_PREFIX.size())))};
  if (text.size() >= PICK_PREFIX.size() && text.substr(0, PICK_PREFIX.size()) == PICK_PREFIX)
    return {OutputLine::Kind::Pick, std::string(trim_white_space(text.substr(PICK_PREFIX.size())))};
  if (text.empty()) return {OutputLine::Kind::Empty, {}};
  return {OutputLine::Kind::Relay, std::string(text)};
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

ReadyAnnouncement read_announcement(std::string announced) {
  ReadyAnnouncement result;
  platform::Result<platform::Url> url = platform::Url::parse(announced);
  if (url.ok()) {
    result.is_url = true;
    result.base_url = url.value().without_query();
    if (const auto& query = url.value().query()) result.token = form_value(*query, TOKEN_PARAMETER);
  } else {
    result.base_url = announced;
  }
  result.announced = std::move(announced);
  return result;
}

platform::Result<std::string> parse_absolute_url(std::string_view text) {
  platform::Result<platform::Url> url = platform::Url::parse(text);
  if (!url.ok()) return url.error();
  return url.value().to_string();
}

platform::Result<UrlOrigin> parse_url_origin(std::string_view text) {
  platform::Result<platform::Url> url = platform::Url::parse(text);
  if (!url.ok()) return url.error();
  UrlOrigin origin;
  origin.scheme = url.value().scheme();
  if (const auto& host = url.value().host(); host && !host->empty()) origin.host = *host;
  return origin;
}

std::string mask_token(std::string_view text) {
  // A name is what precedes an "=" back to the nearest delimiter; it is decoded exactly as
  // form_value decodes names, so every spelling the parser takes for the token ("korvane%5Ftoken")
  // is masked too. "=" counts as a delimiter here, which masks more than the parser would read,
  // never less. Other control characters end a name too.
  static constexpr std::string_view kNameEnd = "?&;#= \"'<>";
  // Tabs and line breaks: dropped by every reader. Vertical tabs and form feeds: dropped by the
  // URL reader, a word's end for a reader of free text; a name is masked when either reading
  // makes it the token's.
  auto dropped = [](char c, bool lenient) {
    return c == '\t' || c == '\r' || c == '\n' || (lenient && (c == '\v' || c == '\f'));
  };
  auto ends_name = [&dropped](char c, bool lenient) {
    const auto b = static_cast<unsigned char>(c);
    return kNameEnd.find(c) != std::string_view::npos || b == 0x7F || (b < 0x20 && !dropped(c, lenient));
  };
  auto names_token = [&](size_t eq, size_t from, bool lenient) {
    size_t name = eq;
    while (name > 0 && !ends_name(text[name - 1], lenient)) --name;
    if (name < from) name = from;
    // Where a URL ends in running text a name begins: "{korvane_token=", a no-break space before it.
    for (size_t i = name; i < eq;) {
      if (dropped(text[i], lenient)) {
        ++i;
      } else if (const size_t n = platform::url_end_at(text, i); n > 0) {
        i += n;
        name = std::min(i, eq);
      } else {
        ++i;
      }
    }
    std::string spelled;
    for (char c : text.substr(name, eq - name))
      if (!dropped(c, lenient)) spelled += c;
    return form_decode(spelled) == TOKEN_PARAMETER;
  };
  std::string out;
  size_t from = 0;
  for (size_t eq = text.find('=', from); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq < from) continue;
    if (!names_token(eq, from, false) && !names_token(eq, from, true)) continue;
    const size_t value = eq + 1;
    const size_t end = token_value_end(text, value);
    out.append(text.substr(from, value - from));
    if (end > value) out += "***";
    from = end;
    if (end == text.size()) break;
  }
  out.append(text.substr(from));
  return out;
}

size_t token_value_end(std::string_view text, size_t value) {
  // The value ends where the pair ends ("&", "#") or where a URL ends in running text; the
  // punctuation that closes a sentence or a bracket around the URL is the text's, not the value's
  // (as for any reader that finds URLs in prose). "*" is no such mark: "***" stays the value, so
  // masking a masked text changes nothing.
  static constexpr std::string_view kClosing = ".,:;!?)]'";
  size_t end = value;
  while (end < text.size() && text[end] != '&' && text[end] != '#' && platform::url_end_at(text, end) == 0) ++end;
  while (end > value && kClosing.find(text[end - 1]) != std::string_view::npos) --end;
  return end;
}

std::string ready_log_line(const ReadyAnnouncement& announcement) {
  // A parsed URL's base has no query, but its path may still read like one ("x:a&korvane_token=t")
  // to whoever reads the log; an unparsed text is logged as written. Either may carry a password
  // in its user information. log_line masks the whole line again where it leaves the shell; the
  // base is masked here as well because this builder is the one reader of the announced text,
  // and its line is checked on its own (by its tests and the fuzzer) to hold no secret.
  std::string shown = mask_secrets(announcement.base_url);
  return "[korvane] sunucu hazır: " + shown + " (oturum token'ı: " + (announcement.token ? "var" : "yok") + ")";
}

}  // namespace korvane_lib
