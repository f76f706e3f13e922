// The one reader of the release manifest: which documents give a record, which give nothing
// (not newer) and which are refused, and which members reach the record.
#include <gtest/gtest.h>

#include <string>

#include "platform/updater.h"

namespace platform {
namespace {

using Json = nlohmann::json;

std::shared_ptr<const UpdaterConfig> running(const char* version) {
  UpdaterConfig config;
  config.current_version = version;
  return std::make_shared<const UpdaterConfig>(std::move(config));
}

Json release(Json url = "https://h/a.tar.gz", Json signature = "sig") {
  return {{"url", std::move(url)}, {"signature", std::move(signature)}};
}

Json manifest(Json version = "1.2.0", Json platforms = Json{{UPDATE_PLATFORM_KEY, release()}}) {
  return {{"version", std::move(version)}, {"platforms", std::move(platforms)}};
}

Json with(Json base, const char* key, Json value) {
  base[key] = std::move(value);
  return base;
}

TEST(ReadReleaseManifest, ATableOfManifests) {
  enum class Outcome { Record, NotNewer, Refused };
  const struct {
    const char* label;
    Json document;
    Outcome outcome;
    std::string refusal_part;
  } kCases[] = {
      {"valid", manifest(), Outcome::Record, ""},
      {"not newer", manifest("1.1.2"), Outcome::NotNewer, ""},
      {"older", manifest("1.0.0"), Outcome::NotNewer, ""},
      {"extra members everywhere",
       with(with(manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, with(release(), "size", 12)}, {"other-os", 1}}),
                 "pub_date", "2026-12-17"),
            "x", Json::array({1, 2})),
       Outcome::Record, ""},
      {"no version", Json{{"platforms", Json{{UPDATE_PLATFORM_KEY, release()}}}}, Outcome::Refused, "\"version\""},
      {"version a number", manifest(120), Outcome::Refused, "\"version\""},
      {"version not semantic", manifest("1.2"), Outcome::Refused, "\"version\""},
      {"no platforms", Json{{"version", "1.2.0"}}, Outcome::Refused, "no release for"},
      {"platforms an array", manifest("1.2.0", Json::array({release()})), Outcome::Refused, "no release for"},
      {"platforms without this key", manifest("1.2.0", Json{{"plan9-mips", release()}}), Outcome::Refused,
       "no release for"},
      {"no url", manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, Json{{"signature", "s"}}}}), Outcome::Refused,
       "lacks its"},
      {"url a number", manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, release(7)}}), Outcome::Refused, "lacks its"},
      {"signature null", manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, release("u", nullptr)}}), Outcome::Refused,
       "lacks its"},
      {"release a string", manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, "u"}}), Outcome::Refused, "lacks its"},
      {"url without a scheme, with a password",
       manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, release("user:pw@h/a.tar.gz")}}), Outcome::Refused,
       "has no http or https \"url\""},
      {"url of a file", manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, release("file:///etc/passwd")}}),
       Outcome::Refused, "has no http or https \"url\""},
      {"url scheme-relative", manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, release("//user:pw@h/a.tar.gz")}}),
       Outcome::Refused, "has no http or https \"url\""},
      {"an array", Json::array({manifest()}), Outcome::Refused, "\"version\""},
      {"a string", "1.2.0", Outcome::Refused, "\"version\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Result<std::optional<UpdateRecord>> read = read_release_manifest(running("1.1.2"), c.document);
    switch (c.outcome) {
      case Outcome::Record:
        ASSERT_TRUE(read.ok()) << read.error().text;
        ASSERT_TRUE(read.value().has_value());
        EXPECT_EQ(read.value()->version, "1.2.0");
        EXPECT_EQ(read.value()->current_version, "1.1.2");
        EXPECT_EQ(read.value()->download_url, "https://h/a.tar.gz");
        EXPECT_EQ(read.value()->signature, "sig");
        break;
      case Outcome::NotNewer:
        ASSERT_TRUE(read.ok()) << read.error().text;
        EXPECT_FALSE(read.value().has_value());
        break;
      case Outcome::Refused:
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().text.find(c.refusal_part), std::string::npos) << read.error().text;
        break;
    }
  }
}

// "notes" and "minimumVersion" reach the record only as strings; another type counts as absent.
TEST(ReadReleaseManifest, OptionalMembersOnlyAsStrings) {
  const struct {
    Json notes, minimum;
    std::optional<std::string> want_notes, want_minimum;
  } kCases[] = {
      {"Hızlı.", "1.2.0", "Hızlı.", "1.2.0"},
      {nullptr, 2, std::nullopt, std::nullopt},
      {Json::array({"x"}), Json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    Json document = with(with(manifest(), "notes", c.notes), "minimumVersion", c.minimum);
    auto read = read_release_manifest(running("1.1.2"), document);
    ASSERT_TRUE(read.ok() && read.value()) << document.dump();
    EXPECT_EQ(read.value()->notes, c.want_notes) << document.dump();
    EXPECT_EQ(read.value()->minimum_version, c.want_minimum) << document.dump();
  }
  // A minimum inside a release is not the manifest's.
  Json nested = manifest("1.2.0", Json{{UPDATE_PLATFORM_KEY, with(release(), "minimumVersion", "9.0.0")}});
  auto read = read_release_manifest(running("1.1.2"), nested);
  ASSERT_TRUE(read.ok() && read.value());
  EXPECT_FALSE(read.value()->minimum_version);
}

// The text form: the depth limit holds however deep the document goes, and a document within
// it reads as its parsed form does.
TEST(ReadReleaseManifest, TextBeyondTheDepthLimitIsRefused) {
  const std::string valid = manifest().dump();
  auto nested = [&](int depth) {
    return valid.substr(0, valid.size() - 1) + ",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_release_manifest(running("1.1.2"), std::string_view(nested(JSON_MAX_DEPTH - 2))).ok());
  for (int depth : {JSON_MAX_DEPTH, 500'000}) {
    auto read = read_release_manifest(running("1.1.2"), std::string_view(nested(depth)));
    ASSERT_FALSE(read.ok()) << depth;
    EXPECT_NE(read.error().text.find("nested deeper than 32 levels"), std::string::npos) << read.error().text;
  }
  EXPECT_FALSE(read_release_manifest(running("1.1.2"), std::string_view("{\"version\":")).ok());
}

}  // namespace
}  // namespace platform
