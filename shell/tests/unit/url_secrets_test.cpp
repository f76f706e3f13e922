// The one masking of logged and shown texts (url_secrets.h) on messages, not bare URLs: a token
// or a password inside running text is hidden, and every word and line after it stays.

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

// A text whose end was cut off: the kept start of a token or a password is masked, whatever
// the cut left of it; a text that ends cleanly keeps its end.
TEST(MaskSecretsCut, MasksTheKeptStartOfASecretTheCutWentThrough) {
  const struct {
    const char* text;
    const char* masked;
  } kCases[] = {
      {"x http://kullanici:Qz8vK", "x http://kullanici:***"},
      {"x http://kullanici:", "x http://kullanici:"},
      {"x http://kullanici", "x http://kullanici"},          // a user name alone is kept
      {"x http://kullanici:Qz8vK@h", "x http://kullanici:***@h"},
      {"x http://kullanici:Qz8vK@", "x http://kullanici:***@"},
      {"x ht\ttp:/\t/kullanici:Qz8", "x ht\ttp:/\t/kullanici:***"},
      {"x http:/\t/kullanici:Qz8", "x http:/\t/kullanici:***"},
      {"HTTP://a:b@h/ and http://u:PW", "HTTP://a:***@h/ and http://u:***"},
      {"x ?korvane_token=abc", "x ?korvane_token=***"},
      {"x http://h:8080/path", "x http://h:8080/path"},      // the authority ended before the cut
      {"x http://h:8080 then text", "x http://h:8080 then text"},
      {"x http://u:PW rest", "x http://u:PW rest"},          // a blank ended it: no user information
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    const std::string masked = mask_secrets_cut(c.text);
    EXPECT_EQ(masked, c.masked) << c.text;
    EXPECT_EQ(mask_secrets_cut(masked), masked) << c.text;
  }
}

}  // namespace
}  // namespace korvane_lib
