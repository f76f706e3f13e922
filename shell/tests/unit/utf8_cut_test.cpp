// Cutting UTF-8 text to a limit never splits a character, whichever unit the limit counts.

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace platform {
namespace {

TEST(Utf8Cut, EndsAtACharactersStartWithinTheLimit) {
  const struct {
    const char* text;
    std::size_t limit;
    Utf8Unit unit;
    std::size_t cut;
  } kCases[] = {
      {"abc", 5, Utf8Unit::Bytes, 3},
      {"abc", 3, Utf8Unit::Bytes, 3},
      {"abc", 2, Utf8Unit::Bytes, 2},
      {"abc", 0, Utf8Unit::Bytes, 0},
      {"aç", 2, Utf8Unit::Bytes, 1},                     // "ç" is two bytes: not half of it
      {"a\xE2\x80\xA6", 3, Utf8Unit::Bytes, 1},          // "…" is three
      {"a\xF0\x9F\x98\x80" "b", 4, Utf8Unit::Bytes, 1},  // a four-byte character
      {"a\xF0\x9F\x98\x80" "b", 5, Utf8Unit::Bytes, 5},
      {"\xC3\xA7\xC3\xA7", 1, Utf8Unit::Bytes, 0},
      {"çğü", 2, Utf8Unit::Characters, 4},
      {"çğü", 3, Utf8Unit::Characters, 6},
      {"çğü", 9, Utf8Unit::Characters, 6},
      {"a\xF0\x9F\x98\x80" "b", 2, Utf8Unit::Characters, 5},
      {"abc", 0, Utf8Unit::Characters, 0},
      {"", 0, Utf8Unit::Bytes, 0},
      {"", 4, Utf8Unit::Characters, 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(utf8_cut(c.text, c.limit, c.unit), c.cut)
        << c.text << " limit " << c.limit << (c.unit == Utf8Unit::Bytes ? " bytes" : " characters");
}

}  // namespace
}  // namespace platform
