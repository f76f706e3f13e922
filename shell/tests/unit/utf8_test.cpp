// The one decoder of outside bytes: what is valid UTF-8 stays, each maximal invalid subpart
// becomes one U+FFFD; and the log shows no raw byte that is no UTF-8, whoever built the message.

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "platform/utf8.h"

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(DecodeLossy, ReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string bytes;
    std::string text;
  } kCases[] = {
      {"plain ascii\t", "plain ascii\t"},
      {"G\xC3\xBC" "ncel", "Güncel"},
      {"Bulunamad\xC4\xB1 \xE2\x80\xAE \xF0\x9F\x98\x80", "Bulunamad\xC4\xB1 \xE2\x80\xAE \xF0\x9F\x98\x80"},
      {"\xFF", kFFFD},
      {"a\xFF\xFE" "b", "a" + kFFFD + kFFFD + "b"},
      {"a\x9B" "31m", "a" + kFFFD + "31m"},      // a raw 8-bit CSI
      {"\xC2\x9B", "\xC2\x9B"},                   // U+009B is valid UTF-8; the log escapes it
      {"\xE2\x82", kFFFD},                        // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "x", kFFFD + "x"},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},    // a surrogate is no subpart of anything valid
      {"\xC0\xAF", kFFFD + kFFFD},                // overlong
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte emoji passes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) EXPECT_EQ(platform::decode_lossy(c.bytes), c.text) << "bytes: " << c.bytes;
}

// A caller that logs outside bytes without decoding them first still writes valid UTF-8 with
// its C1 controls escaped: a raw 0x9B (CSI) never reaches standard error.
TEST(LogLine, RawBytesThatAreNoUtf8ReachNoTerminal) {
  testing::internal::CaptureStderr();
  korvane_lib::log_line("name \x9B" "31mred \xC2\x9B" "0m end");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "name " + kFFFD + "31mred \\u009b0m end\n");
}

}  // namespace
