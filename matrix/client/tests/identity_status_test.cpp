/*
 * Follows one identity status stream through a member's key reset: an empty first batch, then a
 * violation, then the return to pinned. The same stream is read after each step, so the order of
 * syncs, pins and reads is part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encrypted_clients.hpp"

namespace zirk::matrix::client {
namespace {

using testing::TempDir;
using zirk::testing::run_coroutine;

const std::string bob_id = "@bob:localhost";

using IdentityStatusTest = testing::EncryptedClientsTest;

TEST_F(IdentityStatusTest, AMemberWhoResetsTheirIdentityIsAViolationUntilPinned) {
  // Declared before the clients so that the directories are destroyed after them. Bob's second
  // login gets its own directory, separate from the first client's.
  TempDir alice_dir, bob_dir, bob2_dir;
  Client alice = login("alice", alice_dir.path());
  Client bob = login("bob", bob_dir.path());
  check(run_coroutine(io, alice.encryption()->bootstrap_cross_signing("alice-password")));
  check(run_coroutine(io, bob.encryption()->bootstrap_cross_signing("bob-password")));
  const std::string room_id = encrypted_room(alice, bob);
  sync(alice);
  EXPECT_EQ(alice.encryption()->identity_state(bob_id), IdentityState::pinned);
  EXPECT_EQ(alice.room_identity_status("!nowhere:localhost").error().chain_text(), "room not found");

  auto status = alice.room_identity_status(room_id);
  ASSERT_TRUE(status) << status.error().chain_text();
  // Bob is still pinned, so the first batch arrives empty instead of listing him.
  auto first = run_coroutine(io, status->next());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());

  // bob starts over on a new device with new cross-signing keys.
  Client bob2 = login("bob", bob2_dir.path());
  check(run_coroutine(io, bob2.encryption()->bootstrap_cross_signing("bob-password", true)));
  sync(alice);
  auto changed = run_coroutine(io, status->next());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::vector<IdentityStatusChange>{{bob_id, IdentityState::pin_violation}}));
  // A stream opened now lists the violation in its first batch.
  auto later = alice.room_identity_status(room_id);
  ASSERT_TRUE(later);
  EXPECT_EQ(run_coroutine(io, later->next()), changed);

  check(run_coroutine(io, alice.encryption()->pin_identity(bob_id)));
  // No sync comes between the pin and this read, so pinning itself has to feed the stream.
  auto pinned = run_coroutine(io, status->next());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, (std::vector<IdentityStatusChange>{{bob_id, IdentityState::pinned}}));
  // Carol never logs in within this test, and pinning her has to return an error.
  EXPECT_FALSE(run_coroutine(io, alice.encryption()->pin_identity("@carol:localhost")));
}

}  // namespace
}  // namespace zirk::matrix::client
