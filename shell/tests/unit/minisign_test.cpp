// minisign verification against keys and signatures made by Debian's minisign at test time.
#include "platform/minisign.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "../common/release_kit.h"
#include "../common/scratch_dir.h"

namespace platform::minisign {
namespace {

using korvane_test::make_signing_key;
using korvane_test::ScratchDir;
using korvane_test::sign_file;
using korvane_test::write_file;

// Pairs the parsed public key with the parsed signature, so each test case can call verify or
// build a Verifier without parsing the key and signature again.
struct Signed {
  PublicKey key;
  Signature signature;
};

// Overwrites "release" in the scratch directory with `content`, signs it with `k`, and parses both
// the key and the signature; a parse failure is recorded as a test failure before the values are
// read.
Signed sign(const ScratchDir& dir, const korvane_test::SigningKey& k, const std::string& content,
            const std::string& comment, bool legacy) {
  write_file(dir.path() / "release", content);
  auto key = parse_public_key(k.public_text());
  auto sig = parse_signature(sign_file(k, dir.path() / "release", comment, legacy));
  EXPECT_TRUE(key.ok() && sig.ok());
  return {key.value(), sig.value()};
}

TEST(Minisign, VerifiesBothAlgorithmsWholeAndStreamed) {
  ScratchDir dir;
  auto k = make_signing_key(dir.path() / "key");
  std::string content(200000, 'x');
  // The byte pattern varies along the file, so a chunk fed at the wrong offset changes the hash;
  // for example, at i = 1 the byte is 7919 % 251 = 138.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    Signed s = sign(dir, k, content, "timestamp:1\tfile:release\tversion:1.2.0", legacy);
    EXPECT_EQ(s.signature.prehashed, !legacy);

    // On success verify yields the trusted comment, which is compared with the text given at
    // signing.
    auto whole = verify(s.key, s.signature, content);
    ASSERT_TRUE(whole.ok()) << whole.error().text;
    EXPECT_EQ(whole.value(), "timestamp:1\tfile:release\tversion:1.2.0");

    Verifier streamed(s.key, s.signature);
    // 4093 does not divide 200000: 48 full chunks cover 196464 bytes, and a last chunk of 3536 is
    // left, so a final short update is exercised.
    for (std::size_t at = 0; at < content.size(); at += 4093)
      streamed.update(content.data() + at, std::min<std::size_t>(4093, content.size() - at));
    auto result = streamed.finish(dir.path() / "release");
    ASSERT_TRUE(result.ok()) << result.error().text;
  }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  ScratchDir dir;
  auto k = make_signing_key(dir.path() / "key");
  auto other = make_signing_key(dir.path() / "other");
  const std::string content = "the release";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    Signed s = sign(dir, k, content, "version:1.2.0", legacy);

    // Only the last letter differs from the signed content, so the file signature fails while the
    // key id and comment still match.
    auto changed = verify(s.key, s.signature, "the releasE");
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().text, "the release signature does not match the downloaded file");

    // Works on a copy, so `s.signature` stays intact for the key checks that follow.
    Signature forged_comment = s.signature;
    forged_comment.trusted_comment = "version:9.9.9";
    auto comment = verify(s.key, forged_comment, content);
    ASSERT_FALSE(comment.ok());
    EXPECT_EQ(comment.error().text, "the trusted comment of the release signature does not verify");

    auto other_key = parse_public_key(other.public_text());
    ASSERT_TRUE(other_key.ok());
    auto wrong = verify(other_key.value(), s.signature, content);
    ASSERT_FALSE(wrong.ok());
    // The message names the signature's key id first and the expected key's id second.
    EXPECT_NE(wrong.error().text.find("signed with another key (key id " + key_id_text(s.signature.key_id) +
                                      ", expected " + key_id_text(other_key.value().key_id) + ")"),
              std::string::npos)
        << wrong.error().text;

    // The same key id with another key's bytes: the id matches, the signature does not.
    PublicKey impostor = other_key.value();
    // Keeps another key's bytes under the signer's id, so verification cannot rest on the id
    // alone.
    impostor.key_id = s.key.key_id;
    EXPECT_FALSE(verify(impostor, s.signature, content).ok());
  }
}

