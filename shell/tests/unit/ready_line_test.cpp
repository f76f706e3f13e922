// The server's output as text: decoding, line ends, white space, line classification, the ready
// URL with its token, and the token kept out of logged texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/ready_line.h"

namespace korvane_lib {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(TrimLineEnd, RemovesOnlyTrailingCarriageReturnsAndLineFeeds) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"line\n", "line"},        {"line\r\n", "line"},  {"line\r\r\n", "line"}, {"line\n\r\n\r", "line"},
      {"\r\n", ""},              {"", ""},              {" line \n", " line "}, {"a\rb\n", "a\rb"},
      {"line\t\n", "line\t"},
  };
  for (const auto& c : kCases) EXPECT_EQ(trim_line_end(c.in), c.out) << "input: " << c.in;
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t id-1 \r"), "id-1");
  EXPECT_EQ(trim_white_space("\xC2\xA0id\xE3\x80\x80"), "id");      // no-break space, ideographic space
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8id\xE2\x80\x8A"), "id");  // line separator, hair space
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "id"), "\xE2\x80\x8B" "id");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(ClassifyOutputLine, PrefixesAreExactAndCaseSensitive) {
  using K = OutputLine::Kind;
  const struct {
    const char* text;
    K kind;
    const char* value;
  } kCases[] = {
      {"KORVANE_READY http://127.0.0.1:5/", K::Ready, "http://127.0.0.1:5/"},
      {"KORVANE_READY   http://h/  ", K::Ready, "http://h/"},
      {"KORVANE_READY ", K::Ready, ""},
      {"KORVANE_READY    ", K::Ready, ""},
      {"KORVANE_READY", K::Relay, "KORVANE_READY"},  // 13 bytes, no blank
      {" KORVANE_READY http://h/", K::Relay, " KORVANE_READY http://h/"},
      {"korvane_ready http://h/", K::Relay, "korvane_ready http://h/"},
      {"KORVANE_READY\thttp://h/", K::Relay, "KORVANE_READY\thttp://h/"},
      {"KORVANE_PICK_FILE  req-7 ", K::Pick, "req-7"},
      {"KORVANE_PICK_FILE ", K::Pick, ""},
      {"KORVANE_PICK_FILE", K::Relay, "KORVANE_PICK_FILE"},
      {"listening on 5", K::Relay, "listening on 5"},
      {"", K::Empty, ""},
  };
  for (const auto& c : kCases) {
    OutputLine line = classify_output_line(c.text);
    EXPECT_EQ(line.kind, c.kind) << c.text;
    EXPECT_EQ(line.text, c.value) << c.text;
  }
}

