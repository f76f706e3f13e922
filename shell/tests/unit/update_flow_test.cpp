// The wording and the mandatory rule of the update questions.
#include "update/update_flow.h"

#include <gtest/gtest.h>

namespace korvane_lib::update {
namespace {

TEST(IsMandatoryUpdate, OnlyARunningVersionBelowAParsedMinimum) {
  const struct {
    const char* running;
    std::optional<std::string> minimum;
    bool mandatory;
  } kCases[] = {
      {"1.1.2", "1.2.0", true},
      {"1.1.2", "1.1.2", false},       // equal is not below
      {"1.2.0", "1.2.0-beta", false},  // a pre-release is lower than its release
      {"1.2.0-beta", "1.2.0", true},
      {"1.1.2", "1.10.0", true},       // numeric, not textual order
      {"1.1.2", "1.1.2+build.9", false},
      {"1.1.2", "not a version", false},
      {"1.1.2", std::nullopt, false},
      {"garbage", "9.0.0", false},
  };
  for (const auto& c : kCases) {
    platform::UpdateRecord record;
    record.current_version = c.running;
    record.minimum_version = c.minimum;
    EXPECT_EQ(is_mandatory_update(record), c.mandatory) << c.running << " " << c.minimum.value_or("(none)");
  }
}

TEST(UpdateMessage, NotesTrimmedAndCutAtThreeHundredScalarValues) {
  const std::string head = "Korvane 1.2.0 hazır (şu an 1.1.2).";
  std::string turkish_300;
  for (int i = 0; i < 300; ++i) turkish_300 += (i % 2 == 0) ? "ş" : "a";  // 2-byte and 1-byte scalars
  const struct {
    const char* label;
    std::optional<std::string> notes;
    std::string expected;
  } kCases[] = {
      {"none", std::nullopt, head},
      {"empty", "", head},
      {"white space only", " \n\t\u3000 ", head},
      {"trimmed", "\n  Hızlı açılış.  \n", head + "\n\nHızlı açılış."},
      {"exactly 300", turkish_300, head + "\n\n" + turkish_300},
      {"301", turkish_300 + "ğ", head + "\n\n" + turkish_300 + "…"},
      {"inner blank lines kept", "a\n\nb", head + "\n\na\n\nb"},
  };
  for (const auto& c : kCases) EXPECT_EQ(update_message("1.2.0", "1.1.2", c.notes), c.expected) << c.label;
}

}  // namespace
}  // namespace korvane_lib::update
