/*
 * Drives a timeline controller with made-up rooms, histories, decryptors and stores, and checks
 * the item list it builds from sync chunks, back pagination, local echoes, receipts and late keys.
 * Several tests subscribe, copy the starting items into a mirror, replay the published diffs on it
 * and compare the result with the controller's own items, so positions in the diffs matter as much
 * as content. The cache tests close a controller and open another over the same directory or
 * store, which has to give back the same events and carry on paging. The last tests feed events
 * one at a time and check what kind of item each turns into.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <random>

#include "base/try.hpp"
#include "matrix/store/store.hpp"
#include "support.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::matrix::timeline {
namespace {

using namespace testing;
using Diff = VectorDiff<TimelineItem>;

// Opens a controller from the given configuration, the plain one by default. When opening fails,
// the whole error chain goes into the test output.
std::shared_ptr<TimelineController> open_timeline(TimelineConfig c = config()) {
  auto timeline = TimelineController::open(std::move(c));
  EXPECT_TRUE(timeline) << timeline.error().chain_text();
  return *timeline;
}

// Follows one message through three states: sending, sent, and confirmed by the server. Each step
// has to arrive as a single Set at the same index, so that a view keeps its row and does not see a
// removal followed by an insertion.
TEST(Timeline, RemoteEchoReplacesLocalEchoWithOneSetInPlace) {
  auto timeline = open_timeline();
  auto room = members_room();
  timeline->apply_sync(chunk({text("$1", "@bob:x", "hi")}), room);
  timeline->add_local_echo("txn1", "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}});
  auto sub = timeline->subscribe();
  auto mirror = sub.items;
  // The echo is the newest item, so it stands last. Its index is taken before anything changes and
  // serves as the reference for both batches.
  std::size_t index = mirror.size() - 1;
  ASSERT_EQ(mirror[index].id, "txn1");
  const auto& local = *mirror[index].event();
  EXPECT_TRUE(local.is_local_echo);
  EXPECT_EQ(local.send_state.kind, SendState::Kind::sending);
  EXPECT_EQ(local.sender_profile, (Profile{"Alice", std::nullopt}));

  ASSERT_TRUE(timeline->mark_sent("txn1", "$2"));
  // The transaction id under "unsigned" is what ties this event to the echo. Reusing the echo's
  // timestamp keeps the event on the same local day, so no day divider has to change and the batch
  // can stay at one Set.
  boost::json::object remote{{"event_id", "$2"},
                             {"type", "m.room.message"},
                             {"sender", "@alice:x"},
                             {"origin_server_ts", local.timestamp_ms},
                             {"content", {{"msgtype", "m.text"}, {"body", "hello"}}},
                             {"unsigned", {{"transaction_id", "txn1"}}}};
  timeline->apply_sync(chunk({event(remote)}), room);

  // The two batches come from two calls: the first from mark_sent, the second from apply_sync.
  auto batches = drain(sub.batches, 2);
  ASSERT_EQ(batches.size(), 2u);
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.size(), 1u);
    const auto* set = std::get_if<Diff::Set>(&batch[0].change);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->index, index);
    // The item id stays the transaction id even after the event id "$2" is known. A view keyed by
    // item id therefore sees the same row throughout.
    EXPECT_EQ(set->value.id, "txn1");
  }
  // mark_sent changes the send state and no more: the item still counts as a local echo until the
  // event itself comes back through sync.
  const auto& sent = std::get<Diff::Set>(batches[0][0].change).value.event();
  EXPECT_EQ(sent->send_state.kind, SendState::Kind::sent);
  EXPECT_TRUE(sent->is_local_echo);
  const auto& echoed = std::get<Diff::Set>(batches[1][0].change).value.event();
  EXPECT_FALSE(echoed->is_local_echo);
  EXPECT_EQ(echoed->event_id, "$2");
  EXPECT_EQ(echoed->transaction_id, "txn1");

  apply_diffs(mirror, batches[0]);
  apply_diffs(mirror, batches[1]);
  EXPECT_EQ(mirror, timeline->items());
}

// A failed echo stays in the list with its reason until it is removed. After that its transaction
// id is unknown, and mark_sent returns an error; it does not bring the item back.
TEST(Timeline, LocalEchoFailsAndIsRemoved) {
  auto timeline = open_timeline();
  timeline->add_local_echo("txn1", "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}});
  ASSERT_TRUE(timeline->mark_failed("txn1", "forbidden"));
  auto items = timeline->items();
  EXPECT_EQ(items.back().event()->send_state, (SendState{SendState::Kind::failed, "forbidden"}));
  ASSERT_TRUE(timeline->remove_local_echo("txn1"));
  EXPECT_TRUE(event_ids(timeline->items()).empty());
  auto missing = timeline->mark_sent("txn1", "$1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "no local echo with this transaction id");
}

// Pages through 30 events, "$0" to "$29", of which the last five come by sync. With pages of ten
// the oldest loaded event moves from 25 to 15, then to 5, then to 0, so the third page is the
// first to report the start.
TEST(Timeline, BackPaginationToRoomStart) {
  struct Case {
    const char* name;
    bool token_at_start;
  };
  // The start can be recognised in two ways: the server gives no further token, or the page holds
  // the room's create event although a token came with it. Both have to end paging at the same
  // call.
  for (auto c : {Case{"no end token at the start", false}, Case{"create event seen, token still given", true}}) {
    SCOPED_TRACE(c.name);
    auto history = std::make_shared<InMemoryHistory>();
    history->token_at_start = c.token_at_start;
    history->events.push_back(create_event("$0"));
    for (int i = 1; i < 30; ++i)
      history->events.push_back(text("$" + std::to_string(i), "@bob:x", "m"));
    auto timeline = open_timeline(config(history));
    std::vector<sync::Event> live(history->events.end() - 5, history->events.end());
    // The token marks the position just before "$25", the oldest of the five live events, which is
    // where the first page has to begin.
    timeline->apply_sync(chunk(live, true, history->token_before(25)), members_room());

    EXPECT_FALSE(*run(timeline->paginate_back(10)));
    EXPECT_FALSE(*run(timeline->paginate_back(10)));
    EXPECT_FALSE(timeline->reached_start());
    EXPECT_TRUE(*run(timeline->paginate_back(10)));
    EXPECT_TRUE(timeline->reached_start());
    // Once the start is reached, a further call still answers true but asks the history for
    // nothing, which is why the call count below stays at three.
    EXPECT_TRUE(*run(timeline->paginate_back(10)));
    EXPECT_EQ(history->calls, 3);

    auto items = timeline->items();
    ASSERT_FALSE(items.empty());
    // The start marker is a virtual item in front of the oldest event. It appears in the list but
    // not among the event ids compared next.
    EXPECT_TRUE(std::holds_alternative<TimelineStart>(*items.front().virtual_item()));
    std::vector<std::string> expected;
    for (const auto& e : history->events)
      expected.push_back(e.event_id());
    EXPECT_EQ(event_ids(items), expected);
  }
}

// An edit and a redaction change the target's item where it stands and add no item of their own.
// An edit counts only when it comes from the target's sender, so Bob's edit of Alice's "$1"
// publishes nothing.
TEST(Timeline, EditAndRedactionAppliedInPlace) {
  auto timeline = open_timeline();
  auto room = members_room();
  timeline->apply_sync(chunk({text("$1", "@alice:x", "first"), text("$2", "@bob:x", "second")}), room);
  auto sub = timeline->subscribe();
  auto mirror = sub.items;
  // Looks in the mirror as it was when subscribing. That stays valid for both batches because a
  // Set moves no other item. An id that is not found gives the list's size, which is no valid
  // index for a Set.
  auto index_of = [&](const std::string& id) {
    for (std::size_t i = 0; i < mirror.size(); ++i)
      if (mirror[i].id == id) return i;
    return mirror.size();
  };

  timeline->apply_sync(chunk({edit("$3", "@alice:x", "$1", "first, fixed")}), room);
  timeline->apply_sync(chunk({edit("$4", "@bob:x", "$1", "taken over")}), room);
  timeline->apply_sync(chunk({redaction("$5", "@bob:x", "$2")}), room);
  auto batches = drain(sub.batches, 2);
  ASSERT_EQ(batches.size(), 2u);  // the other sender's edit changes nothing

  ASSERT_EQ(batches[0].size(), 1u);
  auto edited = std::get<Diff::Set>(batches[0][0].change);
  EXPECT_EQ(edited.index, index_of("$1"));
  const auto& message = std::get<Message>(edited.value.event()->content);
  EXPECT_EQ(message.body, "first, fixed");
  EXPECT_TRUE(message.edited);

  // The second batch is already the redaction. A batch for Bob's refused edit would have stood
  // here in its place.
  ASSERT_EQ(batches[1].size(), 1u);
  auto redacted = std::get<Diff::Set>(batches[1][0].change);
  EXPECT_EQ(redacted.index, index_of("$2"));
  EXPECT_TRUE(std::holds_alternative<Redacted>(redacted.value.event()->content));

  for (const auto& batch : batches)
    apply_diffs(mirror, batch);
  EXPECT_EQ(mirror, timeline->items());
  EXPECT_EQ(event_ids(mirror), (std::vector<std::string>{"$1", "$2"}));
}

// Going backwards, the controller meets "$5", "$4" and "$3" before the messages they refer to, so
// it has to hold them until the target turns up. The redaction of Bob's "$2" comes from Alice and
// still applies: unlike edits, redactions are not tied to the target's sender.
TEST(Timeline, EditsAndRedactionsMetBeforeTheirTargetWhilePaging) {
  auto history = std::make_shared<InMemoryHistory>();
  history->events = {create_event("$0"),
                     text("$1", "@alice:x", "old"),
                     text("$2", "@bob:x", "gone"),
                     edit("$3", "@alice:x", "$1", "new"),
                     redaction("$4", "@alice:x", "$2"),
                     edit("$5", "@alice:x", "$2", "edit of a deleted message")};
  auto timeline = open_timeline(config(history));
  EXPECT_TRUE(*run(timeline->paginate_back(20)));
  auto items = timeline->items();
  EXPECT_EQ(event_ids(items), (std::vector<std::string>{"$0", "$1", "$2"}));
  // The redaction wins over the newer edit "$5": the item stays empty and redacted whichever of
  // the two is met first.
  EXPECT_EQ(body_of(items.back()), "");
  EXPECT_TRUE(std::holds_alternative<Redacted>(items.back().event()->content));
  EXPECT_EQ(body_of(items[items.size() - 2]), "new");
}

// A limited chunk means that sync left events out before it. The controller shows both runs with a
// hole between them, and later back pagination has to fill that hole before it goes on to older
// history.
TEST(Timeline, LimitedSyncGapFilledWithoutDuplicates) {
  auto history = std::make_shared<InMemoryHistory>();
  history->events.push_back(create_event("$0"));
  for (int i = 1; i < 40; ++i)
    history->events.push_back(text("$" + std::to_string(i), "@bob:x", "m"));
  // The range is half open: slice(30, 35) gives "$30" to "$34".
  auto slice = [&](int from, int to) {
    return std::vector<sync::Event>(history->events.begin() + from, history->events.begin() + to);
  };
  auto timeline = open_timeline(config(history));
  auto room = members_room();
  timeline->apply_sync(chunk(slice(30, 35), true, history->token_before(30)), room);
  // Events 35 and 36 never come through sync.
  timeline->apply_sync(chunk(slice(37, 40), true, history->token_before(37)), room);
  EXPECT_EQ(event_ids(timeline->items()),
            (std::vector<std::string>{"$30", "$31", "$32", "$33", "$34", "$37", "$38", "$39"}));
  auto sub = timeline->subscribe();
  auto mirror = sub.items;

  // Ten events back from "$37" would reach "$27". The list has to take in "$35" and "$36",
  // recognise "$34" as already there and add nothing twice. "$27" to "$29" do not show yet, and
  // the result is false because older history remains.
  EXPECT_FALSE(*run(timeline->paginate_back(10)));  // fills the gap first
  std::vector<std::string> expected;
  for (int i = 30; i < 40; ++i)
    expected.push_back("$" + std::to_string(i));
  EXPECT_EQ(event_ids(timeline->items()), expected);

  // Thirty older events remain, so a page of 40 reaches the start in one call.
  EXPECT_TRUE(*run(timeline->paginate_back(40)));  // then the older history
  expected.clear();
  for (int i = 0; i < 40; ++i)
    expected.push_back("$" + std::to_string(i));
  EXPECT_EQ(event_ids(timeline->items()), expected);

  // The first batch inserts into the middle of the list and the second adds at its front.
  // Replaying both on the mirror shows that the published indexes fit the list at the moment each
  // batch applies.
  for (const auto& batch : drain(sub.batches, 2))
    apply_diffs(mirror, batch);
  EXPECT_EQ(mirror, timeline->items());
}

// Day dividers follow the calendar day of the process's time zone, not the UTC day. The events are
// chosen so that the two disagree: in UTC one divider would do, but in local time there must be
// two.
TEST(Timeline, DayDividersAtLocalMidnight) {
  // A later setenv may invalidate the pointer from getenv, so the value is copied at once. From
  // then on the pointer serves just to tell whether the variable was set at all.
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // POSIX gives the offset as what must be added to local time to reach UTC, so a minus sign means
  // east of Greenwich. The C library takes the new value up with tzset.
  setenv("TZ", "XST-02", 1);  // UTC+2, no daylight saving
  tzset();
  // 2026-06-09 21:30 and 22:30 UTC: the same UTC day, but 23:30 and 00:30 local.
  const std::int64_t evening = 1'781'040'600'000;
  const std::int64_t after_midnight = evening + 3'600'000;
  auto timeline = open_timeline();
  timeline->apply_sync(chunk({text("$1", "@bob:x", "a", evening), text("$2", "@bob:x", "b", evening + 60'000),
                              text("$3", "@bob:x", "c", after_midnight)}),
                       members_room());
  // The items are fetched while the test's time zone is still in force, since the dividers depend
  // on it.
  auto items = timeline->items();
  // The zone belongs to the whole process, so it is put back before the checks. A failing ASSERT
  // leaves the function at once and would otherwise let the changed zone leak into later tests.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // The five items are a divider, "$1", "$2", a second divider and "$3". A divider carries the
  // timestamp of the first event of its day, not midnight.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(std::get<DayDivider>(*items[0].virtual_item()).timestamp_ms, evening);
  EXPECT_EQ(items[1].id, "$1");
  EXPECT_EQ(items[2].id, "$2");
  EXPECT_EQ(std::get<DayDivider>(*items[3].virtual_item()).timestamp_ms, after_midnight);
  EXPECT_EQ(items[4].id, "$3");
  // Item ids have to be unique, since views and diffs tell items apart by them, so two dividers
  // may not share one.
  EXPECT_NE(items[0].id, items[3].id);
}

// The marker goes behind the item of the fully read event. "$3" is an edit without an item, so the
// marker falls back to the item before it, "$2". It is left out when nothing follows, as with
// "$4", and when the event is unknown.
TEST(Timeline, ReadMarkerAfterFullyReadEventWhenOthersFollow) {
  auto timeline = open_timeline();
  timeline->apply_sync(chunk({text("$1", "@bob:x", "a"), text("$2", "@bob:x", "b"), edit("$3", "@bob:x", "$2", "b2"),
                              text("$4", "@bob:x", "c")}),
                       members_room());
  struct Case {
    const char* fully_read;
    std::vector<std::string> expected;
  };
  // The cases run in turn on one timeline, so each also checks that the marker leaves its previous
  // place.
  for (const auto& c : {Case{"$1", {"$1", "read-marker", "$2", "$4"}}, Case{"$2", {"$1", "$2", "read-marker", "$4"}},
                        Case{"$3", {"$1", "$2", "read-marker", "$4"}}, Case{"$4", {"$1", "$2", "$4"}},
                        Case{"$unknown", {"$1", "$2", "$4"}}}) {
    SCOPED_TRACE(c.fully_read);
    timeline->set_fully_read(c.fully_read);
    auto items = timeline->items();
    std::vector<std::string> shown;
    // Day dividers are dropped from the comparison. What remains is the event items and the read
    // marker, whose id is "read-marker".
    for (const auto& item : items)
      if (!item.virtual_item() || std::holds_alternative<ReadMarker>(*item.virtual_item())) shown.push_back(item.id);
    EXPECT_EQ(shown, c.expected);
  }
}

// Builds a receipt of one user for one event, nested as event id, receipt type, user, timestamp.
// It is parsed with the basic shape because such an event has just a type and content, with no
// event id or sender of its own.
sync::Event receipt(const std::string& id, const std::string& user, std::int64_t ts = 10) {
  return sync::Event::from_json(
             boost::json::value{{"type", "m.receipt"}, {"content", {{id, {{"m.read", {{user, {{"ts", ts}}}}}}}}}},
             sync::EventShape::basic)
      .value();
}

// An item shows its sender's name as it was when the event was sent. The room state given with the
// chunk is the state after it, so it already says "Robert". The name for "$1" has to come from the
// previous content of the member event that follows it.
TEST(Timeline, SenderProfileAsAtTheEvent) {
  room::Room room("!r:x");
  sync::JoinedRoom joined;
  // The room starts with the new name, and "Bob" appears nowhere but in the previous content of
  // "$2".
  joined.state.push_back(member_event("@bob:x", "Robert"));
  room.apply_joined(joined);
  auto timeline = open_timeline();
  timeline->apply_sync(
      chunk({text("$1", "@bob:x", "a"),
             event({{"event_id", "$2"},
                    {"type", "m.room.member"},
                    {"sender", "@bob:x"},
                    {"state_key", "@bob:x"},
                    {"origin_server_ts", base_ts},
                    {"content", {{"membership", "join"}, {"displayname", "Robert"}}},
                    {"unsigned", {{"prev_content", {{"membership", "join"}, {"displayname", "Bob"}}}}}}),
             text("$3", "@bob:x", "b"), text("$4", "@carol:x", "c")}),
      room);
  std::map<std::string, std::optional<Profile>> profiles;
  for (const auto& item : timeline->items())
    if (item.event()) profiles[item.id] = item.event()->sender_profile;
  EXPECT_EQ(profiles["$1"], (Profile{"Bob", std::nullopt}));
  EXPECT_EQ(profiles["$2"], (Profile{"Robert", std::nullopt}));
  auto items = timeline->items();
  // The day divider takes index 0 and "$1" index 1, so the name change "$2" is at index 2.
  const auto& change = std::get<ProfileChange>(items[2].event()->content);
  EXPECT_EQ(change.display_name,
            std::make_pair(std::optional<std::string>("Bob"), std::optional<std::string>("Robert")));
  EXPECT_EQ(profiles["$3"], (Profile{"Robert", std::nullopt}));
  EXPECT_EQ(profiles["$4"], std::nullopt);  // not a member this device knows of yet

  // Once the room knows Carol, her item shows her profile.
  sync::JoinedRoom later;
  later.state.push_back(member_event("@carol:x", "Carol"));
  // The chunk passed next has no events. Handing over the changed room is enough to fill in a
  // profile that was missing before.
  room.apply_joined(later);
  timeline->apply_sync(chunk({}), room);
  EXPECT_EQ(timeline->items().back().event()->sender_profile, (Profile{"Carol", std::nullopt}));
}

// A user has one receipt in the list at a time. A newer receipt therefore takes the old one off
// its item as well as adding it to the new one.
TEST(Timeline, ReadReceiptsMoveBetweenItems) {
  auto timeline = open_timeline();
  timeline->apply_sync(chunk({text("$1", "@bob:x", "a"), text("$2", "@bob:x", "b")}), members_room());
  timeline->apply_receipts(receipt("$1", "@bob:x", 10));
  auto items = timeline->items();
  // Fetches the items afresh on each call, so it sees the state after the latest change. An
  // unknown id gives an empty map.
  auto receipts_of = [&](const std::string& id) {
    for (const auto& item : timeline->items())
      if (item.id == id) return item.event()->read_receipts;
    return std::map<std::string, std::int64_t>{};
  };
  EXPECT_EQ(receipts_of("$1"), (std::map<std::string, std::int64_t>{{"@bob:x", 10}}));
  timeline->apply_receipts(receipt("$2", "@bob:x", 20));
  EXPECT_TRUE(receipts_of("$1").empty());
  EXPECT_EQ(receipts_of("$2"), (std::map<std::string, std::int64_t>{{"@bob:x", 20}}));

  // A receipt on an event that shows no item (a reaction) shows on the item before it; one on an event not loaded
  // yet shows once it arrives.
  timeline->apply_sync(chunk({event({{"event_id", "$3"},
                                     {"type", "m.reaction"},
                                     {"sender", "@bob:x"},
                                     {"origin_server_ts", base_ts},
                                     {"content", boost::json::object{}}})}),
                       members_room());
  // The reaction "$3" has no item, so Bob's receipt stays on "$2", but with the new timestamp of
  // 30. Carol's receipt for "$4" must be kept aside, as no such event is loaded; it does not show
  // on "$2" in the meantime.
  timeline->apply_receipts(receipt("$3", "@bob:x", 30));
  timeline->apply_receipts(receipt("$4", "@carol:x", 40));
  EXPECT_EQ(receipts_of("$2"), (std::map<std::string, std::int64_t>{{"@bob:x", 30}}));
  timeline->apply_sync(chunk({text("$4", "@bob:x", "d")}), members_room());
  // Bob sent "$4", but that alone does not put a receipt of his on it: the item has just Carol's,
  // which was waiting for it.
  EXPECT_EQ(receipts_of("$4"), (std::map<std::string, std::int64_t>{{"@carol:x", 40}}));
}

// Keys arrive later; stands in for the crypto layer, which has its own tests with real libolm.
class TableDecryptor : public Decryptor {
 public:
  // Plaintexts by event id. A missing entry plays the part of a key that has not arrived. The
  // tests keep their own pointer to the decryptor and add entries while the timeline is running.
  std::map<std::string, boost::json::object> plaintexts;
  // Who encrypted an event, when not the default device.
  std::map<std::string, EncryptionInfo> senders;
  // Without a plaintext it returns an error, which the timeline turns into an "unable to decrypt"
  // item. Without an entry in senders the event counts as encrypted by the default device in
  // "session1".
  Result<DecryptedEvent> decrypt(const sync::Event& encrypted) override {
    auto it = plaintexts.find(encrypted.event_id());
    if (it == plaintexts.end()) return Error("no room key");
    auto sender = senders.find(encrypted.event_id());
    return DecryptedEvent{it->second,
                          sender != senders.end() ? sender->second : EncryptionInfo{"curve", "DEVICE", "session1"}};
  }
};

// Builds an encrypted event without any ciphertext, since the decryptor looks the plaintext up by
// id. Whatever is passed as clear_content lies outside the encryption, where a server could read
// or change it. The clear session id is "session1" whichever session the decryptor reports.
sync::Event encrypted(const std::string& id, const std::string& sender, std::int64_t ts,
                      boost::json::object clear_content = {}) {
  clear_content["algorithm"] = "m.megolm.v1.aes-sha2";
  clear_content["session_id"] = "session1";
  return event({{"event_id", id},
                {"type", "m.room.encrypted"},
                {"sender", sender},
                {"origin_server_ts", ts},
                {"content", clear_content}});
}

// The relation that makes an event an edit of the target. It goes either into the clear part of an
// encrypted event or, through edit_plaintext, inside it.
boost::json::object replaces(const std::string& target) {
  return {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}};
}

boost::json::object text_content(const std::string& body) {
  return {{"msgtype", "m.text"}, {"body", body}};
}

// The plaintext of an edit; `relation` puts the relation inside the ciphertext too, as some senders do.
boost::json::object edit_plaintext(const std::string& target, const std::string& body, bool relation = false) {
  // The outer body with its leading asterisk is the fallback for clients that do not know edits.
  // The timeline has to show "m.new_content", so the tests expect "fixed" and not "* fixed".
  boost::json::object content = text_content("* " + body);
  content["m.new_content"] = text_content(body);
  if (relation) content["m.relates_to"] = replaces(target)["m.relates_to"];
  return {{"type", "m.room.message"}, {"content", content}};
}

// Bob's encrypted message may only be changed by an edit his own device encrypted: edits that the server or any
// other device could have made, newer than his real one, all fail, and the item shows who encrypted what it shows.
TEST(Timeline, EncryptedMessageTakesOnlyEditsEncryptedBySameDeviceWithTableDecryptor) {
  // The key and the device id have to match between message and edit. The session may differ,
  // because a device starts new sessions over time: Bob's real edit below uses "s-edit" and is
  // accepted.
  const EncryptionInfo bob_device{"bob-curve", "BOBDEV", "s-original"};
  auto decryptor = std::make_shared<TableDecryptor>();
  auto c = config();
  c.decryptor = decryptor;
  auto timeline = open_timeline(c);
  auto room = members_room();
  // The plaintext and its sender are entered before the sync, so the message can be decrypted as
  // it arrives.
  decryptor->plaintexts["$1"] = {{"type", "m.room.message"}, {"content", text_content("original")}};
  decryptor->senders["$1"] = bob_device;
  timeline->apply_sync(chunk({encrypted("$1", "@bob:x", base_ts)}), room);

  // Returns the body of "$1" together with who encrypted it, so that one comparison covers both: a
  // new body with the old sender, or the reverse, fails as well.
  auto shown = [&]() -> std::pair<std::string, std::optional<EncryptionInfo>> {
    for (const auto& item : timeline->items())
      if (item.id == "$1") return {body_of(item), item.event()->encryption_info};
    return {};
  };

  // An edit that must leave "$1" as it was. encrypted_by is empty for an edit sent in the clear,
  // which has no encrypting device to enter.
  struct Attack {
    std::string name;
    sync::Event event;
    std::optional<EncryptionInfo> encrypted_by;
  };
  // Also enters a plaintext for the id, so the event decrypts without trouble. If it is refused,
  // that is because of who encrypted it and not because its content could not be read.
  auto forged_edit = [&](const std::string& id) {
    decryptor->plaintexts[id] = edit_plaintext("$1", "forged");
    return encrypted(id, "@bob:x", base_ts + 10, replaces("$1"));
  };
  std::vector<Attack> attacks;
  attacks.push_back({"edit sent in the clear", edit("$p", "@bob:x", "$1", "forged", base_ts + 10), std::nullopt});
  attacks.push_back({"edit encrypted by another of bob's devices", forged_edit("$o"),
                     EncryptionInfo{"other-curve", "OTHERDEV", "s-other"}});
  // The device id is the same as Bob's and just the key differs, so comparing device ids alone
  // would let this one through.
  attacks.push_back({"edit claiming bob's device id under another key", forged_edit("$k"),
                     EncryptionInfo{"other-curve", "BOBDEV", "s-other"}});
  attacks.push_back({"edit by an unknown device of bob's", forged_edit("$u"),
                     EncryptionInfo{"other-curve", std::nullopt, "s-other"}});
  for (auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // The sender has to be in the table before the sync, or the event would be taken as coming
    // from the default device.
    if (attack.encrypted_by) decryptor->senders[attack.event.event_id()] = *attack.encrypted_by;
    timeline->apply_sync(chunk({attack.event}), room);
    EXPECT_EQ(shown(), std::make_pair(std::string("original"), std::optional(bob_device)));
  }

  // Bob's own edit applies, with his device's new session; the new content the server slipped into its clear part
  // is not what shows.
  const EncryptionInfo bob_edit{"bob-curve", "BOBDEV", "s-edit"};
  decryptor->plaintexts["$e"] = edit_plaintext("$1", "fixed");
  decryptor->senders["$e"] = bob_edit;
  boost::json::object tampered = replaces("$1");
  tampered["m.new_content"] = text_content("forged");
  // At base_ts + 5 this edit is older than the refused ones at base_ts + 10. The timeline must
  // therefore leave out edits from other devices before it picks the newest; the other way round,
  // a refused edit would hide this one.
  timeline->apply_sync(chunk({encrypted("$e", "@bob:x", base_ts + 5, tampered)}), room);
  EXPECT_EQ(shown(), std::make_pair(std::string("fixed"), std::optional(bob_edit)));

  // Deleting his edit brings the original back, with its own sender again.
  timeline->apply_sync(chunk({redaction("$r", "@bob:x", "$e")}), room);
  // The original content and its encryption details must survive the edit, since they are needed
  // again here. The refused edits do not move up to take the place of the deleted one.
  EXPECT_EQ(shown(), std::make_pair(std::string("original"), std::optional(bob_device)));

  // A relation inside the ciphertext names the target just as well.
  decryptor->plaintexts["$i"] = edit_plaintext("$1", "inside", true);
  decryptor->senders["$i"] = bob_edit;
  // This event's clear part has no relation at all, so the target can be found just in the
  // decrypted content.
  timeline->apply_sync(chunk({encrypted("$i", "@bob:x", base_ts + 6)}), room);
  EXPECT_EQ(shown().first, "inside");
}

// A message sent in the clear takes its sender's edits, encrypted or not, and then shows the newest one's sender.
TEST(Timeline, UnencryptedMessageTakesAnyEditOfItsSenderWithTableDecryptor) {
  auto decryptor = std::make_shared<TableDecryptor>();
  auto c = config();
  c.decryptor = decryptor;
  auto timeline = open_timeline(c);
  auto room = members_room();
  timeline->apply_sync(chunk({text("$1", "@bob:x", "original"), edit("$2", "@bob:x", "$1", "clear edit")}), room);
  EXPECT_EQ(body_of(timeline->items().back()), "clear edit");
  // The encryption details describe the content on show. Here that was sent in the clear, so there
  // are none; after the encrypted edit they are those of that edit.
  EXPECT_FALSE(timeline->items().back().event()->encryption_info);

  decryptor->plaintexts["$3"] = edit_plaintext("$1", "encrypted edit");
  timeline->apply_sync(chunk({encrypted("$3", "@bob:x", base_ts + 2, replaces("$1"))}), room);
  EXPECT_EQ(body_of(timeline->items().back()), "encrypted edit");
  ASSERT_TRUE(timeline->items().back().event()->encryption_info);
  EXPECT_EQ(timeline->items().back().event()->encryption_info->session_id, "session1");

  // Someone else's edit and an edit of another event type still change nothing.
  decryptor->plaintexts["$5"] = edit_plaintext("$1", "other type");
  // An edit must have the same type as the event it changes. This one comes from the right sender
  // and decrypts, but as a sticker it cannot replace a message.
  decryptor->plaintexts["$5"]["type"] = "m.sticker";
  // Both are newer than the edit on show, so nothing but the rules on sender and type keeps them
  // from replacing it.
  timeline->apply_sync(chunk({edit("$4", "@alice:x", "$1", "not bob's", base_ts + 3),
                              encrypted("$5", "@bob:x", base_ts + 3, replaces("$1"))}),
                       room);
  EXPECT_EQ(body_of(timeline->items().back()), "encrypted edit");
}

// An event whose key is missing gets a placeholder item that names the session it waits for. When
// the key comes, the placeholder turns into the message at the same index through one Set.
TEST(Timeline, UndecryptableItemReplacedInPlaceWhenKeyArrivesWithTableDecryptor) {
  auto decryptor = std::make_shared<TableDecryptor>();
  auto c = config();
  c.decryptor = decryptor;
  auto timeline = open_timeline(c);
  timeline->apply_sync(chunk({text("$1", "@bob:x", "a"),
                              event({{"event_id", "$2"},
                                     {"type", "m.room.encrypted"},
                                     {"sender", "@bob:x"},
                                     {"origin_server_ts", base_ts},
                                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"session_id", "session1"}}}}),
                              text("$3", "@bob:x", "c")}),
                       members_room());
  auto sub = timeline->subscribe();
  auto mirror = sub.items;
  // Index 0 is the day divider and index 1 is "$1", so the undecryptable "$2" is at index 2, as
  // the Set further down expects.
  EXPECT_EQ(std::get<UnableToDecrypt>(mirror[2].event()->content).session_id, "session1");

  // A redaction inside an encrypted event was never checked by the server: it deletes nothing.
  decryptor->plaintexts["$4"] = {{"type", "m.room.redaction"}, {"content", {{"redacts", "$1"}}}};
  timeline->apply_sync(
      chunk({event({{"event_id", "$4"},
                    {"type", "m.room.encrypted"},
                    {"sender", "@bob:x"},
                    {"origin_server_ts", base_ts},
                    {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"session_id", "session1"}}}})}),
      members_room());
  // "$4" decrypts to a redaction of "$1", yet the message keeps its body. Nor does "$4" get an
  // item, which is why the list is as long as before.
  EXPECT_EQ(body_of(timeline->items()[1]), "a");
  EXPECT_EQ(timeline->items().size(), mirror.size());

  decryptor->plaintexts["$2"] = {{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "secret"}}}};
  // A new plaintext has no effect by itself; the timeline has to be told which sessions to try
  // again. The first call names a session none of these events use, and the two calls together
  // publish a single batch.
  timeline->retry_decryption({"other-session"});
  timeline->retry_decryption({"session1"});
  auto batches = drain(sub.batches, 1);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  auto set = std::get<Diff::Set>(batches[0][0].change);
  EXPECT_EQ(set.index, 2u);
  EXPECT_EQ(body_of(set.value), "secret");
  EXPECT_EQ(set.value.event()->encryption_info->session_id, "session1");
}

using zirk::testing::TempDir;

// Opens the stores in the directory and returns the client one. The passphrase is the same each
// time, so a second call on the same directory can read what the first wrote. The low key
// derivation limits keep the many openings quick.
std::shared_ptr<store::Store> open_store(const TempDir& dir) {
  auto stores =
      store::open_stores(dir.path(), "passphrase", store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}});
  EXPECT_TRUE(stores) << stores.error().chain_text();
  return stores->client;
}

// Syncs, pages, redacts and edits with one controller, then checks that another one over the same
// directory shows the same list and knows where to page on.
TEST(Timeline, ReopenedTimelineShowsCachedItems) {
  TempDir dir;
  auto history = std::make_shared<InMemoryHistory>();
  for (int i = 0; i < 20; ++i)
    history->events.push_back(text("$" + std::to_string(i), "@bob:x", "m" + std::to_string(i)));
  // Declared outside the blocks so that it outlives the first controller. The end of the first
  // block lets go of both controller and store, so the second works from what was written to the
  // directory.
  std::vector<TimelineItem> before;
  {
    auto c = config(history);
    c.store = open_store(dir);
    auto timeline = open_timeline(c);
    auto room = members_room();
    // Sync delivers "$10" to "$14" and the page adds "$5" to "$9". The redaction and the edit then
    // hit events already in the cache, so their effect has to be stored too.
    timeline->apply_sync(
        chunk({history->events.begin() + 10, history->events.begin() + 15}, true, history->token_before(10)), room);
    EXPECT_FALSE(*run(timeline->paginate_back(5)));
    timeline->apply_sync(chunk({redaction("$r", "@bob:x", "$12"), edit("$e", "@bob:x", "$13", "changed")}), room);
    before = timeline->items();
  }
  {
    auto c = config(history);
    c.store = open_store(dir);
    auto timeline = open_timeline(c);
    // The items are read straight after opening, before any sync or paging, so they can come from
    // nowhere but the store.
    auto after = timeline->items();
    EXPECT_EQ(ids(after), ids(before));
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (!after[i].event()) continue;
      // Ids and content are compared, not whole items: the reopened controller has not been given
      // a room yet.
      EXPECT_EQ(after[i].event()->content, before[i].event()->content) << after[i].id;
    }
    // Paging goes on from where the cache ended.
    EXPECT_FALSE(*run(timeline->paginate_back(3)));
    // The oldest cached event was "$5", so a page of three has to end at "$2". That needs the
    // paging token to have been cached along with the events.
    EXPECT_EQ(event_ids(timeline->items()).front(), "$2");
  }
}

// A room nobody has open gets its sync chunks written straight into the cache; opening it later must show what a
// timeline fed all along would have cached.
TEST(Timeline, ChunksCachedWhileClosedReadBackAsAnOpenTimelineCachedThem) {
  struct Case {
    const char* name;
    std::vector<sync::Timeline> chunks;
  };
  auto slice = [](int from, int to) {
    std::vector<sync::Event> out;
    for (int i = from; i < to; ++i)
      out.push_back(text("$" + std::to_string(i), "@bob:x", "m" + std::to_string(i)));
    return out;
  };
  auto with = [](std::vector<sync::Event> events, std::vector<sync::Event> more) {
    events.insert(events.end(), more.begin(), more.end());
    return events;
  };
  // Whether a limited chunk leaves a gap depends on overlap. "$10" after a run ending at "$2"
  // leaves one, while a chunk starting at "$2" itself joins on. The other cases cover the room's
  // start, repeated events, chains of redactions and edits, and a first chunk that has a token but
  // no events.
  const std::vector<Case> cases = {
      {"first chunk from the room's creation", {chunk(with({create_event("$c")}, slice(0, 3)))}},
      {"first chunk with a token to page back", {chunk(slice(5, 8), true, "t5"), chunk(slice(8, 10))}},
      {"a limited chunk leaves a gap", {chunk(slice(0, 3), true, "t0"), chunk(slice(10, 12), true, "t10")}},
      {"a limited chunk that overlaps is no gap", {chunk(slice(0, 3), true, "t0"), chunk(slice(2, 5), true, "t2")}},
      {"events seen again are not cached twice", {chunk(slice(0, 3)), chunk(slice(1, 4))}},
      {"redactions and edits, even of redacted edits",
       {chunk(slice(0, 3), true, "t0"), chunk({edit("$e", "@bob:x", "$1", "fixed"), redaction("$r1", "@bob:x", "$0"),
                                               redaction("$r2", "@bob:x", "$e"), redaction("$r3", "@bob:x", "$0")})}},
      {"an empty first chunk", {chunk({}, false, "t0"), chunk(slice(0, 2))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fed_dir;
    TempDir closed_dir;
    auto room = members_room();
    {
      auto fed = config();
      fed.store = open_store(fed_dir);
      auto timeline = open_timeline(fed);
      for (const auto& part : c.chunks)
        timeline->apply_sync(part, room);
    }
    // This side has no controller while the chunks come in. cache_sync is a static function that
    // works on a writer and a room id, with one write to the store per chunk.
    auto closed_store = open_store(closed_dir);
    for (const auto& part : c.chunks)
      ASSERT_TRUE(
          closed_store->write([&](store::Writer& w) { return TimelineController::cache_sync(w, "!r:x", part); }));
    auto fed = config();
    fed.store = open_store(fed_dir);
    auto closed = config();
    closed.store = closed_store;
    // Both sides are opened anew from their stores, so the comparison is between two caches and
    // not between a cache and a live timeline.
    auto expected = open_timeline(fed);
    auto actual = open_timeline(closed);
    const auto want = expected->items();
    const auto got = actual->items();
    EXPECT_EQ(ids(got), ids(want));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!got[i].event()) continue;
      EXPECT_EQ(got[i].event()->content, want[i].event()->content) << got[i].id;
    }
    // The reached start is part of the cache as well: a room cached from its creation must not try
    // to page back after opening.
    EXPECT_EQ(actual->reached_start(), expected->reached_start());
  }
}

// Reads its plaintexts from the store the event cache is in, as the crypto machine reads its room keys.
class StoreBackedDecryptor : public Decryptor {
 public:
  explicit StoreBackedDecryptor(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  // A failed read is passed on as its own error, while a missing entry means there is no key yet.
  // The read goes to the same store that holds the event cache, so decrypting cached events while
  // a timeline opens uses that store too.
  Result<DecryptedEvent> decrypt(const sync::Event& encrypted) override {
    auto stored =
        ZIRK_TRY(store_->read([&](const store::Reader& r) { return r.get("test_keys", "", encrypted.event_id()); }));
    if (!stored) return Error("no room key");
    // Despite its name, this variable holds the whole plaintext object, with both the event type
    // and the content.
    auto type = boost::json::parse(*stored).as_object();
    return DecryptedEvent{std::move(type), EncryptionInfo{"curve", "DEVICE", "session1"}};
  }

 private:
  std::shared_ptr<store::Store> store_;
};

TEST(Timeline, CachedEncryptedEventsDecryptWhenReopenedOverTheSameStore) {
  TempDir dir;
  const boost::json::object encrypted = {
      {"event_id", "$1"},
      {"type", "m.room.encrypted"},
      {"sender", "@bob:x"},
      {"origin_server_ts", base_ts},
      {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"session_id", "session1"}}}};
  {
    auto c = config();
    c.store = open_store(dir);
    // The plaintext is written before the sync and stays in the directory, so the decryptor of the
    // second store finds it again without further help.
    ASSERT_TRUE(c.store->write([](store::Writer& w) {
      return w.put("test_keys", "", "$1", R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"kept"}})");
    }));
    c.decryptor = std::make_shared<StoreBackedDecryptor>(c.store);
    // The controller is a temporary and is gone at the end of this statement; the block then
    // releases the store and the decryptor that shares it.
    open_timeline(c)->apply_sync(chunk({event(encrypted)}), members_room());
  }
  auto c = config();
  c.store = open_store(dir);
  c.decryptor = std::make_shared<StoreBackedDecryptor>(c.store);
  // The message has to be readable from opening alone, with no sync and no retry_decryption call.
  auto items = open_timeline(c)->items();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(body_of(items.back()), "kept");
}

// An open timeline keeps the runs on both sides of a gap, but its cache holds just the newest run
// without holes. "$5" to "$7" are therefore missing after reopening, and paging fetches whatever
// lies before "$12" anew.
TEST(Timeline, CacheAfterLimitedSyncKeepsOnlyTheNewestRun) {
  TempDir dir;
  auto history = std::make_shared<InMemoryHistory>();
  for (int i = 0; i < 20; ++i)
    history->events.push_back(text("$" + std::to_string(i), "@bob:x", "m"));
  auto slice = [&](int from, int to) {
    return std::vector<sync::Event>(history->events.begin() + from, history->events.begin() + to);
  };
  {
    auto c = config(history);
    c.store = open_store(dir);
    auto timeline = open_timeline(c);
    timeline->apply_sync(chunk(slice(5, 8), true, history->token_before(5)), members_room());
    timeline->apply_sync(chunk(slice(12, 14), true, history->token_before(12)), members_room());
  }
  auto c = config(history);
  c.store = open_store(dir);
  auto timeline = open_timeline(c);
  EXPECT_EQ(event_ids(timeline->items()), (std::vector<std::string>{"$12", "$13"}));
  EXPECT_FALSE(*run(timeline->paginate_back(4)));
  // Four events back from "$12" give "$8" to "$11", so paging starts at the newest run's token and
  // not at that of the dropped run.
  EXPECT_EQ(event_ids(timeline->items()), (std::vector<std::string>{"$8", "$9", "$10", "$11", "$12", "$13"}));
}

// Random operations; replaying every published batch on a plain list must give the timeline's own items, and the
// event cache must give them back after a reopen.
TEST(Timeline, BatchesReplayToTheSameItems) {
  // The generator yields the same sequence for a given seed on any standard library, and the trace
  // prints the seed, so a failing run can be repeated.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto history = std::make_shared<InMemoryHistory>();
    history->events.push_back(create_event("$0"));
    const int total = 120;
    for (int i = 1; i < total; ++i) {
      std::string id = "$" + std::to_string(i);
      // The factor is 0, 1 or 2, so time does not simply rise. Event 10, for one, lies 0, 10 or 20
      // hours after the base. Neighbours can jump days in both directions, which makes dividers
      // come and go.
      std::int64_t ts = base_ts + std::int64_t{i} * 3'600'000 * (rng() % 3);
      std::string sender = rng() % 2 ? "@alice:x" : "@bob:x";
      // About one event in six is an edit and one in six a redaction. The target index is below i,
      // so it is older than the event itself, but it may be another edit, a redaction or the
      // create event.
      switch (rng() % 6) {
        case 0:
          history->events.push_back(edit(id, sender, "$" + std::to_string(rng() % i), "e" + id, ts));
          break;
        case 1:
          history->events.push_back(redaction(id, sender, "$" + std::to_string(rng() % i)));
          break;
        default:
          history->events.push_back(text(id, sender, "m" + id, ts));
          break;
      }
    }
    TempDir dir;
    auto c = config(history);
    c.store = open_store(dir);
    auto timeline = open_timeline(c);
    // Subscribing before the first operation means that the batches cover the whole run from the
    // empty start.
    auto sub = timeline->subscribe();
    auto mirror = sub.items;
    // The list after each operation, beginning with the first state. The replay at the end checks
    // its steps against these.
    std::vector<std::vector<TimelineItem>> snapshots{mirror};
    auto room = members_room();
    int next = 80;
    // The first 80 events are history before sync begins. The value is moved along with each sync
    // below, so that history and sync agree on how far the room has got.
    history->live_end = next;
    int txn = 0;
    std::vector<std::string> locals;
    for (int step = 0; step < 60; ++step) {
      switch (rng() % 8) {
        case 0:
        case 1: {
          if (next >= total) break;
          int count = 1 + static_cast<int>(rng() % 6);
          int end = std::min(total, next + count);
          bool limited = rng() % 4 == 0;
          // Skips up to two events to make a gap but leaves at least one to deliver. With next at
          // 80 and end at 86 the chunk starts at 82; with end at 81 it still starts at 80 and
          // nothing is missing.
          if (limited) next = std::min(end - 1, next + 2);
          timeline->apply_sync(chunk({history->events.begin() + next, history->events.begin() + end}, limited,
                                     history->token_before(next)),
                               room);
          next = end;
          history->live_end = next;
          break;
        }
        case 2:
          (void)run(timeline->paginate_back(static_cast<std::uint16_t>(1 + rng() % 15)));
          break;
        case 3:
          locals.push_back("txn" + std::to_string(++txn));
          timeline->add_local_echo(locals.back(), "m.room.message", {{"msgtype", "m.text"}, {"body", "x"}});
          break;
        case 4:
          // Used ids are not taken off the list, so this may pick an echo already sent or removed.
          // The resulting error is expected and ignored. The made-up event ids do not occur in the
          // history, so no remote event takes such an echo's place.
          if (!locals.empty()) (void)timeline->mark_sent(locals[rng() % locals.size()], "$sent" + std::to_string(step));
          break;
        case 5:
          if (!locals.empty()) (void)timeline->remove_local_echo(locals[rng() % locals.size()]);
          break;
        case 6:
          // The event may not be loaded yet, or may be an edit or redaction without an item, so
          // the marker has to cope with both.
          timeline->set_fully_read("$" + std::to_string(rng() % total));
          break;
        case 7:
          timeline->apply_receipts(receipt("$" + std::to_string(rng() % total), rng() % 2 ? "@bob:x" : "@carol:x"));
          break;
      }
      snapshots.push_back(timeline->items());
    }
    // Paged back to the start, every event synced or paged shows once, in the room's order, whatever gaps there were.
    for (int page = 0; page < 40 && !timeline->reached_start(); ++page) {
      (void)run(timeline->paginate_back(10));
      // Forty pages of ten are ample for 120 events. The limit ends the loop should the timeline
      // fail to report the start.
      snapshots.push_back(timeline->items());
    }
    // Events below next count even if a limited sync skipped them, since paging has to fetch them.
    // Redactions and edits are left out as they have no item, while a redacted message still has
    // one.
    std::vector<std::string> expected;
    for (int i = 0; i < next; ++i)
      if (history->events[i].type() != "m.room.redaction" && !history->events[i].content().contains("m.new_content"))
        expected.push_back(history->events[i].event_id());
    std::vector<std::string> remote;
    for (const auto& item : snapshots.back())
      if (item.event() && !item.event()->is_local_echo) remote.push_back(*item.event()->event_id);
    EXPECT_EQ(remote, expected);
    // Names the first position where the lists part. Going up to the longer length also catches a
    // list that merely stops early.
    for (std::size_t i = 0; i < std::max(remote.size(), expected.size()); ++i)
      if (i >= remote.size() || i >= expected.size() || remote[i] != expected[i]) {
        ADD_FAILURE() << "first difference at " << i << ": " << (i < remote.size() ? remote[i] : "-") << " vs "
                      << (i < expected.size() ? expected[i] : "-");
        break;
      }
    // Lets go of the controller but not of the store, which the configuration still holds. The
    // subscription outlives it too, and its queued batches are replayed further down.
    timeline.reset();
    auto reopened = open_timeline(c);
    std::vector<std::string> cached;
    for (const auto& item : reopened->items())
      if (item.event()) cached.push_back(*item.event()->event_id);
    // Being equal to the list of remote events also shows that local echoes are not kept in the
    // cache.
    EXPECT_EQ(cached, expected);
    EXPECT_TRUE(reopened->reached_start());

    // The position moves forward and not back, so the states must come in the order they occurred.
    // Operations that change nothing leave equal neighbours, which the inner loop steps over. A
    // batch that gives half a change matches no snapshot and fails.
    std::size_t at = 0;
    for (const auto& batch : drain(sub.batches, std::numeric_limits<std::size_t>::max())) {
      apply_diffs(mirror, batch);
      while (at < snapshots.size() && snapshots[at] != mirror)
        ++at;
      ASSERT_LT(at, snapshots.size()) << "a batch led to a list the timeline never had";
    }
    EXPECT_EQ(mirror, snapshots.back());
  }
}

TEST(Timeline, InvalidRoomIdRefused) {
  auto c = config();
  // A room id begins with an exclamation mark and an alias with a hash sign, so an alias is
  // refused when opening, before there is a controller. The error chain puts the context before
  // the cause.
  c.room_id = "#alias:x";
  auto timeline = TimelineController::open(c);
  ASSERT_FALSE(timeline);
  EXPECT_EQ(timeline.error().chain_text(), "opening timeline: invalid room id");
}

}  // namespace
}  // namespace zirk::matrix::timeline

namespace zirk::matrix::timeline {
namespace {

using namespace testing;

// The one item a single event shows as (none when the timeline hides it).
std::optional<EventItem> shown(boost::json::object event_json) {
  auto timeline = TimelineController::open(config()).value();
  // emplace leaves a key alone when it is already there, so a test can set its own sender and gets
  // Bob otherwise.
  event_json.emplace("event_id", "$1");
  event_json.emplace("sender", "@bob:x");
  event_json.emplace("origin_server_ts", base_ts);
  timeline->apply_sync(chunk({event(event_json)}), members_room());
  for (const auto& item : timeline->items())
    if (item.event()) return *item.event();
  return std::nullopt;
}

// Checks how the content of messages, stickers and other events is read, and which events get a
// real item, an "unsupported" one or none.
TEST(TimelineContent, MessagesAndMedia) {
  auto image = shown({{"type", "m.room.message"},
                      {"content",
                       {{"msgtype", "m.image"},
                        {"body", "cat.png"},
                        {"url", "mxc://x/cat"},
                        {"info", {{"mimetype", "image/png"}, {"size", 1234}}}}}});
  ASSERT_TRUE(image);
  const auto& media = *std::get<Message>(image->content).media;
  EXPECT_EQ(media,
            (MediaInfo{MediaKind::image, "cat.png", MediaSource{"mxc://x/cat", std::nullopt}, "image/png", 1234}));

  // Wrong types from the server count as absent.
  auto file = shown({{"type", "m.room.message"},
                     {"content",
                      {{"msgtype", "m.file"},
                       {"body", "report"},
                       {"filename", "report.pdf"},
                       {"file", {{"url", "mxc://x/enc"}}},
                       {"info", {{"mimetype", 7}, {"size", -3}}}}}});
  ASSERT_TRUE(file);
  const auto& file_media = *std::get<Message>(file->content).media;
  // A separate filename wins over the body, which is the name when there is none, as with
  // "cat.png" above. Encrypted media has "file" in place of "url", so the source holds the one and
  // not the other.
  EXPECT_EQ(file_media.name, "report.pdf");
  EXPECT_FALSE(file_media.source.url);
  EXPECT_TRUE(file_media.source.file);
  EXPECT_FALSE(file_media.mimetype);
  EXPECT_FALSE(file_media.size);

  auto sticker = shown({{"type", "m.sticker"}, {"content", {{"body", "wave"}, {"url", "mxc://x/s"}, {"info", {}}}}});
  ASSERT_TRUE(sticker);
  EXPECT_EQ(std::get<Sticker>(sticker->content).media.kind, MediaKind::sticker);
  EXPECT_EQ(std::get<Sticker>(sticker->content).media.name, "wave");

  auto html = shown({{"type", "m.room.message"},
                     {"content",
                      {{"msgtype", "m.notice"},
                       {"body", "b"},
                       {"format", "org.matrix.custom.html"},
                       {"formatted_body", "<b>b</b>"}}}});
  ASSERT_TRUE(html);
  EXPECT_EQ(std::get<Message>(html->content).type, MessageType::notice);
  EXPECT_EQ(std::get<Message>(html->content).formatted_body, "<b>b</b>");

  // The unsupported item says what kind of thing was there: "event" when the message type is not
  // even a string, "poll" for the start of a poll, and the plain event type for the call.
  EXPECT_EQ(std::get<Unsupported>(shown({{"type", "m.room.message"}, {"content", {{"msgtype", 3}}}})->content).type,
            "event");
  EXPECT_EQ(std::get<Unsupported>(shown({{"type", "m.poll.start"}, {"content", {}}})->content).type, "poll");
  EXPECT_EQ(std::get<Unsupported>(shown({{"type", "m.call.invite"}, {"content", {}}})->content).type, "m.call.invite");
  EXPECT_EQ(
      std::get<Message>(
          shown({{"type", "m.room.message"}, {"content", {{"msgtype", "m.location"}, {"body", "here"}}}})->content)
          .type,
      MessageType::location);
  // Custom message types and reactions are not shown.
  EXPECT_FALSE(shown({{"type", "m.room.message"}, {"content", {{"msgtype", "org.example.custom"}, {"body", "x"}}}}));
  EXPECT_FALSE(shown({{"type", "m.reaction"}, {"content", {}}}));
  // An event the server sends already redacted.
  auto redacted = shown({{"type", "m.room.message"},
                         {"content", boost::json::object{}},
                         {"unsigned", {{"redacted_because", {{"type", "m.room.redaction"}}}}}});
  ASSERT_TRUE(redacted);
  EXPECT_TRUE(std::holds_alternative<Redacted>(redacted->content));
}

// The change is worked out from the membership before, the membership after, and whether the
// sender is the member concerned. A move from "invite" to "leave" by Carol rejects the invitation,
// while the same move by Bob revokes it.
TEST(TimelineContent, MembershipChanges) {
  // before is null when there is no earlier membership, and the event then carries no previous
  // content at all.
  struct Case {
    const char* before;
    const char* after;
    const char* sender;
    MembershipChange change;
  };
  const Case cases[] = {
      {nullptr, "join", "@carol:x", MembershipChange::joined},
      {"invite", "join", "@carol:x", MembershipChange::invitation_accepted},
      {"join", "leave", "@carol:x", MembershipChange::left},
      {"join", "leave", "@bob:x", MembershipChange::kicked},
      {"join", "ban", "@bob:x", MembershipChange::kicked_and_banned},
      {"leave", "ban", "@bob:x", MembershipChange::banned},
      {"ban", "leave", "@bob:x", MembershipChange::unbanned},
      {nullptr, "invite", "@bob:x", MembershipChange::invited},
      {"invite", "leave", "@carol:x", MembershipChange::invitation_rejected},
      {"invite", "leave", "@bob:x", MembershipChange::invitation_revoked},
      {nullptr, "knock", "@carol:x", MembershipChange::knocked},
      {"knock", "invite", "@bob:x", MembershipChange::knock_accepted},
      {"knock", "leave", "@carol:x", MembershipChange::knock_retracted},
      {"knock", "leave", "@bob:x", MembershipChange::knock_denied},
      {"leave", "leave", "@carol:x", MembershipChange::none},
      {"join", "unheard-of", "@carol:x", MembershipChange::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before ? c.before : "-") + " -> " + c.after + " by " + c.sender);
    // Carol is the member concerned throughout, and the sender is set here so that shown() does
    // not fill in Bob.
    boost::json::object event_json{{"type", "m.room.member"},
                                   {"state_key", "@carol:x"},
                                   {"sender", c.sender},
                                   {"content", {{"membership", c.after}, {"displayname", "Carol"}}}};
    if (c.before) event_json["unsigned"] = {{"prev_content", {{"membership", c.before}}}};
    auto item = shown(event_json);
    ASSERT_TRUE(item);
    const auto& membership = std::get<MembershipEvent>(item->content);
    EXPECT_EQ(membership.change, c.change);
    EXPECT_EQ(membership.user_id, "@carol:x");
    EXPECT_EQ(membership.display_name, "Carol");
  }
  // Joined before and after is no membership change but a profile change. It lists just the fields
  // that differ, each as a pair of old and new value, so the unchanged name is absent.
  auto avatar_only =
      shown({{"type", "m.room.member"},
             {"state_key", "@bob:x"},
             {"content", {{"membership", "join"}, {"displayname", "Bob"}, {"avatar_url", "mxc://x/new"}}},
             {"unsigned", {{"prev_content", {{"membership", "join"}, {"displayname", "Bob"}}}}}});
  ASSERT_TRUE(avatar_only);
  const auto& change = std::get<ProfileChange>(avatar_only->content);
  EXPECT_FALSE(change.display_name);
  ASSERT_TRUE(change.avatar_url);
  EXPECT_EQ(change.avatar_url->second, "mxc://x/new");

  auto renamed = shown({{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", ""}}}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(std::get<OtherState>(renamed->content).type, "m.room.name");
  EXPECT_FALSE(std::get<OtherState>(renamed->content).redacted);
}

// A redacted message becomes a plain Redacted item, but a state event stays OtherState with a
// flag, so that a view can still say what kind of setting it was. Its content is emptied, so the
// old topic text is gone.
TEST(TimelineContent, RedactedStateEventKeepsItsKind) {
  auto timeline = TimelineController::open(config()).value();
  timeline->apply_sync(chunk({event({{"event_id", "$1"},
                                     {"type", "m.room.topic"},
                                     {"state_key", ""},
                                     {"sender", "@bob:x"},
                                     {"origin_server_ts", base_ts},
                                     {"content", {{"topic", "secret plans"}}}}),
                              redaction("$2", "@bob:x", "$1")}),
                       members_room());
  auto items = timeline->items();
  const auto& state = std::get<OtherState>(items.back().event()->content);
  EXPECT_TRUE(state.redacted);
  EXPECT_TRUE(state.content.empty());
}

}  // namespace
}  // namespace zirk::matrix::timeline
