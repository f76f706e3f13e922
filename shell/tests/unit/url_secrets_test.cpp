// The password of a URL's user information never reaches a logged or shown text.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane_lib
