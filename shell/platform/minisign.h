// minisign public keys and signatures, verified with libsodium (Ed25519, BLAKE2b-512).
//
// Both signature algorithms of the format are accepted: "ED" signs the BLAKE2b-512 hash of the
// file (what `minisign -S` writes by default) and "Ed" signs the file itself. Every signature
// also carries a trusted comment, covered by a second, global signature over the file
// signature followed by the comment.
//
// Plain values and pure functions; any thread. Error texts are English and name what failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sodium.h>

#include "platform/result.h"

namespace platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", line end removed
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The text of a public-key file (an "untrusted comment:" line, then the base64 key line), or
// the base64 line alone.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// The text of a .minisig file: the untrusted comment, the base64 signature line, the
// "trusted comment: " line and the base64 global signature line. Line ends may be LF or CRLF.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// Verifies one signed file as its bytes arrive, so a large file is never held in memory.
// Checks in this order: the key id, the file signature, the global signature over the
// trusted comment. Not thread-safe: one caller feeds and finishes it.
class Verifier {
 public:
  Verifier(PublicKey key, Signature signature);

  // Takes the next bytes of the file. Hashes them for "ED"; nothing for "Ed".
  void update(const void* data, std::size_t size);
  // Verifies once every byte has been given to update(). `file` must hold those same bytes: an
  // "Ed" signature covers the file itself, which is then read back from disk (mapped, not
  // copied to the heap). Returns the verified trusted comment.
  [[nodiscard]] Result<std::string> finish(const std::filesystem::path& file);

 private:
  friend Result<std::string> verify(const PublicKey&, const Signature&, std::string_view);
  [[nodiscard]] Result<std::string> check(const std::uint8_t* message, std::size_t size) const;

  PublicKey key_;
  Signature signature_;
  crypto_generichash_state hash_state_{};
};

// Verifies `message` whole (small files, tests). Returns the verified trusted comment.
[[nodiscard]] Result<std::string> verify(const PublicKey& key, const Signature& signature,
                                         std::string_view message);

}  // namespace platform::minisign
