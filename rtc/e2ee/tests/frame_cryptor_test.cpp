/*
 * Checks frame encryption and decryption against recorded frames of another implementation and
 * against each other. Most tests build a sender's and a receiver's key provider, encrypt with the
 * one, decrypt with the other, and then look at the result, the kind of error and the key left in
 * the receiver's slot. Encryptors and decryptors look keys up in the provider they were given, so
 * a test changes keys through the provider and goes on using the same cryptor. The last test does
 * this while several threads encrypt and decrypt.
 */
#include "rtc/e2ee/frame_cryptor.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"

namespace zirk::rtc::e2ee {
namespace {

constexpr std::string_view alice = "@alice:example.org:ALICE";

// Reads two digits per byte, so "7801" gives 0x78 and 0x01. A single digit left over at the end is
// ignored.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// HKDF keeps the tests quick; the derivations themselves are checked against livekit-client below.
std::shared_ptr<KeyProvider> make_keys(KeyProviderOptions options = {}) {
  // PBKDF2 is replaced even when a test asks for it, so a test that depends on the derivation has
  // to create its provider through livekit_keys.
  if (options.key_derivation == KeyDerivation::pbkdf2) options.key_derivation = KeyDerivation::hkdf;
  return *KeyProvider::create(options);
}

// The key goes into slot 0, which makes it the current key and puts index 0 at the end of frames
// encrypted with it.
std::shared_ptr<KeyProvider> keys_with(ByteView key, KeyProviderOptions options = {}) {
  auto keys = make_keys(options);
  EXPECT_TRUE(keys->set_key(alice, 0, key));
  return keys;
}

const Bytes key_a(16, 0xa1);
const Bytes key_b(16, 0xb2);

// The size must be at least 1, because the first byte is overwritten with a fixed value after the
// random fill.
Bytes opus_frame(std::size_t size) {
  Bytes frame = random::bytes(size);
  frame[0] = 0x78;
  return frame;
}
// In VP8 the lowest bit of the first byte is clear for a key frame and set for a delta frame: 0x50
// is even, 0x51 is odd. The size must be at least 1.
Bytes vp8_frame(bool key_frame, std::size_t size) {
  Bytes frame = random::bytes(size);
  frame[0] = key_frame ? 0x50 : 0x51;
  return frame;
}

// Frames made by livekit-client 2.25.0's worker under the key 01..10 (tests/interop/vectors.mjs).
struct Vector {
  KeyDerivation derivation;
  FrameCodec codec;
  std::string_view plain;
  std::string_view encrypted;
};
// Each encrypted entry is 30 bytes longer than its plaintext: the first grows from 8 to 38 bytes,
// by a 16-byte tag, a 12-byte IV and 2 trailer bytes. The VP8 entries cover both a key frame
// (0x50) and a delta frame (0x31).
const Vector livekit_frames[] = {
    {KeyDerivation::pbkdf2, FrameCodec::opus, "7801020304050607",
     "78ad30c5c995b2e9ff8a9ae6755ef6092a4be851ba9bbca4000004d200015f910000691a0c00"},
    {KeyDerivation::pbkdf2, FrameCodec::vp8, "502a019d012a80026801090807",
     "502a019d012a80026801569940003a946516af0e0afaeab65861127993000004d200015f920000d6430c00"},
    {KeyDerivation::pbkdf2, FrameCodec::vp8, "314e0006050403",
     "314e00e3149d65f1023c3560384685244d98d83225868b000004d200015f930000de730c00"},
    {KeyDerivation::hkdf, FrameCodec::opus, "7801020304050607",
     "7839862884dbe1a095fe046e0b5e5c200021b509a00d1ccf000004d200015f9500012b420c00"},
    {KeyDerivation::hkdf, FrameCodec::vp8, "502a019d012a80026801090807",
     "502a019d012a80026801c4d0ec6d240708caca7d36ef284a1322992f0d000004d200015f96000150630c00"},
    {KeyDerivation::hkdf, FrameCodec::vp8, "314e0006050403",
     "314e009675e926359032df4343ac1ccd70305dfafaa748000004d200015f970000daf00c00"},
};
const Bytes livekit_key = from_hex("0102030405060708090a0b0c0d0e0f10");

// Creates the provider directly rather than through make_keys, so that the requested derivation is
// really the one used.
std::shared_ptr<KeyProvider> livekit_keys(KeyDerivation derivation) {
  KeyProviderOptions options;
  options.key_derivation = derivation;
  auto keys = *KeyProvider::create(options);
  EXPECT_TRUE(keys->set_key(alice, 0, livekit_key));
  return keys;
}

TEST(FrameFormat, DecryptsFramesThatLivekitClientEncrypted) {
  for (const auto& v : livekit_frames) {
    SCOPED_TRACE(std::string(v.encrypted));
    // The decryptor is not told whether a VP8 frame is a key frame, so it has to find the length
    // of the clear header from the frame itself. Each entry gets a new provider, so no key state
    // carries over.
    auto decrypted = FrameDecryptor(livekit_keys(v.derivation)).decrypt(alice, v.codec, from_hex(v.encrypted));
    ASSERT_TRUE(decrypted) << decrypted.failure().message;
    EXPECT_EQ(decrypted.frame(), from_hex(v.plain));
  }
}

// Checks the ratchet from both sides: the receiver has to reach the recorded material by
// decrypting a frame, and the sender by an explicit ratchet call.
TEST(FrameFormat, RatchetsAsLivekitClientDoes) {
  struct Case {
    KeyDerivation derivation;
    std::string_view material;
    std::string_view frame_after_ratchet;
  };
  const Case cases[] = {
      {KeyDerivation::pbkdf2, "c45e5ecc744810eefbdb36b358a13b41dfd0bf3cfb938f970694fe01364e806a",
       "788b1c92f5a234ddf1a08d69cd84007aa6dd5fedf2668881000004d200015f940001126f0c00"},
      {KeyDerivation::hkdf, "fa52d6a9fd1f097b247b99d6805e1b1bf2fda95867a9ad051720410dd56f6bdc",
       "78ebe15264af811bcc65ba01f5b605975bf9d878623f042e000004d200015f980000e0320c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.material));
    // A receiver still on the original key follows the sender's ratchet and keeps the ratcheted key.
    auto receiver = livekit_keys(c.derivation);
    auto decrypted = FrameDecryptor(receiver).decrypt(alice, FrameCodec::opus, from_hex(c.frame_after_ratchet));
    ASSERT_TRUE(decrypted) << decrypted.failure().message;
    EXPECT_EQ(decrypted.frame(), from_hex("7801020304050607"));
    EXPECT_EQ(receiver->key_at(alice, 0)->material(), from_hex(c.material));

    // A second provider is needed here, because the receiver's slot has already moved on to the
    // ratcheted key.
    auto sender = livekit_keys(c.derivation);
    EXPECT_EQ(*sender->ratchet_key(alice, 0), from_hex(c.material));
  }
}

TEST(FrameFormat, KeepsTheCodecHeaderInTheClearAndAppendsIvAndKeyIndex) {
  struct Case {
    std::string name;
    FrameCodec codec;
    bool key_frame;
    Bytes frame;
    // How many leading bytes stay readable: 1 for Opus, 10 for a VP8 key frame and 3 for a VP8
    // delta frame.
    std::size_t clear;
  };
  const Case cases[] = {
      {"Opus", FrameCodec::opus, false, opus_frame(160), 1},
      {"Opus TOC byte alone", FrameCodec::opus, false, opus_frame(1), 1},
      {"VP8 key frame", FrameCodec::vp8, true, vp8_frame(true, 50'000), 10},
      {"VP8 key frame of its header alone", FrameCodec::vp8, true, vp8_frame(true, 10), 10},
      {"VP8 delta frame", FrameCodec::vp8, false, vp8_frame(false, 3000), 3},
      {"VP8 delta frame of its header alone", FrameCodec::vp8, false, vp8_frame(false, 3), 3},
  };
  auto keys = make_keys();
  // A slot other than 0 shows that the last byte of the frame really carries the key index.
  ASSERT_TRUE(keys->set_key(alice, 4, key_a));
  const FrameEncryptor encryptor(keys, std::string(alice));
  const FrameDecryptor decryptor(keys);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encrypted = encryptor.encrypt(c.codec, c.key_frame, c.frame);
    ASSERT_TRUE(encrypted) << encrypted.failure().message;
    const Bytes& e = encrypted.frame();
    // The tag, the IV and two trailer bytes are added, so the 160-byte Opus frame becomes 190
    // bytes.
    ASSERT_EQ(e.size(), c.frame.size() + 16 + 12 + 2);
    EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.begin() + c.clear, e.begin()));
    // The last two bytes are the IV length and then the key index.
    EXPECT_EQ(e[e.size() - 2], 12);
    EXPECT_EQ(e.back(), 4);
    // A frame that is all header has nothing to compare, and std::equal would report two empty
    // ranges as equal. With more than 8 random bytes, a chance match is practically impossible.
    if (c.frame.size() > c.clear + 8) {
      EXPECT_FALSE(std::equal(c.frame.begin() + c.clear, c.frame.end(), e.begin() + c.clear)) << "not encrypted";
    }
    // A fresh IV for every frame: the same frame never encrypts the same way twice.
    EXPECT_NE(encryptor.encrypt(c.codec, c.key_frame, c.frame).frame(), e);

    auto decrypted = decryptor.decrypt(alice, c.codec, e);
    ASSERT_TRUE(decrypted) << decrypted.failure().message;
    EXPECT_EQ(decrypted.frame(), c.frame);
  }
}

// An empty frame gets no tag, IV or trailer, and the decryptor has to accept it without looking
// for a trailer. Otherwise it would count as malformed.
TEST(FrameFormat, EmptyFramesPassThroughBothWays) {
  auto keys = keys_with(key_a);
  auto encrypted = FrameEncryptor(keys, std::string(alice)).encrypt(FrameCodec::opus, false, {});
  ASSERT_TRUE(encrypted);
  EXPECT_TRUE(encrypted.frame().empty());
  auto decrypted = FrameDecryptor(keys).decrypt(alice, FrameCodec::vp8, {});
  ASSERT_TRUE(decrypted);
  EXPECT_TRUE(decrypted.frame().empty());
}

TEST(FrameDecryptor, TamperingWithAnyAuthenticatedPartFailsAuthentication) {
  auto keys = keys_with(key_a);
  const Bytes frame = vp8_frame(true, 500);
  const Bytes encrypted = FrameEncryptor(keys, std::string(alice)).encrypt(FrameCodec::vp8, true, frame).frame();
  struct Case {
    std::string name;
    std::size_t position;
  };
  // The encrypted frame has 530 bytes: clear header 0 to 9, ciphertext up to 499, tag 500 to 515,
  // IV 516 to 527, then the trailer. The last two cases therefore hit the final byte of the tag
  // (515) and of the IV (527).
  const Case cases[] = {
      {"clear header", 5},
      {"ciphertext", 200},
      {"tag", encrypted.size() - 14 - 1},
      {"IV", encrypted.size() - 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = encrypted;
    // Flips a single bit. None of the positions is byte 0, so the frame still reads as a key frame
    // and its header length stays 10.
    changed[c.position] ^= 0x04;
    auto decrypted = FrameDecryptor(keys).decrypt(alice, FrameCodec::vp8, changed);
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.failure().kind, FrameError::authentication_failed);
  }
}

TEST(FrameDecryptor, MalformedFramesGetATypedErrorAndNoCrash) {
  auto keys = keys_with(key_a);
  const Bytes good =
      FrameEncryptor(keys, std::string(alice)).encrypt(FrameCodec::vp8, false, vp8_frame(false, 100)).frame();
  // Takes the frame by value, so each case alters its own copy and `good` stays valid for the next
  // one.
  const auto with_trailer = [](Bytes frame, std::uint8_t iv_length, std::uint8_t key_index) {
    frame[frame.size() - 2] = iv_length;
    frame.back() = key_index;
    return frame;
  };
  struct Case {
    std::string name;
    std::string_view identity;
    FrameCodec codec;
    Bytes frame;
    FrameError expected;
  };
  // The cases built from `good` change only the trailer or the identity, so the expected error can
  // come from nothing else. Index 16 is the first one past the default ring of 16 slots, while
  // index 1 lies inside the ring but holds no key.
  const Case cases[] = {
      {"one byte", alice, FrameCodec::opus, Bytes{0}, FrameError::bad_trailer},
      {"trailer alone", alice, FrameCodec::opus, Bytes{12, 0}, FrameError::bad_trailer},
      {"no room for the tag", alice, FrameCodec::opus, Bytes(1 + 15 + 14, 0), FrameError::bad_trailer},
      {"VP8 key frame header cut short", alice, FrameCodec::vp8, Bytes(3 + 16 + 14, 0), FrameError::bad_trailer},
      {"IV length 11", alice, FrameCodec::vp8, with_trailer(good, 11, 0), FrameError::bad_trailer},
      {"IV length 255", alice, FrameCodec::vp8, with_trailer(good, 255, 0), FrameError::bad_trailer},
      {"key index 16", alice, FrameCodec::vp8, with_trailer(good, 12, 16), FrameError::key_index_out_of_range},
      {"key index 255", alice, FrameCodec::vp8, with_trailer(good, 12, 255), FrameError::key_index_out_of_range},
      {"empty key slot", alice, FrameCodec::vp8, with_trailer(good, 12, 1), FrameError::missing_key},
      {"unknown participant", "@bob:example.org:BOB", FrameCodec::vp8, good, FrameError::missing_key},
      {"oversized", alice, FrameCodec::vp8, Bytes(max_frame_size + 1, 1), FrameError::frame_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decrypted = FrameDecryptor(keys).decrypt(c.identity, c.codec, c.frame);
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.failure().kind, c.expected) << decrypted.failure().message;
    EXPECT_FALSE(decrypted.failure().message.empty());
  }
}

TEST(FrameEncryptor, RefusesWhatIsNotAFrameOfItsCodecOrHasNoKey) {
  auto keys = keys_with(key_a);
  const FrameEncryptor encryptor(keys, std::string(alice));
  struct Case {
    std::string name;
    FrameCodec codec;
    bool key_frame;
    Bytes frame;
    FrameError expected;
  };
  // The key frame flag has to agree with the frame's first byte, and a VP8 frame must hold its
  // whole clear header, 10 or 3 bytes. The size limit applies to the encrypted frame:
  // max_frame_size - 29 plus 30 added bytes is one too many.
  const Case cases[] = {
      {"VP8 key frame shorter than its header", FrameCodec::vp8, true, vp8_frame(true, 9), FrameError::invalid_frame},
      {"VP8 delta frame shorter than its header", FrameCodec::vp8, false, vp8_frame(false, 2),
       FrameError::invalid_frame},
      {"key frame flag on a delta frame", FrameCodec::vp8, true, vp8_frame(false, 100), FrameError::invalid_frame},
      {"delta flag on a key frame", FrameCodec::vp8, false, vp8_frame(true, 100), FrameError::invalid_frame},
      {"oversized", FrameCodec::opus, false, Bytes(max_frame_size - 29, 1), FrameError::frame_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encrypted = encryptor.encrypt(c.codec, c.key_frame, c.frame);
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.failure().kind, c.expected);
  }
  // With the 30 added bytes this comes to exactly max_frame_size, so it must still be accepted.
  EXPECT_TRUE(encryptor.encrypt(FrameCodec::opus, false, Bytes(max_frame_size - 30, 1))) << "the largest frame";

  auto no_key = FrameEncryptor(make_keys(), std::string(alice)).encrypt(FrameCodec::opus, false, opus_frame(10));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.failure().kind, FrameError::missing_key);
}

TEST(FrameDecryptor, FollowsASenderThatRatchetedUpToTheWindow) {
  // The default window is 16 steps, so 16 is the last count a receiver can catch up with and 17
  // the first it cannot.
  for (int steps : {1, 5, 16, 17}) {
    SCOPED_TRACE("ratcheted " + std::to_string(steps) + " times");
    auto sender = keys_with(key_a);
    auto receiver = keys_with(key_a);
    // Ends up as the material of the sender's last ratchet, which the receiver must arrive at by
    // itself.
    Bytes material;
    for (int i = 0; i < steps; ++i)
      material = *sender->ratchet_key(alice, 0);
    const FrameEncryptor encryptor(sender, std::string(alice));
    const FrameDecryptor decryptor(receiver);
    const Bytes frame = opus_frame(100);

    auto decrypted =
        decryptor.decrypt(alice, FrameCodec::opus, encryptor.encrypt(FrameCodec::opus, false, frame).frame());
    if (steps > 16) {
      ASSERT_FALSE(decrypted);
      EXPECT_EQ(decrypted.failure().kind, FrameError::authentication_failed);
      EXPECT_EQ(receiver->key_at(alice, 0)->material(), key_a) << "a failed frame changes no key";
      continue;
    }
    ASSERT_TRUE(decrypted) << decrypted.failure().message;
    EXPECT_EQ(decrypted.frame(), frame);
    EXPECT_EQ(receiver->key_at(alice, 0)->material(), material) << "the receiver keeps the ratcheted key";
    // From there on, the sender's next ratchet is one step ahead again.
    (void)sender->ratchet_key(alice, 0);
    // The window counts from the key the receiver now holds. After 16 steps the sender is now 17
    // away from the original key, which would be out of reach had the receiver not kept the
    // ratcheted one.
    EXPECT_TRUE(decryptor.decrypt(alice, FrameCodec::opus, encryptor.encrypt(FrameCodec::opus, false, frame).frame()));
  }
}

TEST(FrameDecryptor, AWrongKeyFailsEveryFrameUntilTheRightKeyArrives) {
  auto sender = keys_with(key_a);
  auto receiver = keys_with(key_b);
  const FrameEncryptor encryptor(sender, std::string(alice));
  const FrameDecryptor decryptor(receiver);
  const Bytes frame = vp8_frame(false, 1000);
  // With failure tolerance -1 the key is never given up: tried again for every frame.
  for (int i = 0; i < 20; ++i) {
    auto decrypted =
        decryptor.decrypt(alice, FrameCodec::vp8, encryptor.encrypt(FrameCodec::vp8, false, frame).frame());
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.failure().kind, FrameError::authentication_failed);
  }
  // The failed attempts must not have stored any ratcheted form of the wrong key.
  EXPECT_EQ(receiver->key_at(alice, 0)->material(), key_b);
  ASSERT_TRUE(receiver->set_key(alice, 0, key_a));
  EXPECT_TRUE(decryptor.decrypt(alice, FrameCodec::vp8, encryptor.encrypt(FrameCodec::vp8, false, frame).frame()));
}