TEST(Minisign, KeyIdTextDropsLeadingZerosAsMinisignPrintsIt) {
  // Key ids are stored little-endian; a random key has a leading zero digit one time in sixteen.
  const struct {
    // The bytes are stored little-endian and printed most significant first, so in the first row
    // the top byte 0x0A comes out as "A" and the rest follow as "F5E3E13BB5E114".
    std::array<std::uint8_t, 8> id;
    const char* text;
  } rows[] = {
      {{0x14, 0xE1, 0xB5, 0x3B, 0xE1, 0xE3, 0xF5, 0x0A}, "AF5E3E13BB5E114"},
      {{0x14, 0xE1, 0xB5, 0x3B, 0xE1, 0xE3, 0xF5, 0xCA}, "CAF5E3E13BB5E114"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  // Per the last row, an all-zero id still prints one digit.
  for (const auto& row : rows) EXPECT_EQ(key_id_text(row.id), row.text);
}

TEST(Minisign, KeyIdTextMatchesMinisign) {
  ScratchDir dir;
  auto k = make_signing_key(dir.path() / "key");
  const std::string text = k.public_text();
  auto key = parse_public_key(text);
  ASSERT_TRUE(key.ok());
  // minisign names the id in the untrusted comment: "minisign public key <ID>".
  EXPECT_NE(text.find("public key " + key_id_text(key.value().key_id)), std::string::npos) << text;
  // The base64 line alone is a key too.
  auto line_only = parse_public_key(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(line_only.ok());
  EXPECT_EQ(line_only.value().key, key.value().key);
}

TEST(Minisign, RefusesMalformedTexts) {
  constexpr struct {
    const char* label;
    const char* text;
  } kKeys[] = {
      {"empty", ""},
      {"comment only", "untrusted comment: x\n"},
      {"not base64", "untrusted comment: x\n!!!!\n"},
      {"short", "untrusted comment: x\nRWQ=\n"},
  };
  for (const auto& c : kKeys) EXPECT_FALSE(parse_public_key(c.text).ok()) << c.label;

  ScratchDir dir;
  auto k = make_signing_key(dir.path() / "key");
  // libsodium's decoder would read a byte from 0x80 up as a letter: only the alphabet is a key.
  std::string high = k.public_text();
  // Puts a byte from 0x80 up inside the base64 line, 20 characters past the comment line.
  high[high.find('\n') + 20] = '\xFE';
  EXPECT_FALSE(parse_public_key(high).ok());
  write_file(dir.path() / "f", "x");
  const std::string good = sign_file(k, dir.path() / "f", "version:1.0.0");
  ASSERT_TRUE(parse_signature(good).ok());
  std::string crlf;
  // Rewrites every LF as CRLF; the signature must still parse.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(parse_signature(crlf).ok());

  // `l1`, `l2` and `l3` end the untrusted comment, the signature line and the trusted comment
  // line; the global signature follows.
  const std::size_t l1 = good.find('\n'), l2 = good.find('\n', l1 + 1), l3 = good.find('\n', l2 + 1);
  const std::string line2 = good.substr(l1 + 1, l2 - l1 - 1);
  std::string unknown_alg = line2;
  // Changing the first base64 character changes the leading bytes that name the algorithm.
  unknown_alg[0] = 'A';  // base64 "R" of "E" becomes another first byte
  const std::string kBad[] = {
      "",
      good.substr(0, l3 + 1),                                                   // no global signature
      good.substr(l1 + 1),                                                      // no untrusted comment
      good.substr(0, l2 + 1) + "comment: x\n" + good.substr(l3 + 1),            // no "trusted comment: "
      good.substr(0, l1 + 1) + unknown_alg + good.substr(l2),                   // unknown algorithm
      good.substr(0, l1 + 1) + line2.substr(0, line2.size() - 4) + good.substr(l2),  // short signature
  };
  for (const auto& text : kBad) EXPECT_FALSE(parse_signature(text).ok()) << text;
}

}  // namespace
}  // namespace platform::minisign
