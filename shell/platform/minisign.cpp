#include "platform/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// libsodium's own initialisation is idempotent and thread-safe; every entry point calls it
// because verification may run before anything else in the process touched libsodium.
Result<void> ensure_sodium() {
  if (sodium_init() < 0) return Error{"libsodium cannot be initialised"};
  return {};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes standard base64 (with padding) that must come out exactly `size` bytes long.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view b64, std::size_t size, const char* what) {
  // libsodium's decoder takes bytes from 0x80 up for letters of the alphabet, so a line is
  // checked against the alphabet first: only one spelling of a key or signature is accepted.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  const bool plain = b64.find_first_not_of(kAlphabet) == std::string_view::npos;
  std::vector<std::uint8_t> out(size + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (!plain ||
      sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len != size)
    return Error{std::string(what) + " is not valid base64 of " + std::to_string(size) + " bytes"};
  out.resize(size);
  return out;
}

// A read-only mapping of a whole file, unmapped when it goes out of scope.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr && data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  Result<void> open(const std::filesystem::path& path) {
    // The mapping stays valid once the descriptor is closed.
    // The release file lies in a folder of the temporary folder: whatever was put in its place,
    // only a regular file is read, and opening never waits.
    Result<UniqueFd> opened = open_regular_file(path, O_RDONLY);
    if (!opened.ok()) return Error{"open " + path.string() + ": " + opened.error().text};
    const UniqueFd fd = std::move(opened).value();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error{"stat " + path.string() + ": " + std::strerror(errno)};
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (data_ == MAP_FAILED) return Error{"map " + path.string() + ": " + std::strerror(errno)};
    }
    return {};
  }
  const std::uint8_t* data() const {
    static const std::uint8_t empty = 0;
    return size_ == 0 ? &empty : static_cast<const std::uint8_t*>(data_);
  }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // Stored little-endian; minisign prints the 64-bit number in hex without leading zeros, so the
  // same key reads the same in its key file and in our messages.
  static const char* const kHex = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = key_id.size(); i-- > 0;) {
    text += kHex[key_id[i] >> 4];
    text += kHex[key_id[i] & 0xF];
  }
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : text.substr(first);
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (auto ready = ensure_sodium(); !ready.ok()) return ready.error();
  std::string_view line;
  for (std::string_view l : split_lines(text)) {
    l = trim(l);
    if (l.empty() || l.substr(0, kUntrusted.size()) == kUntrusted) continue;
    line = l;
    break;
  }
  if (line.empty()) return Error{"the minisign public key holds no key line"};
  auto bytes = decode_exact(line, 42, "the minisign public key");
  if (!bytes.ok()) return bytes.error();
  const auto& b = bytes.value();
  if (b[0] != 'E' || b[1] != 'd') return Error{"the minisign public key is not an Ed25519 key"};
  PublicKey key;
  std::memcpy(key.key_id.data(), b.data() + 2, 8);
  std::memcpy(key.key.data(), b.data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  if (auto ready = ensure_sodium(); !ready.ok()) return ready.error();
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return Error{"the release signature is not a minisign signature"};
  auto sig = decode_exact(trim(lines[1]), 74, "the release signature");
  if (!sig.ok()) return sig.error();
  auto global = decode_exact(trim(lines[3]), 64, "the global signature of the release signature");
  if (!global.ok()) return global.error();
  const auto& s = sig.value();
  Signature out;
  if (s[0] == 'E' && s[1] == 'D') out.prehashed = true;
  else if (s[0] == 'E' && s[1] == 'd') out.prehashed = false;
  else return Error{"the release signature uses an unsupported algorithm"};
  std::memcpy(out.key_id.data(), s.data() + 2, 8);
  std::memcpy(out.signature.data(), s.data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global.value().data(), 64);
  return out;
}

Verifier::Verifier(PublicKey key, Signature signature) : key_(key), signature_(std::move(signature)) {
  [[maybe_unused]] const int ready = sodium_init();  // parse_* already failed if it could not
  crypto_generichash_init(&hash_state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::update(const void* data, std::size_t size) {
  if (signature_.prehashed) crypto_generichash_update(&hash_state_, static_cast<const unsigned char*>(data), size);
}

Result<std::string> Verifier::finish(const std::filesystem::path& file) {
  if (signature_.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&hash_state_, digest.data(), digest.size());
    return check(digest.data(), digest.size());
  }
  MappedFile mapped;
  if (auto opened = mapped.open(file); !opened.ok()) return opened.error();
  return check(mapped.data(), mapped.size());
}

Result<std::string> Verifier::check(const std::uint8_t* message, std::size_t size) const {
  if (signature_.key_id != key_.key_id)
    return Error{"the release was signed with another key (key id " + key_id_text(signature_.key_id) +
                 ", expected " + key_id_text(key_.key_id) + ")"};
  if (crypto_sign_verify_detached(signature_.signature.data(), message, size, key_.key.data()) != 0)
    return Error{"the release signature does not match the downloaded file"};
  std::vector<std::uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global.data(), global.size(),
                                  key_.key.data()) != 0)
    return Error{"the trusted comment of the release signature does not verify"};
  return signature_.trusted_comment;
}

Result<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  Verifier verifier(key, signature);
  if (signature.prehashed) {
    verifier.update(message.data(), message.size());
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&verifier.hash_state_, digest.data(), digest.size());
    return verifier.check(digest.data(), digest.size());
  }
  return verifier.check(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
}

}  // namespace platform::minisign