TEST(FrameDecryptor, AToleranceGivesUpAKeyAfterThatManyFailuresUntilItIsSetAgain) {
  KeyProviderOptions options;
  options.failure_tolerance = 1;
  // Without a ratchet window, the slot's own key is the only candidate.
  options.ratchet_window_size = 0;
  auto receiver = keys_with(key_a, options);
  const FrameDecryptor decryptor(receiver);
  const Bytes good =
      FrameEncryptor(keys_with(key_a), std::string(alice)).encrypt(FrameCodec::opus, false, opus_frame(50)).frame();
  // Both frames name slot 0, so the bad one counts against the same key that the good one needs.
  const Bytes bad =
      FrameEncryptor(keys_with(key_b), std::string(alice)).encrypt(FrameCodec::opus, false, opus_frame(50)).frame();

  // With a tolerance of 1 the count runs 1, back to 0 on the good frame, then 1 and 2. At 2 it
  // exceeds the tolerance, and even the good frame is refused.
  EXPECT_FALSE(decryptor.decrypt(alice, FrameCodec::opus, bad));
  EXPECT_TRUE(decryptor.decrypt(alice, FrameCodec::opus, good)) << "a success resets the count";
  EXPECT_FALSE(decryptor.decrypt(alice, FrameCodec::opus, bad));
  EXPECT_FALSE(decryptor.decrypt(alice, FrameCodec::opus, bad));
  EXPECT_FALSE(decryptor.decrypt(alice, FrameCodec::opus, good)) << "given up after two failures in a row";
  // Setting the very same key again is enough to make the slot usable.
  ASSERT_TRUE(receiver->set_key(alice, 0, key_a));
  EXPECT_TRUE(decryptor.decrypt(alice, FrameCodec::opus, good));
}

