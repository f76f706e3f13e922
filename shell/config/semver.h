// Semantic versions (major.minor.patch[-pre-release][+build]) and the signed-version rule
// that the updater applies to every downloaded release. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_config {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;        // dot-separated identifiers, in order

  // Equal only when all five parts are equal, build metadata included (the signed-version
  // rule relies on this: 1.2.1+a is not the release 1.2.1+b).
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses the strict form: no leading "v", no blanks, numeric parts without leading zeros
// and within 64 bits, identifiers of [0-9A-Za-z-] that are never empty. Nothing otherwise.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Precedence order: numeric parts, then a pre-release sorts before its release, identifiers
// compared numerically when both are numeric, numeric before alphanumeric, a shorter list
// first when one is a prefix of the other. Build metadata is ignored, so two versions can
// compare equivalent without being ==.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

// The version text back in canonical form ("1.2.0-rc.1+b5").
[[nodiscard]] std::string to_string(const Version& v);

// The signed-version rule. `trusted_comment` is the verified trusted comment of a release's
// minisign signature, `announced` the version the release manifest gave. Returns the refusal
// text when the release must not be installed, nothing when it passes. The signed version is
// the rest of the first tab-separated field of the comment that begins with "version:".
// With `require_signed_version` false a comment without that field passes.
[[nodiscard]] std::optional<std::string> signed_version_refusal(std::string_view trusted_comment,
                                                                std::string_view announced,
                                                                bool require_signed_version);

}  // namespace korvane_config
