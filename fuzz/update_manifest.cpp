// A release manifest as the updater reads it: the body parsed as JSON under the depth limit, then
// the record read against the running version; and the semantic versions the manifest and the
// signature's trusted comment carry.
//
// An input that starts with byte 0x01 is a document too long for the fuzzer's input length,
// written compactly: 0x01, a count (three bytes, big-endian), then prefix 0x00 open 0x00 close
// 0x00 suffix; the document is prefix, count times open, count times close, suffix. The corpus
// holds such a document nested 200,000 arrays deep (past the depth that once exhausted the stack
// of a deep copy) and one larger than the HTTP client's answer limit (a 5 MiB "notes"), next to
// a short deep one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "config/semver.h"
#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/updater.h"

namespace {

constexpr std::string_view kRunning = "1.1.2";

std::shared_ptr<const platform::UpdaterConfig> config(bool allow_downgrades) {
  platform::UpdaterConfig c;
  c.current_version = std::string(kRunning);
  c.allow_downgrades = allow_downgrades;
  return std::make_shared<const platform::UpdaterConfig>(std::move(c));
}

// Accepted only in the strict form, which is then its own canonical text.
void check_version(std::string_view text) {
  std::optional<korvane_config::Version> v = korvane_config::parse_version(text);
  if (!v) return;
  FUZZ_CHECK(korvane_config::to_string(*v) == text, text);
  FUZZ_CHECK(text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") ==
                 std::string_view::npos,
             text);
  FUZZ_CHECK(korvane_config::compare_versions(*v, *v) == std::strong_ordering::equal, text);
}

// `shown` is the document's text, for the failure report.
void check_manifest(const nlohmann::json& manifest, std::string_view shown, bool allow_downgrades) {
  static const auto running = korvane_config::parse_version(kRunning);
  platform::Result<std::optional<platform::UpdateRecord>> read =
      platform::read_release_manifest(config(allow_downgrades), manifest);
  if (!read.ok()) {
    FUZZ_CHECK(!read.error().text.empty(), shown);
    return;
  }
  // Accepted: a string "version" in the strict form, newer than the running one unless
  // downgrades are allowed; a record only with this platform's "url" and "signature" strings.
  FUZZ_CHECK(manifest.is_object() && manifest.contains("version") && manifest["version"].is_string(), shown);
  const std::string version = manifest["version"].get<std::string>();
  const auto announced = korvane_config::parse_version(version);
  FUZZ_CHECK(announced.has_value(), shown);
  const auto order = korvane_config::compare_versions(*announced, *running);
  if (!read.value()) {
    FUZZ_CHECK(order == std::strong_ordering::equal || (order == std::strong_ordering::less && !allow_downgrades), shown);
    return;
  }
  FUZZ_CHECK(order == std::strong_ordering::greater || (order == std::strong_ordering::less && allow_downgrades), shown);
  const platform::UpdateRecord& record = *read.value();
  const nlohmann::json& release = manifest["platforms"][platform::UPDATE_PLATFORM_KEY];
  FUZZ_CHECK(release.is_object(), shown);
  FUZZ_CHECK(release["url"].is_string() && release["url"].get<std::string>() == record.download_url, shown);
  FUZZ_CHECK(release["signature"].is_string() && release["signature"].get<std::string>() == record.signature, shown);
  FUZZ_CHECK(record.version == version && record.current_version == kRunning, shown);
  // Only what the flow reads is kept, each member of its own type or absent.
  auto string_member = [&](const char* name) -> std::optional<std::string> {
    auto it = manifest.find(name);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  FUZZ_CHECK(record.notes == string_member("notes"), shown);
  FUZZ_CHECK(record.minimum_version == string_member("minimumVersion"), shown);
  // What the download does next with the record's texts, up to the network.
  if (auto signature = platform::minisign::parse_signature(record.signature); signature.ok())
    (void)korvane_config::signed_version_refusal(signature.value().trusted_comment, record.version, true);
}

// The document an input stands for (see the head of this file); nothing when it would be larger
// than the HTTP client's answer limit, which refuses such an answer before anything parses it.
std::optional<std::string> expand(std::string_view input) {
  if (input.size() < 4 || input[0] != '\x01') return std::string(input);
  const std::size_t count = (static_cast<std::size_t>(static_cast<unsigned char>(input[1])) << 16) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(input[2])) << 8) |
                            static_cast<unsigned char>(input[3]);
  std::string_view rest = input.substr(4);
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const std::size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) return std::string(input);
    parts[i] = rest.substr(0, zero);
    rest.remove_prefix(zero + 1);
  }
  parts[3] = rest;
  const std::size_t total = parts[0].size() + parts[3].size() + (parts[1].size() + parts[2].size()) * count;
  if (total > platform::HTTP_MAX_ANSWER_BYTES) return std::nullopt;
  // A long document costs a long parse under the sanitizers and reaches no code a shorter one
  // misses, except by its nesting: beyond 64 KiB only single-byte units (brackets) expand, up to
  // 1 MiB; any other document stands for itself unexpanded.
  const bool nesting = parts[1].size() <= 1 && parts[2].size() <= 1;
  if (total > (nesting ? (1u << 20) : (64u << 10))) return std::string(input);
  std::string out;
  out.reserve(total);
  out += parts[0];
  for (std::string_view unit : {parts[1], parts[2]}) {
    if (unit.size() == 1) {
      out.append(count, unit[0]);
    } else {
      for (std::size_t i = 0; i < count; ++i) out += unit;
    }
  }
  out += parts[3];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The version rules on the input as it came (they read single fields, never a whole body).
  check_version(input);
  (void)korvane_config::signed_version_refusal(input, kRunning, true);
  (void)korvane_config::signed_version_refusal(input, kRunning, false);
  const std::optional<std::string> expanded = expand(input);
  if (!expanded) return 0;
  const std::string& text = *expanded;

  platform::HttpResponse response;
  response.status = 200;
  response.body = text;
  platform::Result<nlohmann::json> manifest = response.json();
  // The text reader agrees with the body's parser: refused exactly when the parse is.
  const bool read_text_ok = platform::read_release_manifest(config(false), std::string_view(text)).ok();
  if (!manifest.ok()) {
    FUZZ_CHECK(!read_text_ok, text);
    return 0;
  }
  if (manifest.value().is_object())
    if (auto it = manifest.value().find("version"); it != manifest.value().end() && it->is_string())
      check_version(it->get<std::string>());
  check_manifest(manifest.value(), text, false);
  check_manifest(manifest.value(), text, true);
  return 0;
}