TEST(FrameDecryptor, PicksTheKeyNamedByTheFrameFromTheRing) {
  auto sender = keys_with(key_a);
  auto receiver = keys_with(key_a);
  const FrameEncryptor encryptor(sender, std::string(alice));
  const Bytes frame = opus_frame(64);
  const Bytes under_0 = encryptor.encrypt(FrameCodec::opus, false, frame).frame();
  // Setting a key also makes its slot current, so the existing encryptor switches to index 3
  // without being rebuilt.
  ASSERT_TRUE(sender->set_key(alice, 3, key_b));
  const Bytes under_3 = encryptor.encrypt(FrameCodec::opus, false, frame).frame();
  EXPECT_EQ(under_3.back(), 3);

  const FrameDecryptor decryptor(receiver);
  // The receiver has a key in slot 0 but must not fall back to it when the frame names slot 3.
  EXPECT_EQ(decryptor.decrypt(alice, FrameCodec::opus, under_3).failure().kind, FrameError::missing_key);
  ASSERT_TRUE(receiver->set_key(alice, 3, key_b));
  EXPECT_TRUE(decryptor.decrypt(alice, FrameCodec::opus, under_3));
  EXPECT_TRUE(decryptor.decrypt(alice, FrameCodec::opus, under_0)) << "late frames under the old key still decrypt";
}

