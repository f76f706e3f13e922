// The compiled-in context: the window definition lookup, how the window framework reads a
// definition, the updater key, the icon and the context thread.
#include "config/app_context.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"
#include "../common/test_harness.h"

namespace korvane_config {
namespace {

// Built from the embedded assets on first call and shared by every test that reads it. Tests that
// change the config work on a copy.
const AppContext& context() {
  static const AppContext ctx = build_app_context(embedded_assets());
  return ctx;
}

TEST(WindowDefinitionLookup, FindsExactlyTheLabelMain) {
  constexpr struct {
    const char* label;
    bool found;
  } kCases[] = {{"main", true}, {"Main", false}, {"MAIN", false}, {"main ", false}, {"mai", false}, {"", false}};
  ASSERT_EQ(context().config.windowDefinitions.size(), 1u);
  for (const auto& c : kCases) {
    const WindowSettings* w = find_window_definition(context().config, c.label);
    EXPECT_EQ(w != nullptr, c.found) << '"' << c.label << '"';
    if (w) {
      EXPECT_EQ(w->label, "main");
    }
  }
}

TEST(WindowDefinitionLookup, TakesTheFirstOfTwoMainDefinitions) {
  ShellConfig config = context().config;
  // A copy of the original, retitled. An upper-case "MAIN" copy goes in front and a second "main"
  // at the end, so the original sits at index 1.
  WindowSettings other = config.windowDefinitions[0];
  other.title = "second";
  WindowSettings upper = other;
  upper.label = "MAIN";
  config.windowDefinitions.insert(config.windowDefinitions.begin(), upper);
  config.windowDefinitions.push_back(other);
  const WindowSettings* w = find_window_definition(config, "main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Korvane");
  // Comparing addresses shows the result points into config's own vector, at the first exact match
  // rather than the later duplicate.
  EXPECT_EQ(w, &config.windowDefinitions[1]);
}

// Builds one window per definition in a fresh process whose journal is its standard error, and
// writes each build's outcome there too: "ok" or the error, one line each.
[[noreturn]] void build_windows(const std::vector<WindowSettings>& definitions) {
  // Both descriptors append, so that neither writes over the other's lines.
  ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_APPEND);
  ::setenv("KORVANE_HEADLESS_JOURNAL", "/dev/stderr", 1);
  platform::AppBuilder builder;
  // Built from the embedded context inside the forked process, so nothing outside that process is
  // touched.
  auto app = builder.build(build_app_context(embedded_assets()));
  // Exit code 2 keeps a failed app build apart from the expected exit code 0.
  if (!app.ok()) std::_Exit(2);
  for (const WindowSettings& w : definitions) {
    auto built = platform::WindowBuilder(app.value(), w).build();
    // Each outcome goes to stderr, interleaved with the journal's JSON records, one line per
    // build.
    std::fprintf(stderr, "%s\n", built.ok() ? "ok" : built.error().text.c_str());
  }
  // _Exit leaves the process without running destructors or atexit handlers.
  std::_Exit(0);
}

// A definition as the window framework reads it: keys left out take their defaults, the asset
// path may be written with or without its leading slash, an address stays an address, and a
// label already in use is refused rather than building a second window under it.
TEST(WindowDefinitionDeathTest, KeysLeftOutTakeTheirDefaultsAndALabelIsBuiltOnce) {
  // Set before EXPECT_EXIT so this death test uses the threadsafe style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only label and url are set, so every other field keeps its WindowSettings default.
  auto definition = [](std::string label, std::string url) {
    WindowSettings w;
    w.label = std::move(label);
    w.url = std::move(url);
    return w;
  };
  WindowSettings sized = definition("sized", "index.html");
  sized.minWidth = 300;
  const std::vector<WindowSettings> definitions = {
      definition("bare", "index.html"), definition("slash", "/index.html"),
      definition("address", "https://example.test/page?q=1"), sized, definition("bare", "other.html")};
  std::string output;
  // The Truly matcher always accepts and only copies stderr into output; the real checks follow.
  EXPECT_EXIT(build_windows(definitions), ::testing::ExitedWithCode(0), ::testing::Truly([&](const std::string& text) {
                output = text;
                return true;
              }));

  std::vector<std::string> outcomes;
  std::vector<nlohmann::json> windows;
  // Lines starting with '{' are journal records; every other line is an outcome written by
  // build_windows.
  for (const auto& line : korvane_test::split_lines(output)) {
    if (line.empty() || line[0] != '{') {
      outcomes.push_back(line);
      continue;
    }
    nlohmann::json record = nlohmann::json::parse(line);
    // Only journal records whose op is "window" are kept.
    if (record["op"] == "window") windows.push_back(record);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok", "ok",
                                                "build window bare: a window with this label already exists"}));
  const struct {
    const char* label;
    const char* url;
    std::optional<double> min_width;
  } kExpected[] = {
      {"bare", "korvane://localhost/index.html", std::nullopt},
      {"slash", "korvane://localhost/index.html", std::nullopt},
      {"address", "https://example.test/page?q=1", std::nullopt},
      {"sized", "korvane://localhost/index.html", 300},
  };
  ASSERT_EQ(windows.size(), std::size(kExpected)) << "the refused label built nothing\n" << output;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const nlohmann::json& w = windows[i];
    SCOPED_TRACE(kExpected[i].label);
    EXPECT_EQ(w["label"], kExpected[i].label);
    EXPECT_EQ(w["url"], kExpected[i].url);
    // The defaults every definition gets for the keys it leaves out.
    EXPECT_EQ(w["width"], 800);
    EXPECT_EQ(w["height"], 600);
    EXPECT_EQ(w["title"], "");
    EXPECT_EQ(w["center"], false);
    EXPECT_EQ(w["resizable"], true);
    // minWidth appears only when it was set, here only for "sized".
    EXPECT_EQ(w.contains("minWidth"), kExpected[i].min_width.has_value());
    if (kExpected[i].min_width) {
      EXPECT_EQ(w["minWidth"], *kExpected[i].min_width);
    }
    EXPECT_FALSE(w.contains("minHeight"));
  }
}

