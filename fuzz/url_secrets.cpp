// Masking against the decoder: whatever the text, once masked as the shell masks what it logs
// or shows (mask_secrets), no spelling the shell's own readers accept yields a token or a
// password other than the mask, where a reader of running text ends it.
//
// A text cut at its end (mask_secrets_cut) is held to the same.
//
// The readers: the ready line's (the whole text as a URL, its query's first `korvane_token`
// pair), the form decoder on any query that starts after a "?" or at the start of a word and
// ends at "#", and the URL parser's user information. A value read ends where a URL ends in
// running text (token_value_end): the words after it are the message's, not the secret's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ready_line.h"
#include "base/url_secrets.h"
#include "check.h"
#include "platform/url_password.h"

namespace {

constexpr std::string_view kMask = "***";

// Where a reader of free text may see a name begin: after a blank or a control character that
// the URL parser does not drop.
bool ends_word(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b <= 0x20 && c != '\t' && c != '\r' && c != '\n') || b == 0x7F;
}

// What the URL parser drops wherever it stands (vertical tabs and form feeds when the text
// also holds a blank, tab or line break).
bool dropped(char c) { return c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// `value` as far as a reader of running text takes it.
std::string_view in_running_text(std::string_view value) {
  return value.substr(0, korvane_lib::token_value_end(value, 0));
}

// Whether `text` is one word of running text: no URL in it ends before the text does.
bool one_word(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (platform::url_end_at(text, i) > 0) return false;
  return true;
}

// Every pair of `query` (split at "&") whose name decodes to the token must hold the mask or
// nothing.
void check_query(std::string_view query, std::string_view masked) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (std::optional<std::string> value = korvane_lib::form_value(pair, korvane_lib::TOKEN_PARAMETER))
      FUZZ_CHECK(in_running_text(*value).empty() || in_running_text(*value) == kMask, masked);
  }
}

// The user information's password in a serialised URL ("scheme://user:password@host…").
void check_userinfo(std::string_view url, std::string_view masked) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view password = userinfo.substr(colon + 1);
  FUZZ_CHECK(password.empty() || password == kMask, masked);
}

void check_masked(const std::string& masked) {
  // The readers of a whole URL (the ready line's, the URL parser's user information) on a text
  // that is one word of running text: they read on over blanks and drop tabs and line breaks
  // where a reader of running text ends the URL; the checks below read such texts.
  if (one_word(masked)) {
    korvane_lib::ReadyAnnouncement announcement = korvane_lib::read_announcement(masked);
    if (announcement.token)
      FUZZ_CHECK(in_running_text(*announcement.token).empty() || in_running_text(*announcement.token) == kMask, masked);
    if (platform::Result<std::string> url = korvane_lib::parse_absolute_url(masked); url.ok())
      check_userinfo(url.value(), masked);
  }
  // The form decoder on every query a reader of free text could take out of it.
  for (std::size_t start = 0; start <= masked.size(); ++start) {
    const bool begins = start == 0 || masked[start - 1] == '?' || ends_word(masked[start - 1]);
    if (!begins) continue;
    std::size_t end = start;
    while (end < masked.size() && masked[end] != '#') ++end;
    check_query(std::string_view(masked).substr(start, end - start), masked);
  }
  // Free text: after each "://" an authority up to "/", "?", "#" or where the URL ends in
  // running text. The URL parser drops tabs and line breaks between the separator's characters.
  for (std::size_t colon = masked.find(':'); colon != std::string::npos; colon = masked.find(':', colon + 1)) {
    std::size_t at = colon + 1;
    int slashes = 0;
    for (; at < masked.size() && slashes < 2 && (masked[at] == '/' || dropped(masked[at])); ++at)
      if (masked[at] == '/') ++slashes;
    if (slashes < 2) continue;
    std::size_t end = at;
    while (end < masked.size() && std::string_view("/?#").find(masked[end]) == std::string_view::npos &&
           platform::url_end_at(masked, end) == 0)
      ++end;
    check_userinfo("://" + masked.substr(at, end - at), masked);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // What the output loop relays and the navigation error shows.
  const std::string masked = korvane_lib::mask_secrets(text);
  check_masked(masked);
  // Masking is stable: masking a masked text again changes nothing.
  FUZZ_CHECK(korvane_lib::mask_secrets(masked) == masked, masked);

  // The same text as the kept start of a line cut at its end (mask_secrets_cut): it masks at
  // least as much, and as stably.
  const std::string cut = korvane_lib::mask_secrets_cut(text);
  check_masked(cut);
  FUZZ_CHECK(korvane_lib::mask_secrets_cut(cut) == cut, cut);

  // The ready line's log line: what follows "sunucu hazır: " up to the token note.
  const std::string line = korvane_lib::ready_log_line(korvane_lib::read_announcement(text));
  constexpr std::string_view kHead = "[korvane] sunucu hazır: ";
  FUZZ_CHECK(line.compare(0, kHead.size(), kHead) == 0, line);
  const std::size_t note = line.rfind(" (oturum token'ı: ");
  FUZZ_CHECK(note != std::string::npos && note >= kHead.size(), line);
  check_masked(line.substr(kHead.size(), note - kHead.size()));
  return 0;
}
