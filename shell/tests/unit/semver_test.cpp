// Semantic versions and the signed-version rule the updater applies before an install.
#include "config/semver.h"

#include <gtest/gtest.h>

namespace korvane_config {
namespace {

TEST(ParseVersion, AcceptsOnlyTheStrictForm) {
  constexpr struct {
    const char* text;
    bool parses;
  } kCases[] = {
      {"1.1.2", true},          {"0.0.0", true},           {"10.20.30", true},
      {"1.0.0-alpha", true},    {"1.0.0-alpha.1", true},   {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true}, {"1.0.0+20130313144700", true}, {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+001", true},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},  // beyond 64 bits
      {"1.2", false},           {"1.2.3.4", false},        {"v1.2.3", false},
      {"01.2.3", false},        {"1.02.3", false},         {"1.2.03", false},
      {"1.0.0-01", false},      {"1.0.0-", false},         {"1.0.0+", false},
      {"1.0.0-a..b", false},    {"1.0.0+a_b", false},      {" 1.2.3", false},
      {"1.2.3 ", false},        {"", false},               {"1..3", false},
      {"a.b.c", false},         {"1.2.-3", false},         {"1.2.3-ü", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_version(c.text).has_value(), c.parses) << '"' << c.text << '"';
}

TEST(ParseVersion, KeepsEveryPart) {
  const auto v = parse_version("2.10.3-rc.1+build.07");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (Version{2, 10, 3, {"rc", "1"}, {"build", "07"}}));
  EXPECT_EQ(to_string(*v), "2.10.3-rc.1+build.07");
}

TEST(CompareVersions, FollowsPrecedence) {
  // Each row is strictly lower than the next.
  const char* const kAscending[] = {
      "0.9.9",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.1.2",
      "1.2.0",        "1.2.1",         "1.10.0",       "2.0.0-0",          "2.0.0"};
  constexpr std::size_t n = std::size(kAscending);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const auto a = parse_version(kAscending[i]), b = parse_version(kAscending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare_versions(*a, *b), i <=> j) << kAscending[i] << " vs " << kAscending[j];
    }
}

TEST(CompareVersions, IgnoresBuildMetadataButEqualityDoesNot) {
  const auto a = parse_version("1.2.1+a"), b = parse_version("1.2.1+b"), c = parse_version("1.2.1");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(*a, *c), std::strong_ordering::equal);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
  // Numeric pre-release identifiers longer than 64 bits still order by value.
  const auto big = parse_version("1.0.0-99999999999999999999"), bigger = parse_version("1.0.0-100000000000000000000");
  ASSERT_TRUE(big && bigger);
  EXPECT_EQ(compare_versions(*big, *bigger), std::strong_ordering::less);
}

constexpr const char* kNoVersionField =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

std::string mismatch(const std::string& signed_for, const std::string& announced) {
  return "The update was signed for version " + signed_for + " but the update endpoint announced version " +
         announced + ". The endpoint response may have been tampered with to force installing a different release.";
}

TEST(SignedVersionRule, RefusesReleasesNotSignedForTheAnnouncedVersion) {
  const struct {
    const char* comment;
    const char* announced;
    bool require;
    std::optional<std::string> refusal;
  } kCases[] = {
      {"timestamp:1700000000\tfile:Korvane.app.tar.gz", "1.2.1", true, kNoVersionField},
      {"", "1.2.1", true, kNoVersionField},
      {"timestamp:1700000000\tfile:Korvane.app.tar.gz", "1.2.1", false, std::nullopt},
      {"timestamp:1700000000\tfile:Korvane.app.tar.gz\tversion:1.2.0", "1.2.1", true, mismatch("1.2.0", "1.2.1")},
      {"timestamp:1700000000\tfile:Korvane.app.tar.gz\tversion:1.2.1", "1.2.1", true, std::nullopt},
      {"version:1.2.1", "1.2.1", true, std::nullopt},
      {"version:1.2.1\tversion:1.2.0", "1.2.1", true, std::nullopt},  // the first field counts
      {"version:1.2.0\tversion:1.2.1", "1.2.1", true, mismatch("1.2.0", "1.2.1")},
      {"xversion:1.2.1", "1.2.1", true, kNoVersionField},  // a field must begin with the key
      {"file:a version:1.2.1", "1.2.1", true, kNoVersionField},
      {"version: 1.2.1", "1.2.1", true, mismatch(" 1.2.1", "1.2.1")},
      {"version:1.2.1-rc.1", "1.2.1", true, mismatch("1.2.1-rc.1", "1.2.1")},
      {"version:1.2.1+mac", "1.2.1+linux", true, mismatch("1.2.1+mac", "1.2.1+linux")},
      {"version:1.2.1+mac", "1.2.1+mac", true, std::nullopt},
      // Not semantic versions: equal only when the texts are the very same.
      {"version:2024.05", "2024.05", true, std::nullopt},
      {"version:2024.05", "2024.5", true, mismatch("2024.05", "2024.5")},
      {"version:v1.2.1", "1.2.1", true, mismatch("v1.2.1", "1.2.1")},
      {"version:", "", true, std::nullopt},
      {"version:", "1.2.1", true, mismatch("", "1.2.1")},
      {"version:1.2.0", "1.2.1", false, mismatch("1.2.0", "1.2.1")},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(signed_version_refusal(c.comment, c.announced, c.require), c.refusal)
        << '"' << c.comment << "\" announced \"" << c.announced << '"';
}

}  // namespace
}  // namespace korvane_config
