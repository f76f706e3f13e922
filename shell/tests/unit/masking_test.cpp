// The one masking of logged and shown texts on messages, not bare URLs: a token or a password
// inside running text is hidden, and every word and line after it stays.

#include <gtest/gtest.h>

#include <string>

#include "base/url_secrets.h"
#include "platform/url_password.h"

namespace korvane_lib {
namespace {

TEST(MaskSecrets, HidesTheValueAndKeepsTheRestOfTheMessage) {
  const struct {
    const char* text;
    const char* masked;
  } kCases[] = {
      {"[korvane] sunucu hazır: 127.0.0.1:5/?korvane_token=SECRET (oturum token'ı: yok)",
       "[korvane] sunucu hazır: 127.0.0.1:5/?korvane_token=*** (oturum token'ı: yok)"},
      {"bir\nadres http://127.0.0.1:9/?korvane_token=SECRET reddedildi\nüç",
       "bir\nadres http://127.0.0.1:9/?korvane_token=*** reddedildi\nüç"},
      {"korvane_token=SECRET\nüç\ndört", "korvane_token=***\nüç\ndört"},
      {"korvane_token=SECRET\r\nüç", "korvane_token=***\r\nüç"},
      {"korvane_token=SECRET\tsekme", "korvane_token=***\tsekme"},
      {"korvane_token=SECRET\x1b[31mkırmızı", "korvane_token=***\x1b[31mkırmızı"},
      {"korvane_token=SECRET\xC2\xA0" "bitişik", "korvane_token=***\xC2\xA0" "bitişik"},      // no-break space
      {"korvane_token=SECRET\xE2\x80\xA8satır", "korvane_token=***\xE2\x80\xA8satır"},  // line separator
      {"korvane_token=SECRET\xC2\x85satır", "korvane_token=***\xC2\x85satır"},          // next line (C1)
      // What a URL never holds unescaped ends it.
      {"\"http://h/?korvane_token=SECRET\" yazıldı", "\"http://h/?korvane_token=***\" yazıldı"},
      {"<http://h/?korvane_token=SECRET>, sonra", "<http://h/?korvane_token=***>, sonra"},
      {"{korvane_token=SECRET|x}", "{korvane_token=***|x}"},
      // Closing punctuation belongs to the sentence, not to the value.
      {"Pencere yönlendirilemedi (127.0.0.1:5/?korvane_token=SECRET): invalid url: x",
       "Pencere yönlendirilemedi (127.0.0.1:5/?korvane_token=***): invalid url: x"},
      {"adres: x/?korvane_token=SECRET. Sonraki cümle.", "adres: x/?korvane_token=***. Sonraki cümle."},
      {"x/?korvane_token=SECRET, y/?korvane_token=OTHER; z", "x/?korvane_token=***, y/?korvane_token=***; z"},
      // Punctuation inside the value is the value's.
      {"korvane_token=SEC.RET)x son", "korvane_token=*** son"},
      {"korvane_token=SECRET&a=b c", "korvane_token=***&a=b c"},
      // Passwords: the authority ends where the URL does.
      {"adres http://u:SECRET@h reddedildi\nüç", "adres http://u:***@h reddedildi\nüç"},
      {"http://u:SECRET@h:9 ve destek@korvane.app", "http://u:***@h:9 ve destek@korvane.app"},
      {"http://127.0.0.1:9 reddedildi, yaz: destek@korvane.app", "http://127.0.0.1:9 reddedildi, yaz: destek@korvane.app"},
      {"http://u:SECRET@h\nikinci http://v:OTHER@g/ son", "http://u:***@h\nikinci http://v:***@g/ son"},
      {"<http://u:SECRET@h>", "<http://u:***@h>"},
      // Both in one URL, and in one message.
      {"http://u:SECRET@h/?korvane_token=OTHER; sonra", "http://u:***@h/?korvane_token=***; sonra"},
  };
  for (const auto& c : kCases) {
    const std::string masked = mask_secrets(c.text);
    EXPECT_EQ(masked, c.masked) << c.text;
    EXPECT_EQ(masked.find("SECRET"), std::string::npos) << c.text;
    EXPECT_EQ(masked.find("OTHER"), std::string::npos) << c.text;
    // A text built of masked parts is masked whole again (a dialog, a log line): nothing moves.
    EXPECT_EQ(mask_secrets(masked), masked) << c.text;
  }
}

// What ends a URL in running text, one sequence at a time; bytes that only begin a white space
// character end nothing.
TEST(UrlEndAt, NamesTheSequencesThatEndAUrl) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::size_t length;
  } kCases[] = {
      {"a", 0},        {"%", 0},          {"~", 0},          {"(", 0},           {")", 0},
      {" ", 1},        {"\t", 1},         {"\n", 1},         {"\x7F", 1},        {"\0"s, 1},
      {"\"", 1},       {"<", 1},          {">", 1},          {"\\", 1},          {"^", 1},
      {"`", 1},        {"{", 1},          {"|", 1},          {"}", 1},
      {"\xC2\x85", 2}, {"\xC2\x9B", 2},   {"\xC2\xA0", 2},   {"\xC2\xA9", 0},    {"ç", 0},
      {"\xE2\x80\x80", 3}, {"\xE2\x80\x8A", 3}, {"\xE2\x80\x8B", 0}, {"\xE2\x80\xA8", 3},
      {"\xE2\x80\xA9", 3}, {"\xE2\x80\xAF", 3}, {"\xE2\x81\x9F", 3}, {"\xE3\x80\x80", 3},
      {"\xE1\x9A\x80", 3}, {"\xE2\x80\xA6", 0},  // "…" ends nothing
      {"\xE2\x80\x00"s, 0}, {"\xE2\x80", 0},    // no character
  };
  for (const auto& c : kCases) EXPECT_EQ(platform::url_end_at(c.text, 0), c.length) << testing::PrintToString(c.text);
  EXPECT_EQ(platform::url_end_at("ab", 2), 0u);  // past the end
}

}  // namespace
}  // namespace korvane_lib