TEST(ReadAnnouncement, BaseUrlAndTokenFromTheAnnouncedText) {
  const struct {
    const char* announced;
    const char* base_url;
    std::optional<std::string> token;
    bool is_url;
  } kCases[] = {
      {"http://127.0.0.1:4312/", "http://127.0.0.1:4312/", std::nullopt, true},
      {"http://127.0.0.1:4312", "http://127.0.0.1:4312/", std::nullopt, true},  // empty path is "/"
      {"http://127.0.0.1:4312/?korvane_token=abc", "http://127.0.0.1:4312/", "abc", true},
      {"http://127.0.0.1:4312/app/?x=1&korvane_token=t1#frag", "http://127.0.0.1:4312/app/", "t1", true},
      {"http://h/?korvane_token=first&korvane_token=second", "http://h/", "first", true},
      {"http://h/?korvane_token&x=1", "http://h/", "", true},  // no "=": present and empty
      {"http://h/?korvane_token=", "http://h/", "", true},
      {"http://h/?korvane_token=a+b%20c%2Bd", "http://h/", "a b c+d", true},
      {"http://h/?korvane_token=%C4%9F%FF", "http://h/", "ğ" + kFFFD, true},
      {"http://h/?korvane_token=100%", "http://h/", "100%", true},  // malformed escape kept
      {"http://h/?korvane%5Ftoken=enc", "http://h/", "enc", true},  // the decoded name counts
      {"http://h/?&&korvane_token=z&", "http://h/", "z", true},
      {"http://h/?korvane_tokenx=no&xkorvane_token=no", "http://h/", std::nullopt, true},
      {"http://h/#korvane_token=frag", "http://h/", std::nullopt, true},  // a fragment is no query
      {"HTTP://LOCALHOST:80/Path", "http://localhost/Path", std::nullopt, true},
      {"https://h:443", "https://h/", std::nullopt, true},
      {"http://[::1]:9/", "http://[::1]:9/", std::nullopt, true},
      {"http://h/a b/%zz?korvane_token=t", "http://h/a%20b/%zz", "t", true},
      // Refused rather than rewritten (see ParseAbsoluteUrl): no token is read from them.
      {"http://[fe80::1%25eth0]:9/?korvane_token=t", "http://[fe80::1%25eth0]:9/?korvane_token=t", std::nullopt, false},
      {"k:=%%666?korvane_token=t", "k:=%%666?korvane_token=t", std::nullopt, false},
      {"127.0.0.1:1234", "127.0.0.1:1234", std::nullopt, false},
      {"not a url korvane_token=s3cret", "not a url korvane_token=s3cret", std::nullopt, false},
      {"", "", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    ReadyAnnouncement a = read_announcement(c.announced);
    EXPECT_EQ(a.announced, c.announced);
    EXPECT_EQ(a.base_url, c.base_url) << c.announced;
    EXPECT_EQ(a.token, c.token) << c.announced;
    EXPECT_EQ(a.is_url, c.is_url) << c.announced;
  }
}

TEST(ReadyLogLine, NamesTheBaseAndWhetherATokenCameNeverItsValue) {
  const struct {
    const char* announced;
    const char* line;
  } kCases[] = {
      {"http://127.0.0.1:5/?korvane_token=s3cret", "[korvane] sunucu hazır: http://127.0.0.1:5/ (oturum token'ı: var)"},
      {"http://127.0.0.1:5/", "[korvane] sunucu hazır: http://127.0.0.1:5/ (oturum token'ı: yok)"},
      {"", "[korvane] sunucu hazır:  (oturum token'ı: yok)"},
      {"127.0.0.1:5/?korvane_token=s3cret&a=b",
       "[korvane] sunucu hazır: 127.0.0.1:5/?korvane_token=***&a=b (oturum token'ı: yok)"},
      {"127.0.0.1:5/?korvane%5Ftoken=s3cret",
       "[korvane] sunucu hazır: 127.0.0.1:5/?korvane%5Ftoken=*** (oturum token'ı: yok)"},
      {"http://u:s3cret@127.0.0.1:5/?korvane_token=t", "[korvane] sunucu hazır: http://u:***@127.0.0.1:5/ (oturum token'ı: var)"},
      {"127.0.0.1 http://u:s3cret@h/", "[korvane] sunucu hazır: 127.0.0.1 http://u:***@h/ (oturum token'ı: yok)"},
      // A path that reads like a query is masked too, though the parser takes no token from it.
      {"x:a&korvane_token=s3cret", "[korvane] sunucu hazır: x:a&korvane_token=*** (oturum token'ı: yok)"},
  };
  for (const auto& c : kCases) {
    std::string line = ready_log_line(read_announcement(c.announced));
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
  }
}

TEST(MaskToken, HidesEveryValueWhoseNameDecodesToTheTokenAndKeepsTheRest) {
  const struct {
    const char* text;
    const char* masked;
  } kCases[] = {
      {"x korvane_token=a&korvane_token=b#c", "x korvane_token=***&korvane_token=***#c"},
      // The value ends where a URL ends in running text; a tab does not end the name.
      {"korvane_token= tail", "korvane_token= tail"},
      {"?korvane_token=s3 cret&x=1", "?korvane_token=*** cret&x=1"},
      {"?korvane\t_token=s3cret", "?korvane\t_token=***"},
      {"nothing to hide", "nothing to hide"},
      {"a=b&c", "a=b&c"},
      {"=x", "=x"},
      // Spellings the query decoder reads as the token name.
      {"http://[bad/?korvane%5Ftoken=s3cret", "http://[bad/?korvane%5Ftoken=***"},
      {"?%6Borvane_token=s3cret&x=1", "?%6Borvane_token=***&x=1"},
      {"see korvane%5ftoken=s3cret now", "see korvane%5ftoken=*** now"},
      // Not the token's name once decoded.
      {"?korvane+token=v", "?korvane+token=v"},
      {"?my_korvane_token=v", "?my_korvane_token=v"},
      // More is masked than the parser would read, never less.
      {"?a=korvane_token=s3cret", "?a=korvane_token=***"},
  };
  for (const auto& c : kCases) EXPECT_EQ(mask_token(c.text), c.masked) << c.text;
}

// A NUL byte must not end the text early (GUri reads C strings): it is percent-encoded where the
// URL rules allow it and refused in a host.
TEST(ReadAnnouncement, ANulByteIsEncodedNotACut) {
  using namespace std::string_literals;
  const struct {
    std::string announced;
    std::string base_url;
    std::optional<std::string> token;
    bool is_url;
    std::string navigated;  // what the window is sent to; "" when the text is no URL
  } kCases[] = {
      {"http://h/a\0b?korvane_token=t\0u#f\0"s, "http://h/a%00b", "t\0u"s, true, "http://h/a%00b?korvane_token=t%00u#f%00"},
      {"http://h/?korvane_token=\0"s, "http://h/", "\0"s, true, "http://h/?korvane_token=%00"},
      {"http://u\0:p@h/"s, "http://u%00:p@h/", std::nullopt, true, "http://u%00:p@h/"},
      {"http://h\0.example/"s, "http://h\0.example/"s, std::nullopt, false, ""},
      // In an IPv6 host's zone id the NUL was once decoded and cut the host to ":%".
      {"http://[:%\0:1]:9/"s, "http://[:%\0:1]:9/"s, std::nullopt, false, ""},
  };
  for (const auto& c : kCases) {
    ReadyAnnouncement a = read_announcement(c.announced);
    EXPECT_EQ(a.announced, c.announced);
    EXPECT_EQ(a.base_url, c.base_url);
    EXPECT_EQ(a.token, c.token);
    EXPECT_EQ(a.is_url, c.is_url);
    auto navigated = parse_absolute_url(c.announced);
    EXPECT_EQ(navigated.ok() ? navigated.value() : "", c.navigated);
  }
}

TEST(ParseAbsoluteUrl, SerialisesOrNamesTheCause) {
  auto good = parse_absolute_url("HTTP://Example.COM:80/a?korvane_token=t#f");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "http://example.com/a?korvane_token=t#f");  // the query stays for the window

  for (const char* bad : {"127.0.0.1:1234", "", "http://h:99999/", "http://", "https:",
                          "http://\x1Fk7/",     // a control character in the host
                          "k://a b/",           // a blank in the host
                          "k:a/..//x"}) {       // dot segments leave "//x" with no host
    auto parsed = parse_absolute_url(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().text.rfind("invalid url: ", 0), 0u) << parsed.error().text;
    EXPECT_GT(parsed.error().text.size(), std::string("invalid url: ").size()) << bad;
  }
}

