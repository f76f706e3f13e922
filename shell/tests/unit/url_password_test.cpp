// The password of a URL's user information (url_password.h) never reaches a logged or shown
// text: where it stands whole, where a cut text ends inside it, and in a proxy setting, whose
// credentials are taken apart from its address.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/url_secrets.h"
#include "platform/url_password.h"

namespace korvane_lib {
namespace {

using platform::mask_password;

TEST(MaskPassword, HidesThePasswordOfEveryUserInformationAndNothingElse) {
  const struct {
    const char* text;
    const char* masked;
  } kCases[] = {
      {"http://u:PASS@127.0.0.1:9/", "http://u:***@127.0.0.1:9/"},
      {"http://u:PASS@h", "http://u:***@h"},
      {"http://u:@h/", "http://u:@h/"},                         // an empty password stays empty
      {"http://:PASS@h/", "http://:***@h/"},                    // no user name
      {"http://u@h:8080/", "http://u@h:8080/"},                 // a user name alone is kept
      {"http://h:8080/a@b", "http://h:8080/a@b"},               // "@" in the path is no user information
      {"http://u:P@SS@h/", "http://u:***@h/"},                  // the last "@" ends the user information
      {"http://u:PA:SS@h/", "http://u:***@h/"},                 // the first ":" begins the password
      {"http://u:PASS@h?x=1", "http://u:***@h?x=1"},
      {"http://u:PASS@h#f", "http://u:***@h#f"},
      {"x http://a:P1@h and ftp://b:P2@g/ y", "x http://a:***@h and ftp://b:***@g/ y"},
      {"HTTPS://U:PASS@H/", "HTTPS://U:***@H/"},
      {"see http://u:PASS@h\tand more", "see http://u:***@h\tand more"},
      // In running text a URL ends at a blank or a control character: what follows is no
      // user information of it.
      {"http://u:PA SS@h/", "http://u:PA SS@h/"},
      {"HTTPS://\x02U:PASS@H/", "HTTPS://\x02U:PASS@H/"},
      {"http://u:PA\tSS@h/", "http://u:PA\tSS@h/"},
      // An authority that ends at the "/" of the next "://" does not hide that URL.
      {"s://u:path://u:PASS@h/", "s://u:path://u:***@h/"},
      // The URL parser drops tabs and line breaks, between the characters of "://" too.
      {"http:/\t/u:PASS@h/", "http:/\t/u:***@h/"},
      {"x ht\ttp:\r\n//u:PASS@h y", "x ht\ttp:\r\n//u:***@h y"},
      {"http:/\f/u:PASS@h/ x", "http:/\f/u:***@h/ x"},           // with a blank, form feeds too
      {"a://b:\t//u:PASS@h/", "a://b:\t//u:***@h/"},            // its ":" in the authority before
      {"http:/ /u:PASS@h/", "http:/ /u:PASS@h/"},              // a blank is no dropped character
      {"u:PASS@h", "u:PASS@h"},                                 // no scheme: no URL to mask
      {"://:PASS@", "://:***@"},
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(mask_password(c.text), c.masked) << c.text;
}

// A text cut at its end: an authority that runs to the end with a ":" and no "@" is masked from
// its ":" on; whole URLs are masked as mask_password masks them.
TEST(MaskPasswordCut, MasksWhatACutLeftOfAPassword) {
  const struct {
    const char* text;
    const char* masked;
  } kCases[] = {
      {"http://u:Qz8vK", "http://u:***"},
      {"ftp://:Q", "ftp://:***"},
      {"http://u:P:Q", "http://u:***"},
      {"http://h:80", "http://h:***"},                        // a cut port looks the same
      {"http://u:", "http://u:"},                             // nothing of a password kept
      {"http://u", "http://u"},
      {"http://u:PASS@h", "http://u:***@h"},
      {"http://u:PASS@h/x:y", "http://u:***@h/x:y"},
      {"http://h/a:b", "http://h/a:b"},                       // past the authority
      {"http://a:b c", "http://a:b c"},                       // the URL ended before the cut
      {"s://x/ http://u:Q", "s://x/ http://u:***"},           // the last URL counts
      {"http://u:Q s://x/", "http://u:Q s://x/"},
      {"u:Qz8vK", "u:Qz8vK"},                                 // no URL
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(platform::mask_password_cut(c.text), c.masked) << c.text;
}

// A proxy setting of any shape: the address keeps no byte of the user information, the shown
// form masks the password alone, and the credentials come out as libcurl would decode them.
TEST(SplitProxyCredentials, TakesTheCredentialsOutOfTheAddress) {
  using platform::split_proxy_credentials;
  const struct {
    std::string proxy;
    std::string address;
    std::string shown;
    std::optional<std::string> user;
    std::optional<std::string> password;
  } kCases[] = {
      {"http://u:PW@h:8080/p", "http://h:8080/p", "http://u:***@h:8080/p", "u", "PW"},
      {"u:PW@h:8080", "h:8080", "u:***@h:8080", "u", "PW"},
      {"socks5://u@h", "socks5://h", "socks5://u@h", "u", std::nullopt},
      {"http://u:@h", "http://h", "http://u:@h", "u", ""},
      {"http://:PW@h", "http://h", "http://:***@h", "", "PW"},
      {"u:P@W:x@h:bad", "h:bad", "u:***@h:bad", "u", "P@W:x"},  // the last "@" ends it
      {"u%41:P%40W%zz@h", "h", "u%41:***@h", "uA", "P@W%zz"},
      {" http://u:PW@[::1", " http://[::1", " http://u:***@[::1", "u", "PW"},
      {"http://h:8080/a@b", "http://h:8080/a@b", "http://h:8080/a@b", std::nullopt, std::nullopt},
      {"h:8080", "h:8080", "h:8080", std::nullopt, std::nullopt},
      {"", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    const platform::ProxyCredentials parts = split_proxy_credentials(c.proxy);
    EXPECT_EQ(parts.address, c.address) << c.proxy;
    EXPECT_EQ(parts.shown, c.shown) << c.proxy;
    EXPECT_EQ(parts.user, c.user) << c.proxy;
    EXPECT_EQ(parts.password, c.password) << c.proxy;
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