// Four threads share one encryptor, one decryptor and one provider while the main thread replaces
// and ratchets keys, so lookups and updates of the ring overlap.
TEST(FrameCryptor, MediaThreadsShareOneProviderWhileKeysChange) {
  auto keys = keys_with(key_a);
  const FrameEncryptor encryptor(keys, std::string(alice));
  const FrameDecryptor decryptor(keys);
  std::atomic<bool> stop = false;
  std::atomic<int> decrypted = 0;
  std::vector<std::thread> media;
  for (int t = 0; t < 4; ++t) {
    // The threads use the locals of this test by reference, so they must be joined before it
    // returns. A failed ASSERT in here ends only its own thread.
    media.emplace_back([&] {
      const Bytes frame = vp8_frame(true, 2000);
      while (!stop) {
        auto encrypted = encryptor.encrypt(FrameCodec::vp8, true, frame);
        ASSERT_TRUE(encrypted);
        auto result = decryptor.decrypt(alice, FrameCodec::vp8, encrypted.frame());
        // A key set between the two calls may leave this frame undecryptable; nothing else may go wrong.
        if (result) {
          ASSERT_EQ(result.frame(), frame);
          ++decrypted;
        } else {
          // Slots are replaced here but never emptied, so a missing key would be an error even in
          // the middle of a change.
          ASSERT_EQ(result.failure().kind, FrameError::authentication_failed);
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Alternates between slots 0 and 1 and uses key_b for every third value of i: slot 0 gets
    // key_b, slot 1 key_a, slot 0 key_a, slot 1 key_b, and so on. Each new key is ratcheted at
    // once.
    EXPECT_TRUE(keys->set_key(alice, i % 2, i % 3 ? key_a : key_b));
    EXPECT_TRUE(keys->ratchet_key(alice, i % 2));
  }
  // Some frames must have made it through once the keys stopped changing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for 100 decrypted frames, but the deadline keeps the test from hanging if the threads
  // have stopped early. The check at the end asks for just one, so a slow machine still passes.
  while (decrypted < 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  for (auto& thread : media)
    thread.join();
  EXPECT_GT(decrypted, 0);
}

}  // namespace
}  // namespace zirk::rtc::e2ee
