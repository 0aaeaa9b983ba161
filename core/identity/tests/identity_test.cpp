/*
 * Tests the warning bookkeeping on plain data, then the watch, pinning and verification requests
 * with signed-in sessions against a test server. The sessions see each other's changes only by
 * syncing, so the order of the sync calls is part of each scenario. The watch also updates on
 * other threads, which is why its tests poll for a list instead of reading it once.
 */
#include "core/identity/identity.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "matrix/http/matrix_http.hpp"
#include "signed_in.hpp"

namespace zirk::core::identity {
namespace {

using matrix::client::IdentityState;
using matrix::client::IdentityStatusChange;
using testing::SignedInTest;

// Each case starts from an empty map and applies its changes as one batch. In the last two cases
// the entry is added and removed within that batch, so the list never shows it.
TEST(IdentityChanges, KeepOneEntryPerViolatingUserInUserIdOrder) {
  struct Case {
    const char* name;
    std::vector<IdentityStatusChange> changes;
    IdentityWarnings warnings;
  };
  for (const Case& c : {
           Case{"no violation", {{"@a:x", IdentityState::pinned}, {"@b:x", IdentityState::verified}}, {}},
           Case{"sorted by user ID whatever the arrival",
                {{"@zed:x", IdentityState::pin_violation}, {"@amy:x", IdentityState::verification_violation}},
                {{"@amy:x", true}, {"@zed:x", false}}},
           Case{"a later change in the batch wins",
                {{"@a:x", IdentityState::verification_violation}, {"@a:x", IdentityState::pin_violation}},
                {{"@a:x", false}}},
           Case{"verified again removes the entry",
                {{"@a:x", IdentityState::verification_violation}, {"@a:x", IdentityState::verified}},
                {}},
           Case{"pinned removes the entry",
                {{"@a:x", IdentityState::pin_violation}, {"@a:x", IdentityState::pinned}},
                {}},
       }) {
    SCOPED_TRACE(c.name);
    Violations violations;
    apply_identity_changes(violations, c.changes);
    EXPECT_EQ(warnings_of(violations), c.warnings);
  }
}

class IdentityTest : public SignedInTest {
 protected:
  void cross_sign(session::Session& session, const std::string& password, bool reset = false) {
    // A failed ASSERT in a helper leaves only the helper, so the test itself would carry on after
    // a failed setup.
    auto status = run(session.client.encryption()->bootstrap_cross_signing(password, reset));
    ASSERT_TRUE(status) << status.error().chain_text();
  }

