/*
 * Checks the key provider without any frames: which options it accepts, how slots and the current
 * key behave, and what a ratchet changes. Keys are set or ratcheted through the provider and then
 * read back by slot, or as the participant's current key.
 */
#include "rtc/e2ee/key_provider.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zirk::rtc::e2ee {
namespace {

const Bytes key(16, 7);

TEST(KeyProvider, RefusesOptionsOutsideTheirRanges) {
  struct Case {
    std::string name;
    KeyProviderOptions options;
    bool accepted;
  };
  // Starts from the defaults and changes one field, so a refusal can only come from that field.
  const auto with = [](auto change) {
    KeyProviderOptions options;
    change(options);
    return options;
  };
  // The cases sit on both sides of each limit: a ring holds 1 to 256 keys, and the ratchet window
  // may be 0 but not negative.
  const Case cases[] = {
      {"defaults", {}, true},
      {"ring of 1", with([](auto& o) { o.key_ring_size = 1; }), true},
      {"ring of 256", with([](auto& o) { o.key_ring_size = 256; }), true},
      {"ring of 0", with([](auto& o) { o.key_ring_size = 0; }), false},
      {"ring of 257", with([](auto& o) { o.key_ring_size = 257; }), false},
      {"no ratchet window", with([](auto& o) { o.ratchet_window_size = 0; }), true},
      {"negative ratchet window", with([](auto& o) { o.ratchet_window_size = -1; }), false},
      {"tolerance 0", with([](auto& o) { o.failure_tolerance = 0; }), true},
      {"tolerance -2", with([](auto& o) { o.failure_tolerance = -2; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyProvider::create(c.options).has_value(), c.accepted);
  }
}

TEST(KeyProvider, KeysLiveInTheirParticipantsRingAndTheLastSetIsCurrent) {
  KeyProviderOptions options;
  options.key_derivation = KeyDerivation::hkdf;
  auto keys = *KeyProvider::create(options);
  ASSERT_TRUE(keys->set_key("alice", 0, key));
  // Slot 15 is the last one of the default ring of 16, which makes 16 the first index out of range
  // below.
  ASSERT_TRUE(keys->set_key("alice", 15, Bytes(16, 8)));

  auto current = keys->current_key("alice");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->index, 15);
  EXPECT_EQ(current->key->material(), Bytes(16, 8));
  EXPECT_EQ(keys->key_at("alice", 0)->material(), key);
  // Reading an unset slot, an unknown participant or an index outside the ring gives null rather
  // than an error.
  EXPECT_EQ(keys->key_at("alice", 1), nullptr);
  EXPECT_EQ(keys->key_at("bob", 0), nullptr);
  EXPECT_EQ(keys->key_at("alice", 16), nullptr);
  EXPECT_EQ(keys->key_at("alice", -1), nullptr);
  EXPECT_FALSE(keys->current_key("bob"));

  EXPECT_FALSE(keys->set_key("alice", 16, key));
  EXPECT_FALSE(keys->set_key("alice", -1, key));
  EXPECT_FALSE(keys->ratchet_key("alice", 1)) << "nothing to ratchet in an empty slot";
  EXPECT_FALSE(keys->ratchet_key("alice", 16));
}

TEST(KeyProvider, RatchetingReplacesTheSlotAndMakesItCurrent) {
  KeyProviderOptions options;
  options.key_derivation = KeyDerivation::hkdf;
  auto keys = *KeyProvider::create(options);
  ASSERT_TRUE(keys->set_key("alice", 2, key));
  // Slot 0 is set last and is therefore current, so the check for index 2 below proves that the
  // ratchet switched it.
  ASSERT_TRUE(keys->set_key("alice", 0, key));
  // Keeps hold of the old key, which has to stay readable after the ratchet has replaced it in the
  // slot.
  const auto before = keys->key_at("alice", 2);

  auto material = keys->ratchet_key("alice", 2);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->size(), 32u);
  const auto after = keys->key_at("alice", 2);
  EXPECT_EQ(after->material(), *material);
  EXPECT_NE(after->aes_key(), before->aes_key());
  EXPECT_EQ(keys->current_key("alice")->index, 2);
  // Computes one step from the old key alone, and must arrive at the same material as the provider
  // did.
  EXPECT_EQ((*before->successor(1, options))->material(), *material) << "a ratchet is the slot's first successor";
}

}  // namespace
}  // namespace zirk::rtc::e2ee