TEST(ShellConfig, IdentityAssetsAndBundle) {
  const AppContext& ctx = context();
  EXPECT_EQ(ctx.identity.description, "Tamamen yerel çalışan, hafif ve veri gizliliği odaklı API istemcisi");
  EXPECT_EQ(ctx.identity.authors, "");
  EXPECT_EQ(ctx.config.assetFolder, "ui");
  EXPECT_EQ(ctx.config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"}));
  EXPECT_EQ(ctx.config.bundle.minimumMacOSVersion, "10.13");
  EXPECT_TRUE(ctx.config.updater.installerArgs.empty());
}

TEST(AppIdentity, VersionIsParsedFromTheVersionText) {
  const AppContext& ctx = context();
  EXPECT_EQ(ctx.config.appVersion, "1.1.2");
  // to_string of the parsed version gives back the exact version text.
  EXPECT_EQ(to_string(ctx.identity.version), ctx.config.appVersion);
  EXPECT_EQ(ctx.identity.version, (Version{1, 1, 2, {}, {}}));
  EXPECT_EQ(ctx.identity.name, "Korvane");
  EXPECT_EQ(ctx.identity.package_name, "korvane");
  // size() counts bytes, so letters taking two bytes in UTF-8 make the count exceed the character
  // count.
  EXPECT_EQ(ctx.identity.description.size(), 72u);  // UTF-8, Turkish letters included
  EXPECT_EQ(ctx.config.appName, "Korvane");
}

TEST(ShellConfig, GrantsNothingAndSetsNoPolicy) {
  const ShellConfig& c = context().config;
  EXPECT_TRUE(c.grantedCapabilities.empty());
  EXPECT_FALSE(c.contentSecurityPolicy.has_value());
  EXPECT_FALSE(c.freezeObjectPrototype);
  EXPECT_TRUE(context().assets->global_policy_hashes().empty());
  EXPECT_TRUE(context().assets->page_policy_hashes().empty());
  EXPECT_EQ(c.bundle.externalBin, std::vector<std::string>{"binaries/korvane-server"});
  // The identifier must contain at least one dot.
  EXPECT_NE(c.appIdentifier.find('.'), std::string::npos);
  for (const auto& [facility, manifest] : context().permission_manifests)
    for (const auto& p : manifest.permissions)
      EXPECT_TRUE(p.rfind("allow-", 0) == 0 || p.rfind("deny-", 0) == 0) << facility << " " << p;
}

// Standard base64 decoding. Each character adds 6 bits, and whenever 8 or more bits are pending
// the oldest 8 become a byte, so 4 characters give 3 bytes. Decoding stops at '='. An unknown
// character returns a text that no expectation matches.
std::string base64_decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char ch : in) {
    if (ch == '=') break;
    const auto v = kAlphabet.find(ch);
    if (v == std::string::npos) return "<invalid base64>";
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

TEST(UpdaterSettings, EndpointsAreTwoHttpsHostsServingTheSameManifest) {
  const UpdaterSettings& u = context().config.updater;
  ASSERT_EQ(u.endpoints.size(), 2u);
  std::vector<std::string> hosts;
  for (const auto& e : u.endpoints) {
    ASSERT_EQ(e.rfind("https://", 0), 0u) << e;
    const auto host_end = e.find('/', 8);
    hosts.push_back(e.substr(8, host_end - 8));
    EXPECT_EQ(e.substr(host_end), "/updates/latest.json") << e;
    // No braces means the endpoint holds no template placeholders.
    EXPECT_EQ(e.find_first_of("{}"), std::string::npos) << e;
  }
  EXPECT_NE(hosts[0], hosts[1]);
  EXPECT_TRUE(u.requireSignedVersion);
  EXPECT_EQ(u.windows.installMode, "quiet");
  // Every flag that loosens transport or version checks must be off.
  EXPECT_FALSE(u.dangerousInsecureTransportProtocol || u.dangerousAcceptInvalidCerts ||
               u.dangerousAcceptInvalidHostnames || u.allowDowngrades);
}

TEST(UpdaterSettings, FacilityRefusesInsecureEndpointsAndAMissingKey) {
  constexpr const char* kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";
  constexpr const char* kNoKey = "The updater `pubkey` setting is required.";
  const struct {
    std::vector<std::string> endpoints;
    bool insecure_allowed;
    bool has_key;
    std::optional<std::string> refusal;
  } kCases[] = {
      {context().config.updater.endpoints, false, true, std::nullopt},
      {{"HTTPS://updates.example/latest.json"}, false, true, std::nullopt},
      {{"https://a.example/latest.json", "http://b.example/latest.json"}, false, true, kInsecure},
      {{"http://b.example/latest.json"}, true, true, std::nullopt},
      {{"updates.example/https://latest.json"}, false, true, kInsecure},
      {{"httpsx://a.example/latest.json"}, false, true, kInsecure},
      {{"no scheme at all"}, false, true, kInsecure},
      {context().config.updater.endpoints, false, false, kNoKey},
  };
  for (const auto& c : kCases) {
    UpdaterSettings s = context().config.updater;
    s.endpoints = c.endpoints;
    s.dangerousInsecureTransportProtocol = c.insecure_allowed;
    // Clearing the key alone yields the missing-key refusal, even with valid endpoints.
    if (!c.has_key) s.pubkey.clear();
    EXPECT_EQ(updater_settings_refusal(s), c.refusal) << c.endpoints.front();
  }
}

// The key must be a minisign public-key file whose comment names the key id it carries;
// an updater fed a mangled key would refuse every release.
TEST(UpdaterSettings, PubkeyIsAMinisignPublicKeyFile) {
  const std::string& pubkey = context().config.updater.pubkey;
  EXPECT_EQ(pubkey.size(), 152u);
  // pubkey is base64 of the whole key file: a comment line, then the base64 key line ending in a
  // line feed.
  const std::string file = base64_decode(pubkey);
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = file.substr(0, nl), key_line = file.substr(nl + 1);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(comment.rfind(prefix, 0), 0u) << comment;
  const std::string key_id_hex = comment.substr(prefix.size());
  ASSERT_EQ(key_id_hex.size(), 16u);
  ASSERT_FALSE(key_line.empty());
  EXPECT_EQ(key_line.back(), '\n');
  // The key line, decoded without its line feed, is 42 bytes: a 2-byte algorithm tag, then the key
  // id in bytes 2 to 9, then the rest.
  const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The id is stored little-endian; the comment shows it as a big-endian hex number.
  std::string shown;
  // Walks from byte 9 down to byte 2, writing each as two upper-case hex digits, 16 in all, to
  // compare with the comment's id.
  for (int i = 9; i >= 2; --i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    shown += b;
  }
  EXPECT_EQ(shown, key_id_hex);
}

TEST(DefaultWindowIcon, IsAWhiteMarkOnARoundedRedSquare) {
  const Icon icon = context().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixel (x, y) starts at (y*32 + x)*4; for (16, 1) that is 192.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "rounded corner is transparent";
  EXPECT_EQ(px(31, 31)[3], 0);
  const std::uint8_t* edge = px(16, 1);  // on the square, outside the mark
  EXPECT_EQ(edge[0], 0xd0);
  EXPECT_EQ(edge[1], 0x00);
  EXPECT_EQ(edge[2], 0x00);
  EXPECT_EQ(edge[3], 0xff);
  int white = 0, red = 0;
  // Counts fully opaque pixels that are exactly white or exactly the red read at (16, 1).
  for (int i = 0; i < 32 * 32; ++i) {
    const std::uint8_t* p = &icon.rgba[static_cast<std::size_t>(i * 4)];
    if (p[3] == 0xff && p[0] == 0xff && p[1] == 0xff && p[2] == 0xff) ++white;
    if (p[3] == 0xff && p[0] == 0xd0 && p[1] == 0 && p[2] == 0) ++red;
  }
  EXPECT_GT(white, 60) << "the mark is visible";
  EXPECT_GT(red, white) << "on a red ground";
}

TEST(AppContextThread, LeavesTheContextWithItsAssetsInTheSlot) {
  AppContextSlot slot;
  // Fills slot with either the context or the failure text that the next check prints.
  app_context_thread(embedded_assets(), slot);
  ASSERT_TRUE(slot.context.has_value()) << slot.failure;
  ASSERT_NE(slot.context->assets, nullptr);
  EXPECT_TRUE(slot.context->assets->get("/index.html").has_value());
  EXPECT_EQ(slot.context->config.windowDefinitions.size(), 1u);
}

}  // namespace
}  // namespace korvane_config
