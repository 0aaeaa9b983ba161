/*
 * Tests attachment encryption and decryption, both in one call and in chunks. A fixed ciphertext
 * and description tie decryption to a result computed elsewhere, while round trips over many sizes
 * tie the encryptor and decryptor to each other. The remaining tests cover the order the streaming
 * types demand: a decryptor hashes all the ciphertext, verifies, then decrypts, and an encryptor
 * takes no more data after finish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "matrix/media/attachment.hpp"

namespace zirk::matrix::media {
namespace {

namespace bj = boost::json;

Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  // Takes two digits at a time; an odd last digit would be dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // The product is cut to one byte, so the values run 7, 38, 69 and repeat after 256 bytes. Chunks
  // swapped or decrypted at the wrong offset therefore show up in most positions.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// Computed with `openssl enc -aes-256-ctr -K 000102...1f -iv f0e1d2c3b4a59687000000000000fffe` and checked with
// Python's cryptography package. The counter block ends in fffe so that the 47 bytes cross two carries of the
// block counter.
constexpr const char* known_plaintext = "Attachments in encrypted rooms are AES-256-CTR.";
constexpr const char* known_ciphertext =
    "58c0a2418b3c34035321b69c6ee079f449cfd3c85ff7307156c2dac0685a4e495e78bd47805f7d2bf2c17d7a3f3e32";
constexpr const char* known_file = R"({
  "url": "mxc://example.org/known",
  "v": "v2",
  "key": {"alg": "A256CTR", "ext": true, "k": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
          "key_ops": ["encrypt", "decrypt"], "kty": "oct"},
  "iv": "8OHSw7SllocAAAAAAAD//g",
  "hashes": {"sha256": "r8JMvMBPPb3eQMGl9K4t3gxKmqclyVdaOaB+62qxtJg"}
})";

// Goes through the real parser, so the known-answer tests also depend on the description being
// read correctly.
EncryptedFile known() {
  const bj::value value = bj::parse(known_file);
  auto file = parse_encrypted_file(json::ObjectRef(value.as_object()));
  EXPECT_TRUE(file) << file.error().chain_text();
  return *file;
}

// The URL is the same each time, so two descriptions are equal exactly when their secrets are.
EncryptedFile describe(const AttachmentSecrets& secrets) {
  return {{"example.org", "media"}, secrets};
}

TEST(Attachment, DecryptsAKnownAnswer) {
  const Bytes ciphertext = from_hex(known_ciphertext);
  auto plaintext = decrypt_attachment(ciphertext, known());
  ASSERT_TRUE(plaintext) << plaintext.error().chain_text();
  EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()), known_plaintext);
}

// Neither 5 nor 7 divides the 16-byte AES block, so chunks end inside blocks and the decryptor
// must carry on within the keystream. The 47 bytes end with a hash chunk of 2 and a decrypt chunk
// of 5.
TEST(Attachment, StreamingDecryptionInPlaceMatchesTheKnownAnswer) {
  Bytes data = from_hex(known_ciphertext);
  auto decryptor = AttachmentDecryptor::create(known());
  ASSERT_TRUE(decryptor);
  // The whole hash pass has to come before the first decrypt, which overwrites the same buffer
  // with plaintext.
  for (std::size_t at = 0; at < data.size(); at += 5) {
    ASSERT_TRUE(decryptor->hash(ByteView(data).subspan(at, std::min<std::size_t>(5, data.size() - at))));
  }
  ASSERT_TRUE(decryptor->verify());
  for (std::size_t at = 0; at < data.size(); at += 7) {
    const std::size_t n = std::min<std::size_t>(7, data.size() - at);
    ASSERT_TRUE(decryptor->decrypt(ByteView(data).subspan(at, n), std::span(data).subspan(at, n)));
  }
  EXPECT_EQ(std::string(data.begin(), data.end()), known_plaintext);
}

TEST(Attachment, RoundTripsWholeAndChunked) {
  // Sizes around the AES block, across many block-counter carries, and empty.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 255, 4095, 4096, 4097, 70'001};
  // The largest chunk still splits the largest file, 70,001 bytes, into 65,536 and 4,465.
  const std::size_t chunks[] = {1, 7, 16, 1000, 65'536};
  for (std::size_t size : sizes) {
    const Bytes plaintext = pattern(size);
    auto whole = encrypt_attachment(plaintext);
    ASSERT_TRUE(whole) << whole.error().chain_text();
    ASSERT_EQ(whole->ciphertext.size(), size);
    auto back = decrypt_attachment(whole->ciphertext, describe(whole->secrets));
    ASSERT_TRUE(back) << size << ": " << back.error().chain_text();
    EXPECT_EQ(*back, plaintext) << size;

    // Written in chunks but read in one call, so the streaming encryptor must agree with the
    // whole-buffer decryptor.
    for (std::size_t chunk : chunks) {
      // Leaves out 70,001 calls of one byte each; the smaller sizes cover single-byte chunks.
      if (chunk == 1 && size > 5000) continue;
      auto encryptor = AttachmentEncryptor::create();
      ASSERT_TRUE(encryptor);
      Bytes ciphertext = plaintext;  // encrypted in place, chunk by chunk
      // For size 0 the loop does not run, so finish is called without any data and must still give
      // secrets that decrypt.
      for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        ASSERT_TRUE(encryptor->encrypt(ByteView(ciphertext).subspan(at, n), std::span(ciphertext).subspan(at, n)));
      }
      auto secrets = encryptor->finish();
      ASSERT_TRUE(secrets);
      auto decrypted = decrypt_attachment(ciphertext, describe(*secrets));
      ASSERT_TRUE(decrypted) << size << "/" << chunk << ": " << decrypted.error().chain_text();
      EXPECT_EQ(*decrypted, plaintext) << size << "/" << chunk;
    }
  }
}

// The same key and IV would give the same CTR keystream for two files, and combining their
// ciphertexts would then cancel it out. The zero half of the IV leaves the block counter 64 bits
// to grow before it could carry into the other half.
TEST(Attachment, EachFileGetsFreshSecretsWithTheCounterAtZero) {
  const Bytes plaintext = pattern(64);
  auto a = encrypt_attachment(plaintext);
  auto b = encrypt_attachment(plaintext);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secrets.key, b->secrets.key);
  // Compares the first eight bytes alone, as the counter half is the same in both files.
  EXPECT_FALSE(std::equal(a->secrets.iv.begin(), a->secrets.iv.begin() + 8, b->secrets.iv.begin()));
  for (const auto* secrets : {&a->secrets, &b->secrets}) {
    EXPECT_TRUE(std::all_of(secrets->iv.begin() + 8, secrets->iv.end(), [](std::uint8_t x) { return x == 0; }));
  }
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->ciphertext, plaintext);
}

// Ties to_json to parse_encrypted_file: the secrets must survive the trip unchanged and still open
// the ciphertext.
TEST(Attachment, WrittenDescriptionDecryptsAfterParsing) {
  auto encrypted = encrypt_attachment(pattern(100));
  ASSERT_TRUE(encrypted);
  const bj::object object = to_json(describe(encrypted->secrets));
  auto file = parse_encrypted_file(json::ObjectRef(object));
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_EQ(*file, describe(encrypted->secrets));
  auto plaintext = decrypt_attachment(encrypted->ciphertext, *file);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(*plaintext, pattern(100));
}

TEST(Attachment, RefusesTamperedCiphertextOrHash) {
  const Bytes good = from_hex(known_ciphertext);
  struct Case {
    const char* name;
    Bytes ciphertext;
    EncryptedFile file;
  };
  std::vector<Case> cases;
  {
    Bytes flipped = good;
    // In CTR mode a flipped ciphertext bit flips the same plaintext bit and nothing else, so
    // without the hash this change would go unnoticed.
    flipped[20] ^= 0x01;
    cases.push_back({"flipped bit", flipped, known()});
    cases.push_back({"truncated", Bytes(good.begin(), good.end() - 1), known()});
    Bytes extended = good;
    extended.push_back(0);
    cases.push_back({"extended", extended, known()});
    cases.push_back({"empty", Bytes{}, known()});
    EncryptedFile wrong_hash = known();
    // Changes the last byte of the hash, while the next test changes the first, so a comparison
    // that stops short at either end would be found.
    wrong_hash.secrets.sha256[31] ^= 0x80;
    cases.push_back({"tampered hash", good, wrong_hash});
  }
  for (const auto& c : cases) {
    auto plaintext = decrypt_attachment(c.ciphertext, c.file);
    ASSERT_FALSE(plaintext) << c.name;
    EXPECT_EQ(plaintext.error().message(), "attachment hash mismatch") << c.name;
  }
}

// Covers three states: hashed but not verified, verified with a bad result, and verified with a
// good one. Only the last may decrypt.
TEST(Attachment, DecryptorReleasesNothingBeforeAGoodHash) {
  const Bytes ciphertext = from_hex(known_ciphertext);
  Bytes out(ciphertext.size(), 0);

  auto unchecked = AttachmentDecryptor::create(known());
  ASSERT_TRUE(unchecked);
  ASSERT_TRUE(unchecked->hash(ciphertext));
  // All the bytes are hashed here, but without verify nothing has been compared yet.
  EXPECT_FALSE(unchecked->decrypt(ciphertext, out));

  EncryptedFile wrong_hash = known();
  wrong_hash.secrets.sha256[0] ^= 0x01;
  auto refused = AttachmentDecryptor::create(wrong_hash);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->hash(ciphertext));
  auto verdict = refused->verify();
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "attachment hash mismatch");
  // A failed check is final: decrypting and a second verify both fail. The buffer began as zeros,
  // so the check for zeros below shows that no plaintext was written before the refusal.
  EXPECT_FALSE(refused->decrypt(ciphertext, out));
  EXPECT_FALSE(refused->verify());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t x) { return x == 0; }));

  auto checked = AttachmentDecryptor::create(known());
  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->hash(ciphertext));
  ASSERT_TRUE(checked->verify());
  // Bytes hashed after the verdict would not be covered by it. The short output span on the next
  // line is refused as well, although this decryptor is allowed to decrypt.
  EXPECT_FALSE(checked->hash(ciphertext));
  EXPECT_FALSE(checked->decrypt(ciphertext, std::span(out).first(3)));
}

TEST(Attachment, EncryptorIsDoneAfterFinish) {
  auto encryptor = AttachmentEncryptor::create();
  ASSERT_TRUE(encryptor);
  Bytes out(4);
  // The output is one byte shorter than the input. The refusal does not use up the encryptor,
  // since finish still succeeds on the next line.
  EXPECT_FALSE(encryptor->encrypt(pattern(4), std::span(out).first(3)));
  ASSERT_TRUE(encryptor->finish());
  EXPECT_FALSE(encryptor->encrypt(pattern(4), out));
  EXPECT_FALSE(encryptor->finish());
}

}  // namespace
}  // namespace zirk::matrix::media
