/*
 * Tests the conversion of timeline items to rows, the MIME type lookup and the row mirror. Helpers
 * build events and items with fixed ids and times, run them through the conversion and unwrap the
 * row. Many tests are tables of named cases, looped over with a trace so that a failure names its
 * case. The mirror test instead replays random diffs and compares the mirror with a full
 * conversion after each batch.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/timeline/actions.hpp"
#include "core/timeline/convert.hpp"
#include "core/timeline/row_mirror.hpp"

namespace zirk::core::timeline {
namespace {

namespace mt = matrix::timeline;

// The first field is the user's own ID, the second whether the room is encrypted. The second
// decides whether a message sent in the clear gets a warning.
const ConversionContext plain_room{"@me:example.org", false};
const ConversionContext encrypted_room{"@me:example.org", true};

// Tests that need a profile, a send state or encryption info set it on the result. The time is
// fixed because the notice test expects the same number in its row.
mt::EventItem event_from(std::string sender, mt::Content content) {
  mt::EventItem event;
  event.event_id = "$event";
  event.sender = std::move(sender);
  event.timestamp_ms = 1700000000000;
  event.content = std::move(content);
  return event;
}

// The item's id is separate from the event's, though both are "$event" by default. Rows take the
// item's: passing "$join" gives a row with that id at the end of StateNoticeSentences.
mt::TimelineItem item_of(mt::EventItem event, std::string id = "$event") {
  return mt::TimelineItem{std::move(id), std::move(event)};
}

// Sets the type along with msgtype, so that the two agree as they would in a parsed message.
// "m.image" has no branch and falls to other, which is why the image case sets its type and media
// itself.
mt::Message message(std::string msgtype, std::string body) {
  mt::Message m;
  m.msgtype = std::move(msgtype);
  m.body = std::move(body);
  if (m.msgtype == "m.text")
    m.type = mt::MessageType::text;
  else if (m.msgtype == "m.emote")
    m.type = mt::MessageType::emote;
  else if (m.msgtype == "m.notice")
    m.type = mt::MessageType::notice;
  else if (m.msgtype == "m.key.verification.request")
    m.type = mt::MessageType::verification_request;
  else if (m.msgtype == "m.location")
    m.type = mt::MessageType::location;
  else if (m.msgtype == "m.server_notice")
    m.type = mt::MessageType::server_notice;
  else
    m.type = mt::MessageType::other;
  return m;
}

// The result is a text message. A caller that wants HTML on another kind changes the type
// afterwards, as the emote check does.
mt::Message rich(std::string html, std::string format = "org.matrix.custom.html") {
  auto m = message("m.text", "plain");
  m.format = std::move(format);
  m.formatted_body = std::move(html);
  return m;
}

// Throws when the item draws nothing or gives another kind of row, so the test fails at once
// instead of checking fields of a row that isn't there.
MessageRow message_row(const mt::EventItem& event, const ConversionContext& context = plain_room) {
  auto row = convert_timeline_item(item_of(event), context);
  if (!row || !std::holds_alternative<MessageRow>(*row)) throw std::runtime_error("not a message row");
  return std::get<MessageRow>(*row);
}

// Empty means that the event draws nothing. A row of any other kind makes std::get throw, which
// fails the test too.
std::optional<std::string> notice_text(const mt::EventItem& event) {
  auto row = convert_timeline_item(item_of(event), plain_room);
  if (!row) return std::nullopt;
  return std::get<StateNoticeRow>(*row).text;
}

// Virtual items hold no event, so the row's id can only come from the item. The divider also
// carries its time over unchanged.
TEST(ConvertTimelineItem, VirtualItemsKeepTheirIds) {
  EXPECT_EQ(convert_timeline_item({"day-1", mt::VirtualItem(mt::DayDivider{86400000})}, plain_room),
            TimelineRow(DayDividerRow{"day-1", 86400000}));
  EXPECT_EQ(convert_timeline_item({"marker", mt::VirtualItem(mt::ReadMarker{})}, plain_room),
            TimelineRow(ReadMarkerRow{"marker"}));
  EXPECT_EQ(convert_timeline_item({"start", mt::VirtualItem(mt::TimelineStart{})}, plain_room),
            TimelineRow(TimelineStartRow{"start"}));
}

TEST(ConvertTimelineItem, MessageKindsByContent) {
  mt::MediaInfo image{mt::MediaKind::image, "cat.png", {"mxc://example.org/cat", std::nullopt}, "image/png", 42};
  auto image_message = message("m.image", "cat.png");
  image_message.type = mt::MessageType::image;
  image_message.media = image;
  // Leaves the last two fields empty, so that the table covers media with and without them.
  mt::MediaInfo sticker_media{
      mt::MediaKind::sticker, "wave", {"mxc://example.org/wave", std::nullopt}, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    mt::Content content;
    MessageKind expected;
  };
  // A verification request ignores its body and gets a fixed sentence. A message type that isn't
  // drawn keeps its msgtype as the label, and a poll keeps "poll", but an unsupported "m.reaction"
  // is labelled just "event".
  const std::vector<Case> cases = {
      {"text", message("m.text", "hi"), TextMessage{"hi"}},
      {"emote", message("m.emote", "waves"), EmoteMessage{"waves"}},
      {"notice", message("m.notice", "bot says"), NoticeMessage{"bot says"}},
      {"verification request", message("m.key.verification.request", "x"), NoticeMessage{"Requested a verification"}},
      {"location", message("m.location", "here"), UnsupportedMessage{"m.location"}},
      {"server notice", message("m.server_notice", "x"), UnsupportedMessage{"m.server_notice"}},
      {"custom message type", message("org.example.custom", "x"), UnsupportedMessage{"org.example.custom"}},
      {"image", image_message, build_media_info(mt::MediaKind::image, "cat.png", image.source, "image/png", 42)},
      {"sticker", mt::Sticker{"wave", sticker_media},
       build_media_info(mt::MediaKind::sticker, "wave", sticker_media.source, std::nullopt, std::nullopt)},
      {"poll", mt::Unsupported{"poll"}, UnsupportedMessage{"poll"}},
      {"other message-like event", mt::Unsupported{"m.reaction"}, UnsupportedMessage{"event"}},
      {"redacted", mt::Redacted{}, RedactedMessage{}},
      {"undecryptable", mt::UnableToDecrypt{"session"}, UndecryptableMessage{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = message_row(event_from("@bob:example.org", c.content));
    EXPECT_EQ(row.kind, c.expected);
    // None of these contents has a formatted body, so there must be no HTML whatever the kind.
    EXPECT_FALSE(row.html.has_value());
  }
}

TEST(ConvertTimelineItem, ItemsThatDrawNothing) {
  // Unlike "poll" and "m.reaction" above, these unsupported events give no row at all, so the
  // conversion has to tell them apart by name.
  EXPECT_EQ(convert_timeline_item(item_of(event_from("@bob:x", mt::Unsupported{"m.call.invite"})), plain_room),
            std::nullopt);
  // The library's name for a message whose content failed to parse.
  EXPECT_EQ(convert_timeline_item(item_of(event_from("@bob:x", mt::Unsupported{"event"})), plain_room), std::nullopt);
  // A state event that has no sentence is dropped as well. The mirror test uses the same content
  // to get items with empty slots.
  EXPECT_EQ(convert_timeline_item(item_of(event_from("@bob:x", mt::OtherState{"m.room.power_levels", "", {}, false})),
                                  plain_room),
            std::nullopt);
}

TEST(ConvertTimelineItem, SenderNameAndAvatar) {
  struct Case {
    std::string name;
    std::string sender;
    std::optional<mt::Profile> profile;
    std::string sender_name;
    std::optional<std::string> avatar;
  };
  // A name of white space only counts as missing, Unicode spaces included: the bytes \xE2\x80\x83
  // are the em space in UTF-8. The user ID then stands in, without its "@" and server, so
  // "@bob:example.org" gives "bob". A name with anything else in it is kept along with its blanks.
  // The avatar doesn't depend on the name.
  const std::vector<Case> cases = {
      {"profile unknown", "@bob:example.org", std::nullopt, "bob", std::nullopt},
      {"display name", "@bob:example.org", mt::Profile{"Bob", "mxc://x/b"}, "Bob", "mxc://x/b"},
      {"blanks kept around a name", "@bob:example.org", mt::Profile{"  Bob ", std::nullopt}, "  Bob ", std::nullopt},
      {"blank name", "@bob:example.org", mt::Profile{" \t\xE2\x80\x83", std::nullopt}, "bob", std::nullopt},
      {"avatar without name", "@bob:example.org", mt::Profile{std::nullopt, "mxc://x/b"}, "bob", "mxc://x/b"},
      {"user ID without colon", "@bob", std::nullopt, "bob", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = event_from(c.sender, message("m.text", "hi"));
    event.sender_profile = c.profile;
    auto row = message_row(event);
    // The row keeps the full user ID in every case; just the name shown is shortened.
    EXPECT_EQ(row.sender, c.sender);
    EXPECT_EQ(row.sender_name, c.sender_name);
    EXPECT_EQ(row.sender_avatar, c.avatar);
  }
}

TEST(ConvertTimelineItem, FormattedBodyIsSanitised) {
  struct Case {
    std::string name;
    mt::Message message;
    std::optional<std::string> html;
  };
  // There is no HTML when cleaning leaves nothing to see, when the format isn't
  // "org.matrix.custom.html" or when no formatted body came at all. A script goes together with
  // its text, while a div loses only its tags, so "a" and "b" close up to "ab". A link keeps its
  // element but not its absolute target.
  const std::vector<Case> cases = {
      {"script removed with its text", rich("<p>Hi<script>alert(1)</script></p>"), "<p>Hi</p>"},
      {"reply fallback only", rich("<mx-reply><blockquote>quoted</blockquote></mx-reply>"), std::nullopt},
      {"white space only", rich(" \n "), std::nullopt},
      {"absolute link loses its target", rich("<a href=\"https://example.org\">site</a>"), "<a>site</a>"},
      {"class and style removed", rich("<p class=\"c\" style=\"color:red\">x</p>"), "<p>x</p>"},
      {"div and img dropped, text kept", rich("<div>a<img src=\"mxc://x/y\">b</div>"), "ab"},
      {"other format", rich("<b>bold</b>", "org.example.markup"), std::nullopt},
      {"no formatted body", message("m.text", "plain"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = message_row(event_from("@bob:example.org", c.message));
    if (c.html)
      EXPECT_EQ(row.html, std::optional<std::string_view>(*c.html));
    else
      EXPECT_FALSE(row.html.has_value());
  }
  // Text is not the only kind that may carry HTML: the same markup under the emote type is kept
  // too.
  auto emote = rich("<em>waves</em>");
  emote.type = mt::MessageType::emote;
  EXPECT_EQ(message_row(event_from("@bob:x", emote)).html, std::optional<std::string_view>("<em>waves</em>"));
}

TEST(ConvertTimelineItem, StateNoticeSentences) {
  using C = mt::MembershipChange;
  // The sender is Alice and the member Carol, so each sentence shows which of the two it names:
  // "Alice banned Carol" against "Carol left".
  auto member = [](C change, std::optional<std::string> name = "Carol") {
    auto event = event_from("@alice:example.org", mt::MembershipEvent{"@carol:example.org", std::move(name), change});
    event.sender_profile = mt::Profile{"Alice", std::nullopt};
    return event;
  };
  // Here Carol changes her own profile, and the event's sender is now called "Carol New". The
  // sentences so show where each name comes from: a rename uses the old name, "Carol"; a first
  // name has no old one and falls back to "carol" from the user ID; a removal uses the sender's
  // profile.
  auto profile = [](std::optional<std::string> before, std::optional<std::string> after) {
    mt::ProfileChange change{"@carol:example.org", std::pair(std::move(before), std::move(after)), std::nullopt};
    auto event = event_from("@carol:example.org", change);
    event.sender_profile = mt::Profile{"Carol New", std::nullopt};
    return event;
  };
  // The redacted flag suppresses the notice for a name or topic, whereas a name that is merely
  // empty still gives a sentence, ending after "to ".
  auto state = [](std::string type, boost::json::object content, bool redacted = false) {
    auto event = event_from("@alice:example.org", mt::OtherState{std::move(type), "", std::move(content), redacted});
    event.sender_profile = mt::Profile{"Alice", std::nullopt};
    return event;
  };
  struct Case {
    std::string name;
    mt::EventItem event;
    std::optional<std::string> text;
  };
  // Some changes share a sentence: an accepted invitation reads as a join, a kick with a ban as a
  // ban. A missing member name falls back to "carol", but an empty one is used as it stands and
  // gives " joined". An accepted knock, no change and an unclassified change give no notice.
  const std::vector<Case> cases = {
      {"joined", member(C::joined), "Carol joined"},
      {"accepted invitation", member(C::invitation_accepted), "Carol joined"},
      {"left", member(C::left), "Carol left"},
      {"banned", member(C::banned), "Alice banned Carol"},
      {"kicked and banned", member(C::kicked_and_banned), "Alice banned Carol"},
      {"unbanned", member(C::unbanned), "Alice unbanned Carol"},
      {"kicked", member(C::kicked), "Alice removed Carol"},
      {"invited", member(C::invited), "Alice invited Carol"},
      {"rejected", member(C::invitation_rejected), "Carol declined the invite"},
      {"revoked", member(C::invitation_revoked), "Alice revoked the invite for Carol"},
      {"knocked", member(C::knocked), "Carol asked to join"},
      {"member without name", member(C::joined, std::nullopt), "carol joined"},
      {"member with empty name", member(C::joined, ""), " joined"},
      {"knock accepted", member(C::knock_accepted), std::nullopt},
      {"no change", member(C::none), std::nullopt},
      {"unclassified", member(C::error), std::nullopt},
      {"renamed", profile("Carol", "Caz"), "Carol is now known as Caz"},
      {"first name set", profile(std::nullopt, "Carol New"), "carol set their name to Carol New"},
      {"name removed", profile("Carol", std::nullopt), "Carol New removed their display name"},
      {"avatar only", event_from("@carol:x", mt::ProfileChange{"@carol:x", std::nullopt, std::pair("a", "b")}),
       std::nullopt},
      {"created", state("m.room.create", {}), "Alice created the room"},
      {"encryption", state("m.room.encryption", {{"algorithm", "m.megolm.v1.aes-sha2"}}),
       "Alice turned on end-to-end encryption"},
      {"renamed room", state("m.room.name", {{"name", "Lounge"}}), "Alice renamed the channel to Lounge"},
      {"empty room name", state("m.room.name", {{"name", ""}}), "Alice renamed the channel to "},
      {"topic", state("m.room.topic", {{"topic", "Cats"}}), "Alice changed the topic: Cats"},
      {"redacted name", state("m.room.name", {}, true), std::nullopt},
      {"redacted topic", state("m.room.topic", {}, true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notice_text(c.event), c.text);
  }
  // The table compares texts only, so one row is checked whole here, with its id and time.
  auto row = convert_timeline_item(item_of(member(C::joined), "$join"), plain_room);
  EXPECT_EQ(row, TimelineRow(StateNoticeRow{"$join", "Carol joined", 1700000000000}));
}

TEST(ConvertTimelineItem, OwnSendStateAndEncryption) {
  mt::EncryptionInfo trusted{"curve", "DEVICE", "session", false, true, true};
  auto remote = [](std::string sender) { return event_from(std::move(sender), message("m.text", "hi")); };

  // An event is own when its sender equals the context's user ID in full, or when the event is
  // marked so. "@me:example.org.evil" merely begins with that ID and must not count. Without a
  // user ID in the context, the sender alone cannot make an event own.
  auto from_me = remote("@me:example.org");
  EXPECT_TRUE(message_row(from_me).own);
  EXPECT_FALSE(message_row(remote("@me:example.org.evil")).own);
  auto marked_own = remote("@other:example.org");
  marked_own.is_own = true;
  EXPECT_TRUE(message_row(marked_own).own);
  EXPECT_FALSE(message_row(remote("@me:example.org"), ConversionContext{std::nullopt, false}).own);

  // A local echo has no event ID and no encryption info. It must not get the "Not encrypted."
  // warning in an encrypted room, although it isn't counted as encrypted either. Its send state,
  // with the text of a failure, reaches the row unchanged.
  auto echo = remote("@me:example.org");
  echo.is_local_echo = true;
  echo.event_id.reset();
  echo.send_state = {SendState::Kind::sending, {}};
  auto echo_row = message_row(echo, encrypted_room);
  EXPECT_TRUE(echo_row.own);
  EXPECT_EQ(echo_row.send_state, (SendState{SendState::Kind::sending, {}}));
  EXPECT_FALSE(echo_row.shield.has_value());
  EXPECT_FALSE(echo_row.encrypted);
  echo.send_state = {SendState::Kind::failed, "M_FORBIDDEN: no"};
  EXPECT_EQ(message_row(echo).send_state, (SendState{SendState::Kind::failed, "M_FORBIDDEN: no"}));

  // The same event is converted for both rooms, which shows that the warning depends on the room
  // and not on the event alone.
  auto clear = remote("@bob:example.org");
  auto clear_row = message_row(clear, encrypted_room);
  EXPECT_EQ(clear_row.shield, "Not encrypted.");
  EXPECT_FALSE(clear_row.encrypted);
  EXPECT_FALSE(message_row(clear, plain_room).shield.has_value());

  auto sealed = remote("@bob:example.org");
  sealed.encryption_info = trusted;
  auto sealed_row = message_row(sealed, encrypted_room);
  EXPECT_TRUE(sealed_row.encrypted);
  EXPECT_FALSE(sealed_row.shield.has_value());

  // This event has no encryption info either, yet its content shows that it was encrypted, so it
  // must not be called "Not encrypted."
  auto utd = event_from("@bob:example.org", mt::UnableToDecrypt{});
  auto utd_row = message_row(utd, encrypted_room);
  EXPECT_TRUE(utd_row.encrypted);
  EXPECT_FALSE(utd_row.shield.has_value());

  // A redacted message gets no warning in an encrypted room, though it too lacks encryption info.
  auto deleted = event_from("@bob:example.org", mt::Redacted{});
  EXPECT_FALSE(message_row(deleted, encrypted_room).shield.has_value());
}

TEST(ConvertTimelineItem, ShieldFromEncryptionInfo) {
  struct Case {
    std::string name;
    mt::EncryptionInfo info;
    std::optional<std::string> shield;
  };
  // Going by the cases, the three flags say whether the key was forwarded, whether the device
  // belongs to the sender and whether it is verified. An unverified device alone gives no warning.
  // The unknown device also has the second flag false, but the text is about the missing device,
  // so that condition wins over the mismatch.
  const std::vector<Case> cases = {
      {"verified device", {"k", "D", "s", false, true, true}, std::nullopt},
      {"unverified device is no warning when lenient", {"k", "D", "s", false, true, false}, std::nullopt},
      {"forwarded key",
       {"k", "D", "s", true, true, true},
       "The authenticity of this encrypted message can't be guaranteed on this device."},
      {"unknown device", {"k", std::nullopt, "s", false, false, false}, "Encrypted by an unknown or deleted device."},
      {"keys of another device",
       {"k", "D", "s", false, false, true},
       "The sender of this event doesn't match the device that sent it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = event_from("@bob:example.org", message("m.text", "hi"));
    event.encryption_info = c.info;
    EXPECT_EQ(message_row(event, encrypted_room).shield, c.shield);
  }
}

TEST(MimeTypeForPath, ExtensionRules) {
  struct Case {
    std::string path;
    std::string type;
  };
  // The last dot decides, so "archive.tar.gz" is looked up as "gz". In ".." the last dot is at
  // index 1, which gives an empty extension, while ".bashrc" gives none; both end in the generic
  // type. The bytes \xff\xfe are not valid UTF-8, so that extension is dropped before the lookup.
  const std::vector<Case> cases = {
      {"/tmp/cat.png", "image/png"},
      {"/tmp/CAT.JPG", "image/jpeg"},
      {"/tmp/archive.tar.gz", "application/gzip"},
      {"/tmp/notes", "application/octet-stream"},
      {"/tmp/data.unknownext", "application/octet-stream"},
      {"/tmp/.bashrc", "application/octet-stream"},
      {"/tmp/.hidden.pdf", "application/pdf"},
      {"/tmp/..", "application/octet-stream"},
      {"/tmp/trailing.", "application/octet-stream"},
      {"/tmp/bad.\xff\xfe", "application/octet-stream"},
      {"/tmp/dir.png/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for_path(c.path), c.type);
  }
}

// Replaying random batches onto the mirror gives the rows of converting the whole list, as the forwarder must.
TEST(RowMirror, ReplayMatchesFullConversion) {
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  int next_id = 0;
  // Each item gets a new id, since the mirror's reset finds old rows by id.
  auto fresh = [&]() {
    auto event = event_from("@bob:example.org", message("m.text", "m" + std::to_string(next_id)));
    // Every fifth item draws nothing, so there are fewer rows than items. A mirror that applied an
    // item's index to the list of visible rows would soon go wrong.
    if (next_id % 5 == 0) event.content = mt::OtherState{"m.room.power_levels", "", {}, false};
    return item_of(event, "$" + std::to_string(next_id++));
  };
  std::vector<mt::TimelineItem> items;
  for (int i = 0; i < 20; ++i)
    items.push_back(fresh());
  RowMirror mirror(items, plain_room);
  using D = mt::VectorDiff<mt::TimelineItem>;
  for (int round = 0; round < 400; ++round) {
    mt::Batch batch;
    // The diffs of a batch apply one after another, so each is chosen to fit the list as the
    // earlier ones left it. shadow is that list; items stays behind until the mirror has taken the
    // whole batch.
    std::vector<mt::TimelineItem> shadow = items;
    for (int change = 0; change < 3; ++change) {
      const auto size = shadow.size();
      const auto pick = random() % 9;
      D diff;
      // An empty list always gets a push, so the removals and the modulo by size below need no
      // check of their own.
      if (pick == 0 || size == 0)
        diff.change = typename D::PushBack{fresh()};
      else if (pick == 1)
        diff.change = typename D::PushFront{fresh()};
      else if (pick == 2)
        diff.change = typename D::Insert{random() % (size + 1), fresh()};
      else if (pick == 3) {
        // The id stays and the content becomes text, so an item that drew nothing may gain a row,
        // and its empty slot must be filled in place.
        auto index = random() % size;
        auto changed = shadow[index];
        std::get<mt::EventItem>(changed.kind).content = message("m.text", "edited " + std::to_string(round));
        diff.change = typename D::Set{index, changed};
      } else if (pick == 4)
        diff.change = typename D::Remove{random() % size};
      else if (pick == 5)
        diff.change = typename D::PopFront{};
      else if (pick == 6)
        diff.change = typename D::Truncate{random() % (size + 1)};
      else if (pick == 7)
        diff.change = typename D::Append{{fresh(), fresh()}};
      else {
        // Keeps every present item and adds one, so the mirror has old rows to reuse as well as a
        // new one to convert.
        auto kept = shadow;
        kept.push_back(fresh());
        diff.change = typename D::Reset{kept};
      }
      // Has to come before the push, which moves the diff away.
      mt::apply_diff(shadow, diff);
      batch.push_back(std::move(diff));
    }
    mirror.apply(batch);
    items = shadow;
    // The items are compared before the rows, so a failure here points to a diff replayed wrongly
    // rather than to a conversion.
    ASSERT_EQ(mirror.items(), items);
    TimelineRows expected;
    for (const auto& item : items)
      if (auto row = convert_timeline_item(item, plain_room)) expected.push_back(*row);
    ASSERT_EQ(mirror.rows(), expected) << "round " << round;
  }
  // An item that changes in a way no row shows keeps its row, the very same one.
  const auto before = mirror.rows();
  // The mirror can keep the row in two ways, by finding the items equal or by finding the
  // converted rows equal, and either must leave the old handle. before keeps the old row alive, so
  // a new one could not turn up at the same address and pass the check by chance.
  auto receipted = items.back();
  std::get<mt::EventItem>(receipted.kind).read_receipts["@carol:example.org"] = 1;
  mirror.apply({D{typename D::Set{items.size() - 1, receipted}}});
  ASSERT_EQ(mirror.rows().size(), before.size());
  EXPECT_EQ(&*mirror.rows().back(), &*before.back());

  // The first item may be one that draws nothing, so it is made a text message first. It enters
  // the mirror while the room counts as plain, and so without a shield; the shield can only appear
  // if set_context converts the existing items again.
  auto clear = items.front();
  std::get<mt::EventItem>(clear.kind).content = message("m.text", "now in an encrypted room");
  mirror.apply({D{typename D::Set{0, clear}}});
  mirror.set_context(encrypted_room);
  EXPECT_EQ(std::get<MessageRow>(*mirror.rows().front()).shield, "Not encrypted.");
}

}  // namespace
}  // namespace zirk::core::timeline