  // An encrypted room of `alice`'s, joined by `bob`; both have synced it.
  std::string shared_room(session::Session& alice, session::Session& bob) {
    // Encryption is part of the initial state, so the room is encrypted from its creation and no
    // one can join it before that.
    auto created =
        call(alice, matrix::http::Method::post, "/createRoom",
             {{"invite", boost::json::array{bob.client.session()->user_id}},
              {"initial_state",
               boost::json::array{boost::json::object{{"type", "m.room.encryption"},
                                                      {"state_key", ""},
                                                      {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
    std::string room_id(created.at("room_id").as_string());
    sync(bob);
    call(bob, matrix::http::Method::post, "/join/" + matrix::http::path_segment(room_id));
    // Bob's first sync brings the invitation, and this one brings his own join.
    sync(bob);
    sync(alice);
    sync(alice);
    return room_id;
  }

  // Syncs `session` until the watch shows `expected`; the watch task runs on the runtime's threads.
  void sync_until(session::Session& session, runtime::WatchReceiver<IdentityWarnings>& warnings,
                  const IdentityWarnings& expected) {
    // Each round checks before it syncs, so a list that already matches returns with no sync at
    // all. Otherwise up to 100 rounds of 20 ms give the watch task at least 2 seconds in total to
    // catch up.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (*warnings.borrow() == expected) return;
      sync(session);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(*warnings.borrow(), expected);
  }
};

TEST_F(IdentityTest, AChangedIdentityIsWarnedOfUntilPinned) {
  auto alice = sign_in("alice", true);
  auto bob = sign_in("bob", true);
  cross_sign(alice, "alice-password");
  cross_sign(bob, "bob-password");
  const std::string room_id = shared_room(alice, bob);

  auto warnings = run(watch_identities(alice, room_id));
  ASSERT_TRUE(warnings) << warnings.error().chain_text();
  // The watch starts with an empty list, so this returns at once unless a first batch has already
  // added a warning.
  sync_until(alice, *warnings, {});

  // The reset replaces the identity alice has already seen. She never verified bob, so the warning
  // is expected with was_verified false.
  cross_sign(bob, "bob-password", true);
  sync(bob);
  sync_until(alice, *warnings, {{"@bob:localhost", false}});

  auto pinned = run(pin_identity(alice.client, "@bob:localhost"));
  ASSERT_TRUE(pinned) << pinned.error().chain_text();
  // Pinning doesn't edit the list itself; the warning goes once the stream has reported bob as
  // pinned, so this has to wait too.
  sync_until(alice, *warnings, {});
}

TEST_F(IdentityTest, VerificationOfAnotherUserGoesThroughTheirDirectMessage) {
  auto alice = sign_in("alice", true);
  auto bob = sign_in("bob", true);
  cross_sign(alice, "alice-password");
  cross_sign(bob, "bob-password");
  sync(alice);

  auto flow = run(request_user_verification(alice, "@bob:localhost"));
  ASSERT_TRUE(flow) << flow.error().chain_text();
  {
    auto view = flow->view.borrow();
    EXPECT_EQ(view->other_user_id, "@bob:localhost");
    EXPECT_TRUE(view->we_started);
    EXPECT_FALSE(view->is_self);
  }
  sync(bob);
  const auto invited = server.joined_rooms("@alice:localhost");
  bool found_dm = false;
  // These are alice's joined rooms. Bob has synced but accepted nothing, so the direct message is
  // the one where his membership is still "invite".
  for (const auto& room_id : invited) {
    auto member = server.state_event(room_id, "m.room.member", "@bob:localhost");
    found_dm = found_dm || (member && member->at("content").at("membership") == "invite");
  }
  EXPECT_TRUE(found_dm) << "a direct message with bob was made for the request";

  // A request to the own user needs another device to answer it. With a single device it fails, as
  // the "no other device to ask" case in the next test shows.
  auto second_device = sign_in("alice", true);
  sync(second_device);
  sync(alice);
  auto own = run(request_user_verification(alice, "@alice:localhost"));
  ASSERT_TRUE(own) << own.error().chain_text();
  EXPECT_TRUE(own->view.borrow()->is_self);
}

TEST_F(IdentityTest, FailuresNameTheirCause) {
  // The three accounts cover the setups the cases need: alice has encryption and cross-signing,
  // carol has encryption without cross-signing, and bob, as plain, has no encryption.
  auto alice = sign_in("alice", true);
  cross_sign(alice, "alice-password");
  auto carol = sign_in("carol", true);
  auto plain = sign_in("bob");
  const std::string room_id = shared_room(alice, plain);
  call(plain, matrix::http::Method::post, "/rooms/" + matrix::http::path_segment(room_id) + "/leave");
  sync(plain);
  struct Case {
    const char* name;
    std::function<Status()> run;
    const char* error;
  };
  // The lambdas capture the sessions by reference and run in the loop below, in this order, so a
  // case has to leave the server usable for the next.
  const Case cases[] = {
      {"watch: not a room ID", [&]() -> Status { return run(watch_identities(alice, "general")).error(); },
       "invalid room id"},
      {"watch: unknown room", [&]() -> Status { return run(watch_identities(alice, "!nope:localhost")).error(); },
       "room not found"},
      {"watch: a room the user left", [&]() -> Status { return run(watch_identities(plain, room_id)).error(); },
       "room not found"},
      {"watch: without encryption",
       [&]() -> Status {
         // Plain is joined to this new room, unlike the one he left, so the room check passes and
         // the failure comes from opening the status stream.
         auto other = shared_room(plain, carol);
         return run(watch_identities(plain, other)).error();
       },
       "watching identities"},
      {"pin: not a user ID", [&] { return run(pin_identity(alice.client, "bob")); }, "invalid user id"},
      {"pin: no identity", [&] { return run(pin_identity(alice.client, "@carol:localhost")); },
       "@carol:localhost has no identity"},
      {"verify: not a user ID", [&]() -> Status { return run(request_user_verification(alice, "bob")).error(); },
       "invalid user id"},
      {"verify: no cross-signing",
       [&]() -> Status { return run(request_user_verification(alice, "@carol:localhost")).error(); },
       "@carol:localhost hasn't set up cross-signing; they can't be verified yet"},
      {"verify: without encryption",
       [&]() -> Status { return run(request_user_verification(plain, "@alice:localhost")).error(); },
       "@alice:localhost hasn't set up cross-signing; they can't be verified yet"},
      {"verify: no other device to ask",
       [&]() -> Status { return run(request_user_verification(alice, "@alice:localhost")).error(); },
       "requesting verification"},
      {"verify: the key query fails",
       [&]() -> Status {
         // With a count of 100, a repeated query would fail as well.
         server.inject_fault(
             {.path_prefix = "/_matrix/client/v3/keys/query", .count = 100, .status = 500, .errcode = "M_UNKNOWN"});
         // Carol has no cross-signing either, yet the query's error is expected, because a failed
         // fetch returns before the missing identity is looked at. The error is kept in a local so
         // that the faults can be cleared before returning.
         auto failed = run(request_user_verification(alice, "@carol:localhost")).error();
         server.clear_faults();
         return failed;
       },
       "querying the keys of @carol:localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = c.run();
    ASSERT_FALSE(status);
    // The front of the chain is the outermost context. Pinning "bob" fails with "bob is not a
    // Matrix user ID" under "invalid user id", and the latter is compared here.
    EXPECT_EQ(status.error().chain().front(), c.error) << status.error().chain_text();
  }
}

}  // namespace
}  // namespace zirk::core::identity
