// The asset folder compiled into the shell: the splash page, stored Brotli-compressed.
//
// Thread rules: an AssetTable is immutable after construction; `get` may be called from any
// thread at once. The compressed bytes it refers to live in the executable's read-only data
// (or, in tests, in storage the caller keeps alive for the table's lifetime).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_config {

class AssetTable {
 public:
  // Asset path (with its leading "/") to the asset's Brotli stream. The spans are borrowed.
  using Entries = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;

  AssetTable() = default;
  explicit AssetTable(Entries entries) : entries_(std::move(entries)) {}

  // Decompresses the asset stored under exactly `path` (byte-for-byte match, no
  // normalisation: "/", "index.html" and "/index.htm" are not "/index.html") into a new
  // buffer. Nothing is cached; every call decompresses again. Returns nothing for an unknown
  // path. A stored stream that does not decode is a build fault and panics (throws
  // std::logic_error), it is never served as a partial page.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  [[nodiscard]] const Entries& entries() const { return entries_; }

  // Hashes of inline scripts and styles for a content security policy. No policy is
  // configured, so both stay empty and no backend applies them.
  [[nodiscard]] const std::vector<std::string>& global_policy_hashes() const { return global_hashes_; }
  [[nodiscard]] const std::map<std::string, std::vector<std::string>>& page_policy_hashes() const {
    return page_hashes_;
  }

 private:
  Entries entries_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

// The table generated at build time from shell/ui (one entry, "/index.html"). Cheap: the
// entries point into read-only data.
[[nodiscard]] AssetTable embedded_assets();

// Decodes one complete Brotli stream. Returns nothing when `compressed` is not a complete,
// valid stream (truncated, corrupt, or followed by trailing bytes).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(
    std::span<const std::uint8_t> compressed);

}  // namespace korvane_config