// What GUri would write back as another URL, or as one that shows what the text did not, is
// refused, never rewritten; its harmless neighbours still read as before.
TEST(ParseAbsoluteUrl, RefusesWhatCannotBeWrittenBackFaithfully) {
  const struct {
    const char* text;
    const char* result;  // the serialised URL, or the error
  } kCases[] = {
      // A zone id: browsers refuse it, and GUri writes it back without its escape.
      {"http://[fe80::1%25eth0]:9/", "invalid url: zone id in an IPv6 host"},
      {"http://[::1%eth0]/", "invalid url: zone id in an IPv6 host"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      // GUri decodes the whole host and writes it back decoded.
      {"tt://a%2345/", "invalid url: \"#\" in the host"},
      {"http://a%2Fb/", "invalid url: \"/\" in the host"},
      {"http://a%40b/", "invalid url: \"@\" in the host"},
      {"http://a%3Ab/", "invalid url: \":\" in the host"},
      {"http://a%5Cb/", "invalid url: \"\\\" in the host"},
      {"http://a%25b/", "invalid url: \"%\" in the host"},
      {"http://a<b/", "invalid url: \"<\" in the host"},
      {"http://a%41b.Example/", "http://aab.example/"},
      // A stray "%" before an escape that GUri decodes: "%%66" would be written "%f", and "%f6"
      // then reads as an escape.
      {"k:=%%666", "invalid url: written back, it reads as another URL"},
      {"http://h/%6%66", "invalid url: written back, it reads as another URL"},
      {"http://h/?q=%%616", "invalid url: written back, it reads as another URL"},
      {"http://h/100%%/%zz?q=%%#%", "http://h/100%%/%zz?q=%%#%"},
      {"http://h/%41%7e%2f", "http://h/A~%2F"},
      // Dot segments removed next to a "://": "u:pw@h" would become a user information.
      {"k:T://a/../u:pw@h/", "invalid url: dot segments removed next to a \"://\" in the path"},
      {"k:T:/a/..//u:pw@h/", "invalid url: dot segments removed next to a \"://\" in the path"},
      {"http://h/x/%2e%2e/T://a/./u:pw@h", "invalid url: dot segments removed next to a \"://\" in the path"},
      {"http://h/go/http://u:pw@x/", "http://h/go/http://u:pw@x/"},
      {"http://h/a/../b/./c", "http://h/b/c"},
  };
  for (const auto& c : kCases) {
    auto parsed = parse_absolute_url(c.text);
    EXPECT_EQ(parsed.ok() ? parsed.value() : parsed.error().text, c.result) << c.text;
  }
}

}  // namespace
}  // namespace korvane_lib
