/*
 * These tests run whole verifications between real clients and a test server, and check them
 * through the flow's view, the returned errors and the resulting trust. Each client gets its own
 * directory, and a Listener registers the handlers before a request is made. Progress needs both
 * sides to sync, so the tests call sync_until with a condition on the phases instead of expecting
 * a result right after an action. Injected server faults cover failed sends and altered sync
 * answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

#include "core/verification/verification.hpp"
#include "runtime/time.hpp"
#include "test_support/core_clients.hpp"

namespace zirk::core::verification {
namespace {

using namespace std::chrono_literals;
using matrix::client::Client;
using zirk::testing::block_on;
using zirk::testing::check;
using zirk::testing::TempDir;

const std::string alice_id = "@alice:localhost";
const std::string bob_id = "@bob:localhost";

// Comparing the variant's index allows a wait on the kind of phase without knowing its contents,
// such as which emoji are shown.
std::size_t phase_of(VerificationFlow& flow) {
  return flow.view.borrow()->phase.index();
}

// These are positions in the VerificationPhase variant, so they must follow any reordering of its
// alternatives. Further down, 2 is used for ready and 5 for confirmed in the same way.
constexpr std::size_t emojis_phase = 4;
constexpr std::size_t done_phase = 6;
constexpr std::size_t cancelled_phase = 7;

class VerificationCoreTest : public zirk::testing::CoreClientsTest {
 protected:
  // Gives the account a cross-signing identity, which self-verification requires. The password is
  // derived from the name, so \"alice\" uses \"alice-password\" and has to be known to the server
  // in that form.
  Client login_cross_signed(const std::string& name, const std::filesystem::path& dir) {
    Client client = login(name, dir);
    check(block_on(client.encryption()->bootstrap_cross_signing(name + "-password")));
    return client;
  }

  // The incoming side of the session: the handlers and the listener's receiver.
  struct Listener {
    explicit Listener(Client& client) {
      // Sixteen slots hold the few notices a test produces before it reads them. The handlers take
      // over the sender, so the channel stays open as long as they do.
      auto [sender, receiver] = runtime::broadcast_channel<VerificationRequestNotice>(16);
      requests = std::move(receiver);
      register_verification_handlers(client, std::move(sender));
    }
    // An empty placeholder, because the real receiver only exists once the constructor has made
    // the channel.
    runtime::BroadcastReceiver<VerificationRequestNotice> requests{nullptr, 0};
  };

  // Syncs both until the listener yields a pending request, which it then follows.
  std::optional<VerificationFlow> incoming(Client& asker, Client& answerer, Listener& listener) {
    std::optional<VerificationFlow> flow;
    sync_until({&asker, &answerer}, [&] {
      // One sync can bring several notices, so the channel is drained without blocking before the
      // condition is judged.
      while (auto item = listener.requests.try_recv()) {
        auto* notice = std::get_if<VerificationRequestNotice>(&*item);
        if (!notice) continue;
        // The notice is passed on through a channel of its own, so that the real
        // next_verification_request applies its checks to exactly this one.
        auto [sender, receiver] = runtime::broadcast_channel<VerificationRequestNotice>(1);
        (void)sender.send(*notice);
        auto request = block_on(next_verification_request(answerer, receiver));
        if (request) flow = track_verification(std::move(*request));
      }
      return flow.has_value();
    });
    return flow;
  }

  // `asker` asks `answerer` (over to-device messages, or in `room_id`) and follows its request; the answerer's listener
  // picks the request up and follows it too.
  std::pair<VerificationFlow, std::optional<VerificationFlow>> ask(Client& asker, Client& answerer, Listener& listener,
                                                                   const std::optional<std::string>& room_id = {}) {
    const std::string answerer_id = answerer.session()->user_id;
    // Only a starting value: one of the two branches below replaces it.
    Result<std::string> flow_id = std::string();
    if (room_id)
      flow_id = block_on(asker.encryption()->request_verification_in_room(*room_id, answerer_id));
    else
      flow_id = block_on(asker.encryption()->request_verification(answerer_id));
    check(flow_id);
    // The asker's flow is tracked before anyone syncs again, so its driver is in place when the
    // answer arrives.
    VerificationFlow asking = track_verification(VerificationRequest(asker.encryption(), answerer_id, *flow_id));
    return {std::move(asking), incoming(asker, answerer, listener)};
  }

  // Each client has a separate store; second_dir is for a second device of the same account.
  TempDir alice_dir, bob_dir, second_dir;
};

// Over to-device messages or in a room; the emoji match, or the user says they do not.
class UserVerificationTest : public VerificationCoreTest,
                             public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(UserVerificationTest, AnotherUserIsVerifiedByEmojiOrTheMismatchCancels) {
  // The two flags give four runs. The emoji are reached the same way in all of them, and only then
  // do match and mismatch part.
  const auto [in_room, emoji_match] = GetParam();
  Client alice = login_cross_signed("alice", alice_dir.path());
  Client bob = login_cross_signed("bob", bob_dir.path());
  Listener on_alice(alice);
  std::string room_id;
  if (in_room) {
    room_id = std::string(call(bob, matrix::http::Method::post, "/createRoom",
                               {{"invite", boost::json::array{alice_id}}, {"is_direct", true}})
                              .at("room_id")
                              .as_string());
    // Each side syncs after the other's step: alice to see the invitation, bob to see that she has
    // joined.
    sync(alice);
    call(alice, matrix::http::Method::post, "/join/" + matrix::http::path_segment(room_id));
    sync(bob);
  }
  sync(alice);
  // Syncing alone doesn't give alice bob's identity here. Only the fetch turns undetermined into
  // not verified.
  EXPECT_EQ(is_user_verified(alice, bob_id), UserVerification::undetermined);
  check(block_on(alice.encryption()->fetch_user_identity(bob_id)));
  EXPECT_EQ(is_user_verified(alice, bob_id), UserVerification::not_verified);

  auto asked = ask(bob, alice, on_alice, in_room ? std::optional(room_id) : std::nullopt);
  // Named references rather than a structured binding: clang 14 cannot capture a binding in a lambda.
  auto& on_bob = asked.first;
  auto& on_alice_flow = asked.second;
  const std::string flow_id = on_bob.flow_id();
  // This holds whether or not bob's driver has run yet, since track_verification and the driver's
  // step for a created request both write waiting.
  EXPECT_EQ(
      *on_bob.view.borrow(),
      (VerificationView{
          .phase = Waiting{}, .flow_id = flow_id, .other_user_id = alice_id, .is_self = false, .we_started = true}));
  ASSERT_TRUE(on_alice_flow);
  VerificationFlow& on_alice_view = *on_alice_flow;
  EXPECT_EQ(on_alice_view.flow_id(), flow_id);
  EXPECT_EQ(on_alice_view.view.borrow()->phase, VerificationPhase(Requested{}));
  EXPECT_FALSE(on_alice_view.view.borrow()->we_started);

  // Alice accepts (a second press has nothing to send); bob's driver starts the comparison and alice's accepts it,
  // with no further choice.
  check(block_on(run_verification_action(on_alice_view, VerificationAction::accept)));
  check(block_on(run_verification_action(on_alice_view, VerificationAction::accept)));
  // Both sides have to be at the emoji at the same moment, because the comparison below reads both
  // views.
  ASSERT_TRUE(sync_until({&alice, &bob},
                         [&] { return phase_of(on_alice_view) == emojis_phase && phase_of(on_bob) == emojis_phase; }));
  // The device was learned at requested or ready. Later phases pass none, and
  // set_verification_phase then keeps the old value.
  EXPECT_EQ(on_alice_view.view.borrow()->other_device, bob.session()->device_id);
  // std::get throws for any other phase, so these reads depend on the wait above having succeeded.
  const auto alice_sees = std::get<Emojis>(on_alice_view.view.borrow()->phase);
  const auto bob_sees = std::get<Emojis>(on_bob.view.borrow()->phase);
  EXPECT_EQ(alice_sees.emojis.size(), 7u);
  EXPECT_EQ(alice_sees, bob_sees);

  if (!emoji_match) {
    // Alice's confirmation must not be enough. Bob's mismatch finds a filled slot and so sends the
    // mismatch code, which is why both sides show that reason and not the one for a cancel by the
    // user.
    check(block_on(run_verification_action(on_alice_view, VerificationAction::confirm)));
    check(block_on(run_verification_action(on_bob, VerificationAction::mismatch)));
    ASSERT_TRUE(sync_until({&alice, &bob}, [&] {
      return phase_of(on_alice_view) == cancelled_phase && phase_of(on_bob) == cancelled_phase;
    }));
    EXPECT_EQ(std::get<Cancelled>(on_alice_view.view.borrow()->phase).reason, "The SAS did not match.");
    EXPECT_EQ(std::get<Cancelled>(on_bob.view.borrow()->phase).reason, "The SAS did not match.");
    // One more sync makes sure that nothing arriving late marks bob as verified after all.
    sync(alice);
    EXPECT_EQ(is_user_verified(alice, bob_id), UserVerification::not_verified);
    return;
  }
  check(block_on(run_verification_action(on_alice_view, VerificationAction::confirm)));
  // Index 5 is confirmed: alice has answered and bob hasn't, so her flow must not be done yet.
  ASSERT_TRUE(sync_until({&alice, &bob}, [&] { return phase_of(on_alice_view) == 5; }));
  check(block_on(run_verification_action(on_bob, VerificationAction::confirm)));
  ASSERT_TRUE(sync_until({&alice, &bob},
                         [&] { return phase_of(on_alice_view) == done_phase && phase_of(on_bob) == done_phase; }));
  // Trust is read from the identities and not from the flow, so it may follow the done phase by a
  // few syncs.
  EXPECT_TRUE(sync_until({&alice, &bob}, [&] {
    return is_user_verified(alice, bob_id) == UserVerification::verified &&
           is_user_verified(bob, alice_id) == UserVerification::verified;
  }));

  // bob starts over with new keys: the verification no longer holds, until alice accepts the new identity, which
  // withdraws it.
  check(block_on(bob.encryption()->bootstrap_cross_signing("bob-password", true)));
  // Alice has to fetch bob's identity again to learn of the new keys before its state can change.
  check(block_on(alice.encryption()->fetch_user_identity(bob_id)));
  EXPECT_EQ(alice.encryption()->identity_state(bob_id), matrix::client::IdentityState::verification_violation);
  EXPECT_EQ(is_user_verified(alice, bob_id), UserVerification::not_verified);
  check(block_on(alice.encryption()->pin_identity(bob_id)));
  EXPECT_EQ(alice.encryption()->identity_state(bob_id), matrix::client::IdentityState::pinned);
}

// Combine pairs the two booleans in the order of the test's parameter tuple, room first. For
// example, (true, false) is named InRoomMismatch.
INSTANTIATE_TEST_SUITE_P(ToDeviceAndInRoom, UserVerificationTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "InRoom" : "ToDevice") +
                                  (std::get<1>(info.param) ? "Match" : "Mismatch");
                         });

TEST_F(VerificationCoreTest, OwnDevicesVerifyEachOtherAndTheNewOneGetsTheSecrets) {
  Client first = login_cross_signed("alice", alice_dir.path());
  // Recovery is set up on the first device before the second logs in, so there are secrets for the
  // second one to receive at the end.
  check(block_on(first.encryption()->check_recovery_state()));
  auto key = block_on(first.encryption()->enable_recovery());
  check(key);
  // The handlers must be in place before the second device asks, or the first would miss the
  // notice.
  Listener on_first(first);
  Client second = login("alice", second_dir.path());
  sync(first);
  sync(second);
  // Watching starts before the keys are queried, and the same receiver is read again at the end to
  // see the change to verified.
  auto state = watch_device_verification(second);
  check(block_on(second.encryption()->query_own_keys()));
  // Besides checking the state, this waits until the second device knows the account's identity;
  // without one, request_self_verification returns an error.
  ASSERT_TRUE(sync_until({&second}, [&] { return *state.borrow() == DeviceVerificationState::unverified; }));

  auto requested = block_on(request_self_verification(second));
  check(requested);
  VerificationFlow on_second = *requested;
  EXPECT_TRUE(on_second.view.borrow()->is_self);
  EXPECT_EQ(on_second.view.borrow()->phase, VerificationPhase(Waiting{}));
  // The new device is the asker here and the old one answers, although both belong to the same
  // user.
  auto on_first_flow = incoming(second, first, on_first);
  ASSERT_TRUE(on_first_flow);
  EXPECT_TRUE(on_first_flow->view.borrow()->is_self);

  check(block_on(run_verification_action(*on_first_flow, VerificationAction::accept)));
  ASSERT_TRUE(sync_until({&first, &second}, [&] {
    return phase_of(*on_first_flow) == emojis_phase && phase_of(on_second) == emojis_phase;
  }));
  // Both confirm without a sync in between, so neither has heard of the other's answer when it
  // gives its own.
  check(block_on(run_verification_action(*on_first_flow, VerificationAction::confirm)));
  check(block_on(run_verification_action(on_second, VerificationAction::confirm)));
  ASSERT_TRUE(sync_until({&first, &second},
                         [&] { return phase_of(*on_first_flow) == done_phase && phase_of(on_second) == done_phase; }));

  // The first device signed the second; the second asked for the secrets and got them from the first.
  EXPECT_TRUE(sync_until({&first, &second}, [&] {
    return *state.borrow() == DeviceVerificationState::verified &&
           second.encryption()->recovery_state() == matrix::client::RecoveryState::enabled;
  }));
  // The watched state and the device's own signature are checked separately, as are the trust in
  // the identity and the recovery state above.
  EXPECT_TRUE(second.encryption()->own_device_cross_signed());
  EXPECT_EQ(is_user_verified(second, alice_id), UserVerification::verified);
}

TEST_F(VerificationCoreTest, DialogActionsWithoutAComparisonAndADeclinedRequest) {
  Client alice = login_cross_signed("alice", alice_dir.path());
  Client bob = login_cross_signed("bob", bob_dir.path());
  Listener on_alice(alice);
  sync(alice);
  auto asked = ask(bob, alice, on_alice);
  auto& on_bob = asked.first;
  auto& on_alice_flow = asked.second;
  ASSERT_TRUE(on_alice_flow);

  // No comparison has begun, so alice's slot is empty and confirm_sas fails before it calls the
  // encryption object.
  auto confirmed = block_on(run_verification_action(*on_alice_flow, VerificationAction::confirm));
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().chain_text(), "no emoji verification in progress");
  // Alice hasn't accepted the request yet. start_sas answers this with false and no error of its
  // own, and the action turns that into the message below.
  auto started = block_on(run_verification_action(*on_alice_flow, VerificationAction::start_sas));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain_text(), "the other device doesn't support emoji verification");

  // Declining while the server cannot be reached fails; the cancellation goes out with the next sync. It cancels
  // the request with m.user; the asker's view ends cancelled and its channel closes.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/sendToDevice", .count = 100, .status = 500});
  // The fault makes the action report a failure even though the cancellation itself is kept for
  // later.
  EXPECT_FALSE(block_on(run_verification_action(*on_alice_flow, VerificationAction::cancel)));
  server.clear_faults();
  ASSERT_TRUE(sync_until({&alice, &bob}, [&] { return phase_of(on_bob) == cancelled_phase; }));
  // With an empty slot the cancel goes to the request itself and carries the user code, which
  // gives this reason.
  EXPECT_EQ(std::get<Cancelled>(on_bob.view.borrow()->phase).reason, "The user cancelled the verification.");
  // False means the channel has closed: the driver returned after writing cancelled and its sender
  // went with it.
  EXPECT_FALSE(block_on(on_bob.view.changed()));
  // A second cancel of the finished request sends nothing and succeeds.
  check(block_on(run_verification_action(*on_alice_flow, VerificationAction::cancel)));
}

TEST_F(VerificationCoreTest, AComparisonThatCannotStartLeavesTheViewReadyAndGoesOutLater) {
  // The failed start shows up only in the log, so warnings have to be written where the test can
  // capture them.
  zirk::testing::install_test_log("warn");
  Client alice = login_cross_signed("alice", alice_dir.path());
  Client bob = login_cross_signed("bob", bob_dir.path());
  Listener on_alice(alice);
  sync(alice);
  auto asked = ask(bob, alice, on_alice);
  auto& on_bob = asked.first;
  auto& on_alice_flow = asked.second;
  ASSERT_TRUE(on_alice_flow);
  check(block_on(run_verification_action(*on_alice_flow, VerificationAction::accept)));

  // Bob's driver starts the comparison as soon as it sees alice ready, while the server refuses to-device messages.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/sendToDevice", .count = 1000, .status = 500});
  ::testing::internal::CaptureStdout();
  // Only bob syncs, so the ready state reaches him while the fault is active. Index 2 is ready.
  ASSERT_TRUE(sync_until({&bob}, [&] { return phase_of(on_bob) == 2; }));
  // The view already says ready before start_sas is called, so the wait above can end too early.
  // The pause gives the driver time to fail and log.
  std::this_thread::sleep_for(200ms);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("starting SAS failed"), std::string::npos) << logged;
  // The failed start writes no phase and doesn't end the driver, so the view is still at ready.
  EXPECT_EQ(phase_of(on_bob), 2u);

  // Nothing is lost: the start goes out once the server takes messages again.
  server.clear_faults();
  // start_tried_ keeps bob's driver from calling start_sas again, so the emoji can only come from
  // the first start being sent late.
  EXPECT_TRUE(sync_until({&alice, &bob},
                         [&] { return phase_of(*on_alice_flow) == emojis_phase && phase_of(on_bob) == emojis_phase; }));
}

TEST_F(VerificationCoreTest, OnlyPendingRequestsToUsFromOthersReachTheListener) {
  Client alice = login_cross_signed("alice", alice_dir.path());
  Client bob = login_cross_signed("bob", bob_dir.path());
  auto [sender, receiver] = runtime::broadcast_channel<VerificationRequestNotice>(16);
  // The handlers get a copy of the sender. The test keeps its own to put malformed notices on the
  // same channel later.
  register_verification_handlers(alice, sender);
  const std::string room_id =
      std::string(call(bob, matrix::http::Method::post, "/createRoom", {{"invite", boost::json::array{alice_id}}})
                      .at("room_id")
                      .as_string());
  sync(alice);
  call(alice, matrix::http::Method::post, "/join/" + matrix::http::path_segment(room_id));
  sync(alice);
  check(block_on(alice.encryption()->fetch_user_identity(bob_id)));

  // Sends a room request by hand, which allows addressees the client's own call isn't used for
  // here. `txn` must differ between calls by the same sender, and the returned event id serves as
  // the flow id.
  const auto send_request = [&](Client& from, const std::string& to, const std::string& txn) {
    boost::json::object content{{"msgtype", "m.key.verification.request"},
                                {"body", "verification request"},
                                {"from_device", from.session()->device_id},
                                {"methods", boost::json::array{"m.sas.v1"}},
                                {"to", to}};
    return std::string(call(from, matrix::http::Method::put,
                            "/rooms/" + matrix::http::path_segment(room_id) + "/send/m.room.message/" + txn, content)
                           .at("event_id")
                           .as_string());
  };
  // The server hands this one out as if it were an hour old.
  const std::string old_id = send_request(bob, alice_id, "old");
  // Sync answers without joined rooms are left alone. In the others only the event with old_id is
  // moved back by 60 * 60 * 1000 = 3,600,000 milliseconds; the fault stays active for later syncs,
  // too.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/sync", .rewrite = [old_id](boost::json::value& body) {
                         auto* rooms = body.as_object().if_contains("rooms");
                         if (!rooms || !rooms->as_object().contains("join")) return;
                         for (auto& [id, room] : rooms->at("join").as_object())
                           for (auto& event : room.at("timeline").at("events").as_array())
                             if (event.at("event_id").as_string() == old_id)
                               event.as_object()["origin_server_ts"] =
                                   event.at("origin_server_ts").as_int64() - 60 * 60 * 1000;
                       }});
  sync(alice);
  // Three more requests follow: one for somebody else, one that alice sends herself, and one that
  // should be accepted. The plain text message after them checks that other room messages aren't
  // taken for requests.
  const std::string to_someone_else = send_request(bob, "@carol:localhost", "other");
  const std::string from_alice = send_request(alice, bob_id, "own");
  const std::string good = send_request(bob, alice_id, "good");
  call(bob, matrix::http::Method::put, "/rooms/" + matrix::http::path_segment(room_id) + "/send/m.room.message/text",
       {{"msgtype", "m.text"}, {"body", "hello"}});
  // A to-device request its sender cancelled before the listener got to it.
  auto withdrawn = block_on(bob.encryption()->request_verification(alice_id));
  check(withdrawn);
  check(block_on(bob.encryption()->cancel_verification(alice_id, *withdrawn, "m.user")));
  sync(alice);
  // What a broken sender could put on the channel is skipped too.
  (void)sender.send({.user_id = "bob", .flow_id = good});
  (void)sender.send({.user_id = bob_id, .flow_id = "$unknown"});

  std::vector<std::string> announced;
  // All sends are over by now, so draining without waiting collects everything.
  while (auto item = receiver.try_recv())
    if (auto* notice = std::get_if<VerificationRequestNotice>(&*item)) announced.push_back(notice->flow_id);
  // The handlers judge neither age nor addressee, so the old request and the one for somebody else
  // are announced as well. Alice's own request and the text message are missing; the last two
  // entries are the ones put on the channel by hand.
  EXPECT_EQ(announced, (std::vector<std::string>{old_id, to_someone_else, good, *withdrawn, good, "$unknown"}));

  // The library keeps only the request that is addressed to alice and fresh.
  auto [resend, listener] = runtime::broadcast_channel<VerificationRequestNotice>(16);
  // The unsuitable notices go first and the good one last, so the call below has to skip five
  // before it can return. The request from alice is sent under bob's name, since the handler never
  // announced it.
  for (const auto& flow_id : {old_id, to_someone_else, from_alice, *withdrawn})
    (void)resend.send({.user_id = bob_id, .flow_id = flow_id});
  (void)resend.send({.user_id = "bob", .flow_id = good});
  (void)resend.send({.user_id = bob_id, .flow_id = good});
  // Four of the five are rejected because their request is unknown or finished, and the fifth
  // because \"bob\" is no full user id.
  auto request = block_on(next_verification_request(alice, listener));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->flow_id(), good);
  // Once every sender is gone, the listener ends.
  { auto gone = std::move(resend); }
  EXPECT_FALSE(block_on(next_verification_request(alice, listener)));
}

TEST_F(VerificationCoreTest, SelfVerificationNeedsAnIdentityAndUnknownUsersAreUndetermined) {
  // A plain login without cross-signing: there is a session and encryption, so
  // request_self_verification gets as far as the identity check and fails there.
  Client alice = login("alice", alice_dir.path());
  sync(alice);
  auto requested = block_on(request_self_verification(alice));
  ASSERT_FALSE(requested);
  EXPECT_EQ(requested.error().chain_text(), "your account has no cross-signing identity yet");
  // The malformed ids are turned away by the id check, while the well-formed one reaches the
  // identity lookup and finds nothing.
  for (const char* user : {"bob", "@bob", "", "@bob:localhost"})
    EXPECT_EQ(is_user_verified(alice, user), UserVerification::undetermined) << user;
}

TEST_F(VerificationCoreTest, DroppingTheLastCopyOfAFlowStopsItsDriver) {
  Client alice = login_cross_signed("alice", alice_dir.path());
  Client bob = login_cross_signed("bob", bob_dir.path());
  sync(alice);
  // Alice never answers and only bob's side is tracked, so his driver stays waiting and doesn't
  // end by itself during the test.
  auto flow_id = block_on(bob.encryption()->request_verification(alice_id));
  check(flow_id);
  std::optional<VerificationFlow> flow = track_verification(VerificationRequest(bob.encryption(), alice_id, *flow_id));
  auto copy = std::make_optional(*flow);
  // A receiver of its own doesn't hold the driver, so it can watch the channel after both copies
  // of the flow are gone.
  auto view = flow->view;
  // The driver's first write: the request as created.
  ASSERT_TRUE(block_on(view.changed()));
  // The first write was already consumed above, so the wait below can't succeed on an old change.
  flow.reset();
  // A copy keeps the driver alive: the channel stays open.
  EXPECT_FALSE(block_on(runtime::timeout(100ms, view.changed())));
  copy.reset();
  // Dropping the last handle stops the driver and destroys its sender, which the receiver sees as
  // a closed channel.
  EXPECT_FALSE(block_on(view.changed()));
  // The last value stays readable after the close. It is still waiting, as stopping the driver
  // neither cancels the request nor writes a final phase.
  EXPECT_EQ(view.borrow()->phase, VerificationPhase(Waiting{}));
}

}  // namespace
}  // namespace zirk::core::verification
