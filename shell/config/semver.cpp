/*
 * Parses, orders and prints semantic versions, and decides whether a release's signed version
 * matches the version its manifest announced. parse_version takes the build metadata off at the
 * first '+', then the pre-release at the first '-' of what is left, then reads exactly three
 * dot-separated numbers. compare_versions orders the numbers, then the pre-release lists through
 * compare_identifier, and never looks at build metadata. signed_version_refusal finds the signed
 * version in the comment's tab-separated fields and compares it with parse_version and ==.
 */
#include "config/semver.h"

#include <algorithm>

namespace korvane_config {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Rejects "", "01" and "1a", but accepts "0".
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit passes UINT64_MAX: 18446744073709551615 parses, while
    // 18446744073709551616 fails here on its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers; `numeric_strict` forbids leading zeros in numeric ones
// (pre-release), build metadata allows them.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_strict) {
  std::vector<std::string> ids;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // An empty identifier fails here, so "", "a..b", ".a" and "a." all give nothing.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    // Leading zeros are refused only for purely numeric identifiers: "01" fails, while "0a" and
    // "-01" pass.
    if (numeric_strict && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    ids.emplace_back(id);
    if (dot == std::string_view::npos) return ids;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger one; any length is fine.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts before any alphanumeric one, so "1" < "alpha"; two alphanumeric
  // ones compare bytewise in ASCII, so "Z" < "a".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // Build metadata is cut first, so a '-' inside it, as in "1.0.0+a-b", is never taken for a
  // pre-release.
  const std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // Only the first '-' starts the pre-release; later dashes belong to its identifiers, so
  // "1.0.0-rc-1" has the single identifier "rc-1".
  const std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::optional<std::uint64_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    parts[i] = parse_number(core.substr(0, dot));
    if (!parts[i]) return std::nullopt;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  v.major = *parts[0];
  v.minor = *parts[1];
  v.patch = *parts[2];
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // With equal common identifiers the longer list ranks higher: 1.0.0-rc < 1.0.0-rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::string to_string(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre_release[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
  return s;
}

std::optional<std::string> signed_version_refusal(std::string_view trusted_comment,
                                                  std::string_view announced,
                                                  bool require_signed_version) {
  constexpr std::string_view kKey = "version:";
  std::optional<std::string_view> signed_version;
  // Only the first field that begins with "version:" counts; fields after it are not read.
  for (std::string_view rest = trusted_comment;;) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.substr(0, kKey.size()) == kKey) {
      signed_version = field.substr(kKey.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    if (!require_signed_version) return std::nullopt;
    return std::string(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  }
  const auto signed_parsed = parse_version(*signed_version);
  const auto announced_parsed = parse_version(announced);
  // When either text fails to parse, the raw strings are compared instead, so "v1.2.0" matches
  // only "v1.2.0". When both parse, build metadata must match too.
  const bool equal = signed_parsed && announced_parsed ? *signed_parsed == *announced_parsed
                                                       : *signed_version == announced;
  if (equal) return std::nullopt;
  return "The update was signed for version " + std::string(*signed_version) +
         " but the update endpoint announced version " + std::string(announced) +
         ". The endpoint response may have been tampered with to force installing a different release.";
}

}  // namespace korvane_config
