// minisign public keys and signatures as the updater reads them. Accepted means well formed:
// the line the parser took is exactly the standard base64 of what it returns, so no other
// spelling (other alphabets, missing or extra padding, stray bytes, non-zero padding bits) gets
// through. Each accepted pair is then run through verification.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/minisign.h"

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool holds_line(std::string_view text, std::string_view wanted) {
  for (std::string_view line : lines_of(text)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line == wanted) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const platform::Result<platform::minisign::PublicKey> key = platform::minisign::parse_public_key(text);
  if (key.ok()) {
    std::vector<std::uint8_t> bytes = {'E', 'd'};
    append(bytes, key.value().key_id);
    append(bytes, key.value().key);
    FUZZ_CHECK(holds_line(text, base64(bytes)), text);
    FUZZ_CHECK(!platform::minisign::key_id_text(key.value().key_id).empty(), text);
  }

  platform::Result<platform::minisign::Signature> signature = platform::minisign::parse_signature(text);
  if (signature.ok()) {
    const platform::minisign::Signature& s = signature.value();
    std::vector<std::uint8_t> bytes = {'E', static_cast<std::uint8_t>(s.prehashed ? 'D' : 'd')};
    append(bytes, s.key_id);
    append(bytes, s.signature);
    FUZZ_CHECK(holds_line(text, base64(bytes)), text);
    std::vector<std::uint8_t> global;
    append(global, s.global_signature);
    FUZZ_CHECK(holds_line(text, base64(global)), text);
    FUZZ_CHECK(s.trusted_comment.find('\n') == std::string::npos, text);
    FUZZ_CHECK(text.find("trusted comment: " + s.trusted_comment) != std::string_view::npos, text);
    // Verified against a key made in this process, which no input can have signed with.
    static const platform::minisign::PublicKey fresh = [] {
      platform::minisign::PublicKey k;
      std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
      FUZZ_CHECK(sodium_init() >= 0, "");
      crypto_sign_keypair(k.key.data(), secret.data());
      return k;
    }();
    platform::minisign::PublicKey other = fresh;
    other.key_id = s.key_id;
    FUZZ_CHECK(!platform::minisign::verify(other, s, text).ok(), text);
  }
  return 0;
}
