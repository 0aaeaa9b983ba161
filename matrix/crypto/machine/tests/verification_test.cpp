/*
 * Runs whole device verifications between clients on one fake server, over to-device messages and
 * in a room, and checks how each flow ends and what trust it leaves. A test makes its clients,
 * lists them in `clients`, calls introduce() so that they know each other's keys, and then
 * alternates one action on a machine with a pump() that delivers everything it set off. Trust that
 * rests on uploaded signatures is checked after another introduce(). Failures are provoked by
 * altering events on the way, by placing events in an inbox by hand or by moving the shared clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fake_key_server.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "raw_device.hpp"

namespace zirk::matrix::crypto {
namespace {

using testing::Client;
using testing::FakeKeyServer;
using testing::RawDevice;

constexpr std::string_view room = "!dm:example.org";
const std::string alice_id = "@alice:example.org";
const std::string bob_id = "@bob:example.org";

using Tamper = std::function<void(boost::json::object&)>;

// Only clients listed in `clients` take part in introduce() and pump(); any other one is offline
// as far as the test goes.
class VerificationTest : public ::testing::Test {
 protected:
  // Pass false for `cross_signed` to get a device without cross-signing keys, such as a second
  // device of a user whose first one has published the identity.
  std::unique_ptr<Client> client(const std::string& user, const std::string& device, bool cross_signed = true) {
    auto made = std::make_unique<Client>(server, user, device, [this] { return now; });
    // The device's own keys go up before the cross-signing signatures, one of which is for this
    // device.
    made->flush();
    if (cross_signed) {
      auto upload = made->machine().bootstrap_cross_signing(false);
      EXPECT_TRUE(upload) << upload.error().chain_text();
      // The keys go before the signatures, since the server can place a signature only once it
      // knows the key that made it.
      made->send(upload->keys);
      made->send(upload->signatures);
      made->flush();
    }
    return made;
  }

  // Every client learns everyone's devices and identities as the server has them now.
  void introduce() {
    // A user with two devices is listed twice here, which does no harm.
    std::vector<std::string> users;
    for (auto* c : clients)
      users.push_back(c->user());
    for (auto* c : clients) {
      ASSERT_TRUE(c->machine().update_tracked_users(users));
      // On a second call the users are tracked already. Naming them as changed makes the machines
      // fetch what has been published since, such as new signatures.
      c->sync(SyncInput{.device_lists = {.changed = users}});
      c->flush();
    }
  }

  // Delivers what the clients send to each other, to-device and in the room, until nobody sends anything more.
  // `tamper` sees each to-device event and room event on its way.
  void pump(const Tamper& tamper = {}) {
    // In a round every client first sends and then every client syncs, so an answer made during a
    // sync goes out in the next round. The loop ends at the first round in which nothing moved;
    // the limit of 20 turns an endless exchange into a test failure instead of a hang.
    for (int round = 0; round < 20; ++round) {
      bool sent = false;
      for (auto* c : clients) {
        for (auto& message : c->machine().outgoing_room_messages()) {
          sent = true;
          const std::string event_id = "$" + std::to_string(++events);
          boost::json::object event{{"type", message.event_type},
                                    {"event_id", event_id},
                                    {"sender", c->user()},
                                    {"origin_server_ts", now},
                                    {"content", message.content}};
          // Comes before delivery, because an in-room request is known by its event id. The sender
          // must have learnt that id when its own event comes back and when answers refer to it.
          ASSERT_TRUE(c->machine().mark_room_message_sent(message.id, event_id));
          // A room event is altered once and everyone gets the same altered copy, its sender
          // included. To-device events are altered later, as each client syncs.
          if (tamper) tamper(event);
          // Our own events come back to us too.
          for (auto* to : clients)
            to->machine().receive_verification_room_event(room, event);
        }
        auto requests = c->outgoing();
        sent = sent || !requests.empty();
        for (const auto& request : requests)
          c->send(request);
      }
      for (auto* c : clients) {
        // Must be looked at before the sync, which empties the inbox. Without it, a round that
        // only delivered would count as quiet and the replies would stay unsent.
        if (!server.inbox[{c->user(), c->device()}].empty()) sent = true;
        c->sync({}, tamper);
      }
      if (!sent) return;
    }
    FAIL() << "the clients kept sending";
  }

  // Gives a copy of the flow as it stands, so call it again after each pump(). An unknown flow is
  // recorded as a failure and gives a default value.
  static VerificationInfo info(Client& c, const std::string& user, const std::string& flow) {
    auto found = c.machine().verification(user, flow);
    EXPECT_TRUE(found) << c.device() << " does not know the flow";
    return found.value_or(VerificationInfo{});
  }

  // The flow that `c` was asked for (the one it has that it did not start).
  static std::string incoming_flow(Client& c) {
    // Taking the changes uses them up, so a flow is found again only if it has changed since. The
    // result is empty if there is none.
    for (const auto& change : c.machine().take_verification_changes())
      if (!change.we_started) return change.flow_id;
    return {};
  }

  // Both sides compare and confirm: the SAS they show must be the same.
  void compare_and_confirm(Client& a, Client& b, const std::string& flow) {
    const auto on_a = info(a, b.user(), flow);
    const auto on_b = info(b, a.user(), flow);
    ASSERT_TRUE(on_a.sas && on_b.sas);
    // The codes exist only once both sides have the other's key, so flows must have come this far
    // before the call.
    ASSERT_EQ(on_a.sas->state, SasState::keys_exchanged);
    ASSERT_EQ(on_b.sas->state, SasState::keys_exchanged);
    ASSERT_EQ(on_a.sas->emoji.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
      EXPECT_EQ(on_a.sas->emoji[i].description, on_b.sas->emoji[i].description);
    EXPECT_EQ(on_a.sas->decimals, on_b.sas->decimals);
    // The confirmations are made one after the other, with a delivery between, to catch the state
    // in which one side has confirmed and waits. The second confirmation lets both sides finish,
    // or fail if a MAC is wrong.
    ASSERT_TRUE(a.machine().confirm_sas(b.user(), flow));
    pump();
    EXPECT_EQ(info(a, b.user(), flow).sas->state, SasState::confirmed);
    ASSERT_TRUE(b.machine().confirm_sas(a.user(), flow));
    pump();
  }

  // From a request by `from` over to-device to the comparison, with `starter` starting it.
  std::string to_keys_exchanged(Client& from, Client& to, bool requester_starts, const Tamper& tamper = {}) {
    // The checks in this function are EXPECT ones because an ASSERT can only be used in a function
    // that returns void. The request names one device, so other devices of that user are not
    // asked.
    auto flow = from.machine().request_verification(to.user(), {to.device()});
    EXPECT_TRUE(flow) << flow.error().chain_text();
    pump(tamper);
    EXPECT_EQ(incoming_flow(to), *flow);
    EXPECT_EQ(info(to, from.user(), *flow).state, VerificationRequestState::requested);
    EXPECT_EQ(info(to, from.user(), *flow).other_device_id, from.device());
    EXPECT_TRUE(to.machine().accept_verification(from.user(), *flow));
    pump(tamper);
    EXPECT_EQ(info(from, to.user(), *flow).state, VerificationRequestState::ready);
    // The requester need not be the one who starts the SAS. If Alice asks Bob and
    // `requester_starts` is false, Bob starts and Alice has to accept.
    Client& starter = requester_starts ? from : to;
    Client& other = requester_starts ? to : from;
    auto started = starter.machine().start_sas(other.user(), *flow);
    EXPECT_TRUE(started && *started);
    pump(tamper);
    EXPECT_EQ(info(other, starter.user(), *flow).sas->state, SasState::started);
    EXPECT_TRUE(other.machine().accept_sas(starter.user(), *flow));
    // This one delivery carries three messages in turn: the accept, the starter's key and the
    // other side's key. After it both sides can show the SAS.
    pump(tamper);
    return *flow;
  }

  FakeKeyServer server;
  std::int64_t now = 1'700'000'000'000;
  // Numbers the events of the whole test, so that event ids never repeat.
  int events = 0;
  // Not owned: the tests hold the clients. Set it anew when they are replaced, as the old pointers
  // are then dangling.
  std::vector<Client*> clients;
};

TEST_F(VerificationTest, UsersVerifyEachOtherOverToDeviceEitherSideStarting) {
  for (bool requester_starts : {true, false}) {
    SCOPED_TRACE(requester_starts ? "the requester starts" : "the other side starts");
    FakeKeyServer fresh_server;
    // Clients are tied to the member `server`, so its contents are swapped for an empty server and
    // the second pass does not meet the first pass's keys. The old contents go away at the end of
    // the pass.
    std::swap(server, fresh_server);
    auto alice = client(alice_id, "ALICE");
    auto bob = client(bob_id, "BOB");
    clients = {alice.get(), bob.get()};
    introduce();
    EXPECT_FALSE(alice->machine().is_user_verified(bob_id));

    const std::string flow = to_keys_exchanged(*alice, *bob, requester_starts);
    compare_and_confirm(*alice, *bob, flow);
    for (auto [c, other] : {std::pair{alice.get(), bob_id}, std::pair{bob.get(), alice_id}}) {
      const auto done = info(*c, other, flow);
      EXPECT_EQ(done.state, VerificationRequestState::done);
      EXPECT_EQ(done.sas->state, SasState::done);
    }
    // The signatures made at the end of the flow count for user trust once the machines have read
    // them back from the server.
    introduce();
    EXPECT_TRUE(alice->machine().is_user_verified(bob_id));
    EXPECT_TRUE(bob->machine().is_user_verified(alice_id));
    EXPECT_TRUE(alice->machine().device_trust(bob_id, "BOB")->is_verified());
  }
}

TEST_F(VerificationTest, NewOwnDeviceIsCrossSignedByTheDeviceThatVerifiesIt) {
  auto old_device = client(alice_id, "OLD");
  // The new device starts without cross-signing keys, so only the old one is able to sign it.
  auto new_device = client(alice_id, "NEW", false);
  clients = {old_device.get(), new_device.get()};
  introduce();
  EXPECT_FALSE(old_device->machine().device_trust(alice_id, "NEW")->signed_by_owner);

  // The new device asks every other device of ours; the old one starts the comparison.
  auto flow = new_device->machine().request_verification(alice_id);
  ASSERT_TRUE(flow);
  pump();
  ASSERT_EQ(incoming_flow(*old_device), *flow);
  EXPECT_TRUE(info(*old_device, alice_id, *flow).is_self);
  ASSERT_TRUE(old_device->machine().accept_verification(alice_id, *flow));
  pump();
  ASSERT_TRUE(*old_device->machine().start_sas(alice_id, *flow));
  pump();
  ASSERT_TRUE(new_device->machine().accept_sas(alice_id, *flow));
  pump();
  // The new device confirms first and waits; the old one's confirmation completes the flow.
  compare_and_confirm(*new_device, *old_device, *flow);
  EXPECT_TRUE(info(*new_device, alice_id, *flow).is_done());
  introduce();
  EXPECT_TRUE(old_device->machine().device_trust(alice_id, "NEW")->signed_by_owner);
  // The owner's signature alone would not do if the old device did not also trust the identity
  // behind it, so both are checked.
  EXPECT_TRUE(old_device->machine().device_trust(alice_id, "NEW")->is_verified());
  EXPECT_TRUE(new_device->machine().device_trust(alice_id, "OLD")->is_verified());
}

TEST_F(VerificationTest, UsersVerifyEachOtherInARoom) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  auto bob_phone = client(bob_id, "PHONE", false);
  clients = {alice.get(), bob.get(), bob_phone.get()};
  introduce();

  auto request_id = alice->machine().request_verification_in_room(room, bob_id);
  // What the request call returned is not the flow's id. That id exists only after this delivery
  // has given the event its id, so it is read from Bob's side below.
  ASSERT_TRUE(request_id);
  pump();
  const std::string flow = incoming_flow(*bob);
  ASSERT_EQ(flow.rfind('$', 0), 0u) << "the flow id is the request's event id";
  // Alice's request has been sent but not answered. Her state moves on only when Bob accepts.
  EXPECT_EQ(info(*alice, bob_id, flow).state, VerificationRequestState::created);
  EXPECT_EQ(info(*bob, alice_id, flow).room_id, std::string(room));
  ASSERT_TRUE(bob->machine().accept_verification(alice_id, flow));
  pump();
  // Bob's other device sees his answer in the room and lets the request go.
  const auto on_phone = info(*bob_phone, alice_id, flow);
  // Nobody pressed cancel on the phone: its copy of the flow is closed as taken by the other
  // device, which is why `by_us` is false.
  ASSERT_TRUE(on_phone.is_cancelled());
  EXPECT_EQ(on_phone.cancel->code, "m.accepted");
  EXPECT_FALSE(on_phone.cancel->by_us);
  ASSERT_TRUE(*alice->machine().start_sas(bob_id, flow));
  pump();
  ASSERT_TRUE(bob->machine().accept_sas(alice_id, flow));
  pump();
  compare_and_confirm(*alice, *bob, flow);
  EXPECT_TRUE(info(*alice, bob_id, flow).is_done());
  EXPECT_TRUE(info(*bob, alice_id, flow).is_done());
  introduce();
  EXPECT_TRUE(alice->machine().is_user_verified(bob_id));
  EXPECT_TRUE(bob->machine().is_user_verified(alice_id));
}

// The events are made by hand and given straight to Bob's machine. There is no client for Alice,
// so keeping a request does not depend on knowing her device.
TEST_F(VerificationTest, InRoomRequestsCountOnlyWhenAddressedToUsAndFresh) {
  auto bob = client(bob_id, "BOB");
  struct Case {
    const char* what;
    std::string to;
    std::int64_t age_ms;
    bool kept;
  };
  // The age is taken off `now` to get the timestamp, so a negative age lies in the future. An age
  // of exactly verification_timeout_ms is already too old. Ahead of our clock, 240000 ms is still
  // accepted and 360000 ms is not, which leaves room for clocks that differ a little.
  const std::vector<Case> cases{
      {"fresh, to us", bob_id, 60'000, true},
      {"to someone else", "@carol:example.org", 0, false},
      {"without a recipient", "", 0, false},
      {"an hour old", bob_id, 60 * 60'000, false},
      {"ten minutes old", bob_id, verification_timeout_ms, false},
      {"four minutes ahead", bob_id, -4 * 60'000, true},
      {"six minutes ahead", bob_id, -6 * 60'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string event_id = "$" + std::to_string(++events);
    boost::json::object content{
        {"msgtype", "m.key.verification.request"}, {"from_device", "ALICE"}, {"methods", {"m.sas.v1"}}, {"body", ""}};
    // The case without a recipient leaves the field out altogether instead of sending an empty
    // string.
    if (!c.to.empty()) content["to"] = c.to;
    bob->machine().receive_verification_room_event(room, {{"type", "m.room.message"},
                                                          {"event_id", event_id},
                                                          {"sender", alice_id},
                                                          {"origin_server_ts", now - c.age_ms},
                                                          {"content", content}});
    EXPECT_EQ(bob->machine().verification(alice_id, event_id).has_value(), c.kept);
    // A dropped request must not be announced either. Taking the changes here also clears them for
    // the next case.
    EXPECT_EQ(bob->machine().take_verification_changes().size(), c.kept ? 1u : 0u);
  }
}

TEST_F(VerificationTest, MacThatDoesNotMatchCancelsWithKeyMismatch) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  clients = {alice.get(), bob.get()};
  introduce();
  const std::string flow = to_keys_exchanged(*alice, *bob, true);
  // Alice's MAC gets through unaltered, so the only thing wrong in this flow is what Bob sends
  // afterwards.
  ASSERT_TRUE(alice->machine().confirm_sas(bob_id, flow));
  pump();
  // Bob's MAC of his device key is replaced on the way.
  ASSERT_TRUE(bob->machine().confirm_sas(alice_id, flow));
  pump([](boost::json::object& event) {
    // The function sees every event of the pump, so it has to pick Bob's MAC by both type and
    // sender.
    if (event.at("type") != "m.key.verification.mac" || event.at("sender").as_string() != bob_id) return;
    auto& mac = event.at("content").at("mac").as_object();
    // Only the value changes. The key id stays, so Alice still finds an entry for Bob's device and
    // compares it.
    mac["ed25519:BOB"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  });
  const auto on_alice = info(*alice, bob_id, flow);
  ASSERT_TRUE(on_alice.is_cancelled());
  EXPECT_EQ(on_alice.cancel->code, "m.key_mismatch");
  EXPECT_EQ(on_alice.cancel->reason, "The key was not verified.");
  // Alice found the mismatch and sent the cancel, while Bob only hears of it. The `by_us` flags of
  // the two sides are therefore opposite.
  EXPECT_TRUE(on_alice.cancel->by_us);
  const auto on_bob = info(*bob, alice_id, flow);
  ASSERT_TRUE(on_bob.is_cancelled());
  EXPECT_EQ(on_bob.cancel->code, "m.key_mismatch");
  EXPECT_FALSE(on_bob.cancel->by_us);
  // The SAS matched and both users confirmed, yet that alone must not make the device trusted.
  EXPECT_FALSE(alice->machine().device_trust(bob_id, "BOB")->is_verified());
  EXPECT_FALSE(alice->machine().is_user_verified(bob_id));
}

TEST_F(VerificationTest, MismatchReportedByTheUserCancelsBothSides) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  clients = {alice.get(), bob.get()};
  introduce();
  const std::string flow = to_keys_exchanged(*alice, *bob, false);
  ASSERT_TRUE(alice->machine().confirm_sas(bob_id, flow));
  // There is no pump between the two calls, so Alice's confirmation and Bob's cancel are under way
  // at the same time. The cancel has to win on both sides.
  ASSERT_TRUE(bob->machine().cancel_verification(alice_id, flow, cancel_mismatched_sas));
  pump();
  for (auto [c, other] : {std::pair{alice.get(), bob_id}, std::pair{bob.get(), alice_id}}) {
    const auto ended = info(*c, other, flow);
    ASSERT_TRUE(ended.is_cancelled());
    EXPECT_EQ(ended.cancel->code, "m.mismatched_sas");
    EXPECT_EQ(ended.cancel->reason, "The SAS did not match.");
    // The SAS inside the request ends along with it, so a screen that shows only the SAS sees the
    // cancel too.
    EXPECT_EQ(ended.sas->state, SasState::cancelled);
  }
  EXPECT_FALSE(alice->machine().is_user_verified(bob_id));
  // Cancelling an ended flow sends nothing.
  ASSERT_TRUE(bob->machine().cancel_verification(alice_id, flow, cancel_user));
  EXPECT_TRUE(bob->outgoing().empty());
}

TEST_F(VerificationTest, DeviceNotInTheFlowIsToldOffOrIgnoredAndChangesNothing) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  auto bob_phone = client(bob_id, "PHONE", false);
  clients = {alice.get(), bob.get(), bob_phone.get()};
  introduce();

  // Alice asks both of Bob's devices; the laptop answers, so the phone is told the request is taken.
  auto flow = alice->machine().request_verification(bob_id);
  ASSERT_TRUE(flow);
  pump();
  // Both devices must have the request open first, or the phone would have nothing to let go of.
  ASSERT_EQ(incoming_flow(*bob_phone), *flow);
  ASSERT_EQ(incoming_flow(*bob), *flow);
  ASSERT_TRUE(bob->machine().accept_verification(alice_id, *flow));
  pump();
  const auto on_phone = info(*bob_phone, alice_id, *flow);
  ASSERT_TRUE(on_phone.is_cancelled());
  EXPECT_EQ(on_phone.cancel->code, "m.accepted");
  // The first device to answer becomes the other party of the flow. From here on messages from
  // Bob's other devices do not belong to it.
  EXPECT_EQ(info(*alice, bob_id, *flow).other_device_id, "BOB");

  // A start and a late ready from the phone (as a confused or hostile device would send them) are refused to it.
  const boost::json::object start{{"from_device", "PHONE"},
                                  {"method", "m.sas.v1"},
                                  {"transaction_id", *flow},
                                  {"key_agreement_protocols", {"curve25519-hkdf-sha256"}},
                                  {"hashes", {"sha256"}},
                                  {"message_authentication_codes", {"hkdf-hmac-sha256.v2"}},
                                  {"short_authentication_string", {"emoji"}}};
  const boost::json::object ready{{"from_device", "PHONE"}, {"methods", {"m.sas.v1"}}, {"transaction_id", *flow}};
  // Both are well formed and carry the right transaction id and user. The sending device is the
  // only thing wrong with them.
  for (const auto& [type, content] :
       {std::pair{"m.key.verification.start", start}, std::pair{"m.key.verification.ready", ready}}) {
    // Goes straight into the inbox, because the phone's own machine has closed the flow and would
    // not send this.
    server.inbox[{alice_id, "ALICE"}].push_back({{"type", type}, {"sender", bob_id}, {"content", content}});
    alice->sync();
    // The flow with the laptop must stay as it was: the refusal is addressed to the phone alone.
    EXPECT_EQ(info(*alice, bob_id, *flow).state, VerificationRequestState::ready);
    alice->flush();
    auto& to_phone = server.inbox[{bob_id, "PHONE"}];
    // The phone does not sync inside this loop, so the refusal stays in its inbox to be examined.
    ASSERT_EQ(to_phone.size(), 1u);
    EXPECT_EQ(to_phone[0].at("type"), "m.key.verification.cancel");
    EXPECT_EQ(to_phone[0].at("content").at("code"), "m.unexpected_message");
    // Emptied so that the next pass again finds exactly one message, and so that the phone never
    // receives these refusals.
    to_phone.clear();
  }

  // An Olm-encrypted message tells its device: one from the phone's keys is ignored even without a device id in it
  // (a key before any start would otherwise end the flow as unexpected).
  RawDevice impostor(server, bob_id, "TABLET");
  // Must follow the making of the raw device, which publishes its keys: Alice needs them to tell
  // which device the Olm message came from.
  introduce();
  impostor.send(*alice,
                impostor.payload(*alice, "m.key.verification.key",
                                 {{"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, {"transaction_id", *flow}}));
  alice->sync();
  // Still ready, neither cancelled nor moved on, so the comparison below can start as if nothing
  // had come.
  EXPECT_EQ(info(*alice, bob_id, *flow).state, VerificationRequestState::ready);

  // The flow with the laptop goes on to the end.
  ASSERT_TRUE(*alice->machine().start_sas(bob_id, *flow));
  pump();
  ASSERT_TRUE(bob->machine().accept_sas(alice_id, *flow));
  pump();
  compare_and_confirm(*alice, *bob, *flow);
  EXPECT_TRUE(info(*alice, bob_id, *flow).is_done());
}

TEST_F(VerificationTest, DeclinedOnOneDeviceTheRequestLeavesTheOthers) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  auto bob_phone = client(bob_id, "PHONE", false);
  clients = {alice.get(), bob.get(), bob_phone.get()};
  introduce();
  auto flow = alice->machine().request_verification(bob_id);
  ASSERT_TRUE(flow);
  pump();
  // Nobody has accepted yet, so the decline of one device speaks for the user and closes the
  // request on the laptop as well.
  ASSERT_TRUE(bob_phone->machine().cancel_verification(alice_id, *flow, cancel_user));
  pump();
  for (auto* c : {alice.get(), bob.get()}) {
    const auto ended = info(*c, c == alice.get() ? bob_id : alice_id, *flow);
    ASSERT_TRUE(ended.is_cancelled()) << c->device();
    EXPECT_EQ(ended.cancel->code, "m.user");
    EXPECT_EQ(ended.cancel->reason, "The user cancelled the verification.");
    // False even on Bob's laptop: the flag tells whether this device cancelled, not whether this
    // user did.
    EXPECT_FALSE(ended.cancel->by_us);
  }
}

TEST_F(VerificationTest, UnfinishedFlowTimesOutAndTellsTheOtherSide) {
  auto alice = client(alice_id, "ALICE");
  auto bob = client(bob_id, "BOB");
  clients = {alice.get(), bob.get()};
  introduce();
  auto flow = alice->machine().request_verification(bob_id, {"BOB"});
  ASSERT_TRUE(flow);
  pump();
  ASSERT_TRUE(bob->machine().accept_verification(alice_id, *flow));
  pump();
  // The flow began at the present value of `now`, so this makes it one millisecond younger than
  // the limit. The single millisecond added below brings its age to exactly the limit, which ends
  // it.
  now += verification_timeout_ms - 1;
  pump();
  EXPECT_EQ(info(*alice, bob_id, *flow).state, VerificationRequestState::ready);
  now += 1;
  pump();
  // Both machines read the same clock and may each find the flow expired, so the test does not ask
  // which of them cancelled.
  for (auto [c, other] : {std::pair{alice.get(), bob_id}, std::pair{bob.get(), alice_id}}) {
    const auto ended = info(*c, other, *flow);
    ASSERT_TRUE(ended.is_cancelled());
    EXPECT_EQ(ended.cancel->code, "m.timeout");
    EXPECT_EQ(ended.cancel->reason, "The verification process timed out.");
  }
}

TEST_F(VerificationTest, ADeviceVouchesOnlyForAMasterKeyItTrusts) {
  // alice's device holds no cross-signing keys; a device the server added under her name publishes an identity.
  auto alice = client(alice_id, "ALICE", false);
  // This device publishes the cross-signing identity of Alice's account, and the client above
  // neither holds its keys nor has verified it.
  auto evil = client(alice_id, "EVIL", true);
  auto bob = client(bob_id, "BOB");
  clients = {alice.get(), bob.get(), evil.get()};
  introduce();
  ASSERT_FALSE(alice->machine().is_user_verified(alice_id));
  // The second device is taken out while the flow runs, so that Bob compares with Alice's real
  // device only. It comes back afterwards for the exchange of keys.
  clients = {alice.get(), bob.get()};
  const std::string flow = to_keys_exchanged(*bob, *alice, true);
  compare_and_confirm(*bob, *alice, flow);
  clients = {alice.get(), bob.get(), evil.get()};
  introduce();
  // The comparison proves Alice's device to Bob. As that device does not trust the published
  // master key, it must not pass the key on as hers, and Bob has no ground to sign it.
  EXPECT_FALSE(bob->machine().is_user_verified(alice_id));
  auto evil_trust = bob->machine().device_trust(alice_id, "EVIL");
  ASSERT_TRUE(evil_trust);
  // This device is signed by the identity it published. Had Bob verified that identity, the device
  // would have become verified along with it.
  EXPECT_FALSE(evil_trust->is_verified());
}

}  // namespace
}  // namespace zirk::matrix::crypto
