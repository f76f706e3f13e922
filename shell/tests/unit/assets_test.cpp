// The asset table generated at build time: exact lookup, an exact round trip of the page, a
// fresh decompression on every lookup, and broken streams never served.
#include "config/asset_table.h"

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"

namespace korvane_config {
namespace {

// Copies the decoded bytes into a string so whole pages can be compared and printed by the EXPECT
// macros.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lookup is by the exact stored key: no normalising of case, slashes, a trailing slash, a query
// string or a missing leading slash, and the bare root and the empty path find nothing.
TEST(AssetLookup, FindsOnlyTheExactPath) {
  constexpr struct {
    const char* path;
    bool found;
  } kCases[] = {{"/index.html", true},  {"/", false},          {"/index.htm", false},
                {"index.html", false},  {"/index.html/", false}, {"/INDEX.HTML", false},
                {"//index.html", false}, {"/index.html?x=1", false}, {"", false}};
  const AssetTable table = embedded_assets();
  // The path is printed in quotes so a failing empty-string case still shows up in the output.
  for (const auto& c : kCases) EXPECT_EQ(table.get(c.path).has_value(), c.found) << '"' << c.path << '"';
}

TEST(AssetLookup, SplashPageRoundTripsExactly) {
  const std::string source = korvane_test::read_text(KORVANE_TEST_SOURCE_DIR "/shell/ui/index.html");
  // An empty read would make the round-trip comparison below say nothing about the table.
  ASSERT_FALSE(source.empty());
  const AssetTable table = embedded_assets();
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(as_text(*page), source);
  // Stored compressed, not as the page itself.
  EXPECT_LT(table.entries().at("/index.html").size(), source.size());
  // The table holds exactly one entry, so anything added to the UI folder must change this count.
  EXPECT_EQ(table.entries().size(), 1u);
}

TEST(AssetLookup, EveryLookupReturnsItsOwnBuffer) {
  const AssetTable table = embedded_assets();
  auto first = table.get("/index.html");
  ASSERT_TRUE(first.has_value());
  const std::string original = as_text(*first);
  // Overwriting the first result and then looking the page up again proves that get decodes into a
  // fresh vector each time rather than handing out shared storage.
  std::fill(first->begin(), first->end(), 'x');
  EXPECT_EQ(as_text(*table.get("/index.html")), original);
}

// Built from the real stored stream: the whole stream decodes, while an empty input, the first
// half only, or the whole stream plus one extra zero byte are all refused.
TEST(BrotliDecompress, RefusesStreamsThatAreNotExactlyOneValidStream) {
  const AssetTable table = embedded_assets();
  const auto stored = table.entries().at("/index.html");
  const std::vector<std::uint8_t> good(stored.begin(), stored.end());
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0x00);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool decodes;
  } kCases[] = {{"whole", good, true},
                {"empty", {}, false},
                {"truncated", truncated, false},
                {"trailing byte", trailing, false}};
  for (const auto& c : kCases) EXPECT_EQ(brotli_decompress(c.bytes).has_value(), c.decodes) << c.name;
}

// A stored entry that does not decode is treated as a program error and throws, instead of being
// served or reported as absent; a path that is not stored still gives an empty result.
TEST(AssetLookup, BrokenStoredStreamIsNeverServedAsAPage) {
  static const std::uint8_t kGarbage[] = {0x1b, 0xff, 0xff, 0x00};
  const AssetTable table(AssetTable::Entries{{"/index.html", kGarbage}});
  EXPECT_THROW((void)table.get("/index.html"), std::logic_error);
  EXPECT_FALSE(table.get("/other").has_value());
}

}  // namespace
}  // namespace korvane_config
