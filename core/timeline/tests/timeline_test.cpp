/*
 * Follows a live timeline from opening to dropping: sending, failing, paging, deleting, read
 * receipts, attachments and the closing of its channel. The tests act through the timeline handle
 * and watch the result in the published rows, because an action's own status does not tell how the
 * send ended. A room must be synced before it is opened. Faults injected into the server delay or
 * refuse requests so that states in between can be observed, and counts of served requests show
 * when an action stayed local.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/timeline/actions.hpp"
#include "core/timeline/timeline.hpp"
#include "timeline_fixture.hpp"

namespace zirk::core::timeline {
namespace {

using testing::bodies;
using testing::body_of;
using testing::find_body;
using testing::messages;
using namespace std::chrono_literals;

class OpenTimelineTest : public testing::TwoUsers {
 protected:
  // The room must already be known to Alice's client through a sync; otherwise opening fails and
  // this throws.
  RoomTimeline open(const std::string& room_id) {
    auto opened = run(open_timeline(*alice, room_id));
    if (!opened) throw std::runtime_error(opened.error().chain_text());
    return std::move(*opened);
  }

  // The next publication within `wait`: its status, or none when nothing came.
  std::optional<Status> next_change(runtime::WatchReceiver<TimelineRows>& rows, std::chrono::milliseconds wait) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Whichever finishes first decides: index 0 is the channel, with its status, and the other is
    // the timer. Capturing by reference works because run finishes the race before this function
    // returns.
    auto race = [&]() -> boost::asio::awaitable<std::optional<Status>> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      auto first = co_await (rows.changed() || timer.async_wait(boost::asio::use_awaitable));
      if (first.index() == 0) co_return std::get<0>(first);
      co_return std::nullopt;
    };
    return run(race());
  }
};

// A malformed ID and an unknown room are both refused from local knowledge, without asking the
// server.
TEST_F(OpenTimelineTest, RefusesWhatIsNotAKnownRoom) {
  struct Case {
    std::string room_id;
    std::string error_start;
  };
  // The length of 16 keeps the NUL and what follows it in the third ID; built from the bare
  // literal, the string would end at "!ab".
  const std::vector<Case> cases = {
      {"", "invalid room id"},
      {"#lounge:localhost", "invalid room id"},
      {std::string("!ab\0cd:localhost", 16), "invalid room id"},
      {"!unknown:localhost", "unknown room !unknown:localhost"},
  };
  sync(*alice);
  // Counted after the sync, so that any further request must come from the attempts to open.
  const auto served = server.requests_served();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room_id);
    auto opened = run(open_timeline(*alice, c.room_id));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().chain().front(), c.error_start);
  }
  EXPECT_EQ(server.requests_served(), served);
}

TEST_F(OpenTimelineTest, SentMessageShowsAsEchoThenAsSent) {
  const auto room = shared_room();
  sync(*alice);
  auto opened = open(room);
  const auto initial = *opened.rows.borrow();
  ASSERT_FALSE(initial.empty());
  EXPECT_TRUE(std::holds_alternative<StateNoticeRow>(*initial.back()) ||
              std::holds_alternative<DayDividerRow>(*initial.back()));

  // Held back by the server, the message shows as being sent first.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/rooms/", .method = "PUT", .delay = 1500ms});
  // Spawned, not run to the end: running the io_context to its end would wait for the send as well.
  std::optional<Status> queued;
  // The coroutine writes to locals of this test, so the test has to wait until the status is set
  // before it may end.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        queued = co_await send_message(opened.timeline, "\n  Hello *there*  \n\n");
      },
      boost::asio::detached);
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) { return find_body(rows, "Hello *there*"); }));
  {
    // The pointer stays inside this block because later publications may replace the row it leads
    // to.
    const auto* echo = find_body(*opened.rows.borrow(), "Hello *there*");
    EXPECT_EQ(echo->send_state.kind, SendState::Kind::sending);
    EXPECT_TRUE(echo->own);
    EXPECT_EQ(echo->sender, "@alice:localhost");
    // Blank space around the text is trimmed, the body keeps the Markdown as typed, and the
    // formatted version goes into the html.
    EXPECT_EQ(echo->html, std::optional<std::string_view>("Hello <em>there</em>"));
  }
  ASSERT_TRUE(wait_for(opened.rows, [&](const TimelineRows&) { return queued.has_value(); }));
  ASSERT_TRUE(*queued) << queued->error().chain_text();
  // The ID is copied out so that it can be compared after the echo's row has been replaced.
  const std::string echo_id = find_body(*opened.rows.borrow(), "Hello *there*")->id;
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) {
    const auto* row = find_body(rows, "Hello *there*");
    return row && row->send_state.kind == SendState::Kind::sent;
  }));
  // The sync brings the same message back from the server. It must merge with the echo, keeping
  // the row's ID, so that the list of bodies still has one entry.
  sync(*alice);
  ASSERT_TRUE(wait_for(opened.rows, [&](const TimelineRows& rows) {
    const auto* row = find_body(rows, "Hello *there*");
    return row && row->send_state.kind == SendState::Kind::sent && row->id == echo_id;
  }));
  EXPECT_EQ(bodies(*opened.rows.borrow()), std::vector<std::string>{"Hello *there*"});

  // Plain text goes without a formatted body; blank text sends nothing.
  ASSERT_TRUE(run(send_message(opened.timeline, "just words")));
  // Blank text counts as success; that nothing was sent shows in the final list, which holds just
  // the two real messages.
  ASSERT_TRUE(run(send_message(opened.timeline, " \n\t\n ")));
  sync(*bob);
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) {
    const auto* row = find_body(rows, "just words");
    return row && row->send_state.kind == SendState::Kind::sent;
  }));
  EXPECT_FALSE(find_body(*opened.rows.borrow(), "just words")->html.has_value());
  EXPECT_EQ(bodies(*opened.rows.borrow()), (std::vector<std::string>{"Hello *there*", "just words"}));
}

TEST_F(OpenTimelineTest, RefusedSendShowsAsFailed) {
  const auto room = shared_room();
  sync(*alice);
  auto opened = open(room);
  server.inject_fault({.path_prefix = "/_matrix/client/v3/rooms/",
                       .method = "PUT",
                       .count = 5,
                       .status = 403,
                       .errcode = "M_FORBIDDEN"});
  // Success here means only that the message was queued. The server's refusal arrives later and
  // shows on the row.
  ASSERT_TRUE(run(send_message(opened.timeline, "not allowed")));
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) {
    const auto* row = find_body(rows, "not allowed");
    return row && row->send_state.kind == SendState::Kind::failed;
  }));
  // The row carries an error text besides the failed state.
  EXPECT_NE(find_body(*opened.rows.borrow(), "not allowed")->send_state.error, "");
}

TEST_F(OpenTimelineTest, PagesBackToTheStartOfTheRoom) {
  const auto room = shared_room();
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back("message " + std::to_string(i));
    send_text(*bob, room, sent.back());
  }
  // Of the thirty messages only the newest five come with the sync, which leaves twenty-five to
  // paging.
  sync(*alice, R"({"room":{"timeline":{"limit":5}}})");
  auto opened = open(room);
  EXPECT_EQ(bodies(*opened.rows.borrow()).size(), 5u);

  bool reached = false;
  // The bound of twenty pages makes a timeline that never reports its start fail the test instead
  // of looping forever.
  for (int page = 0; page < 20 && !reached; ++page) {
    auto answer = run(paginate_back(opened.timeline, 7));
    ASSERT_TRUE(answer) << answer.error().chain_text();
    reached = *answer;
  }
  ASSERT_TRUE(reached);
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) {
    return !rows.empty() && std::holds_alternative<TimelineStartRow>(*rows.front());
  }));
  const auto rows = *opened.rows.borrow();
  EXPECT_EQ(bodies(rows), sent);
  // Row IDs must be unique across all kinds of row, dividers and notices included; a second insert
  // of the same ID reports false.
  std::set<std::string> ids;
  for (const auto& row : rows)
    EXPECT_TRUE(ids.insert(row_id(row)).second) << row_id(row);
  EXPECT_NE(std::find_if(rows.begin(), rows.end(),
                         [](const SharedRow& row) { return std::holds_alternative<DayDividerRow>(*row); }),
            rows.end());
  // The creation of the room is its oldest state event, so finding it first shows that paging went
  // all the way back in the right order.
  auto first_notice = std::find_if(rows.begin(), rows.end(),
                                   [](const SharedRow& row) { return std::holds_alternative<StateNoticeRow>(*row); });
  ASSERT_NE(first_notice, rows.end());
  EXPECT_EQ(std::get<StateNoticeRow>(**first_notice).text, "alice created the room");
}

// Deletion replaces the content in place: the row keeps its ID, its kind becomes redacted and its
// html is dropped.
TEST_F(OpenTimelineTest, DeletedMessageKeepsItsRow) {
  const auto room = shared_room();
  send_text(*bob, room, "from bob");
  sync(*alice);
  auto opened = open(room);
  ASSERT_TRUE(run(send_message(opened.timeline, "regrettable")));
  // Waiting for the sent state makes sure the deletion concerns an event the server has, not an
  // echo still in the queue.
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) {
    const auto* row = find_body(rows, "regrettable");
    return row && row->send_state.kind == SendState::Kind::sent;
  }));
  const std::string id = find_body(*opened.rows.borrow(), "regrettable")->id;

  ASSERT_TRUE(run(redact_message(opened.timeline, id)));
  sync(*alice);
  ASSERT_TRUE(wait_for(opened.rows, [&](const TimelineRows& rows) {
    for (const auto* row : messages(rows))
      if (row->id == id) return std::holds_alternative<RedactedMessage>(row->kind) && !row->html;
    return false;
  }));

  // Only messages can be deleted.
  auto rows = *opened.rows.borrow();
  auto divider = std::find_if(rows.begin(), rows.end(),
                              [](const SharedRow& row) { return std::holds_alternative<DayDividerRow>(*row); });
  ASSERT_NE(divider, rows.end());
  // An unknown event ID and the ID of a row that is no message are refused with the same error.
  for (const auto& missing : {std::string("$no-such-event"), row_id(*divider)}) {
    auto refused = run(redact_message(opened.timeline, missing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "message not found");
  }
}

// A message that never reached the server has nothing to redact there, so deleting it only takes
// away its local echo.
TEST_F(OpenTimelineTest, DeletingAnUnsentEchoCancelsIt) {
  const auto room = shared_room();
  sync(*alice);
  auto opened = open(room);
  server.inject_fault({.path_prefix = "/_matrix/client/v3/rooms/", .method = "PUT", .count = 5, .status = 500});
  ASSERT_TRUE(run(send_message(opened.timeline, "never mind")));
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) {
    const auto* row = find_body(rows, "never mind");
    return row && row->send_state.kind == SendState::Kind::failed;
  }));
  // With the faults gone, a request made by the deletion would be answered normally, so the
  // unchanged count below rests on none being sent.
  server.clear_faults();
  const std::string id = find_body(*opened.rows.borrow(), "never mind")->id;
  const auto served = server.requests_served();
  ASSERT_TRUE(run(redact_message(opened.timeline, id)));
  ASSERT_TRUE(wait_for(opened.rows, [](const TimelineRows& rows) { return !find_body(rows, "never mind"); }));
  EXPECT_EQ(server.requests_served(), served);
}

// The second call finds nothing newer to acknowledge and makes no request.
TEST_F(OpenTimelineTest, ReadReceiptIsSentOnce) {
  const auto room = shared_room();
  send_text(*bob, room, "read me");
  sync(*alice);
  auto opened = open(room);
  auto served = server.requests_served();
  run_void(send_read_receipt(opened.timeline));
  EXPECT_EQ(server.requests_served(), served + 1);
  served = server.requests_served();
  run_void(send_read_receipt(opened.timeline));
  EXPECT_EQ(server.requests_served(), served);
}

// The echo row appears while the upload is still running, already showing the file's name, type
// and size.
TEST_F(OpenTimelineTest, AttachmentShowsBeforeItsUploadEnds) {
  const auto room = shared_room();
  sync(*alice);
  auto opened = open(room);
  zirk::testing::TempDir files;
  const auto path = files.path() / "cat.png";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. Its bytes are no PNG, so the image type expected below can come only from the file name.
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');

  // The delay leaves time to see the row while the upload has not yet finished.
  server.inject_fault({.path_prefix = "/_matrix/media/", .method = "POST", .delay = 500ms});
  std::optional<Status> uploaded;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { uploaded = co_await upload_attachment(opened.timeline, path); },
      boost::asio::detached);
  auto media_rows = [](const TimelineRows& rows) {
    std::vector<const MessageRow*> out;
    for (const auto* row : messages(rows))
      if (std::holds_alternative<MediaInfo>(row->kind)) out.push_back(row);
    return out;
  };
  ASSERT_TRUE(wait_for(opened.rows, [&](const TimelineRows& rows) { return media_rows(rows).size() == 1; }));
  EXPECT_FALSE(uploaded.has_value());
  {
    // The row is copied, so the reference to its media stays valid whatever is published
    // meanwhile.
    const auto echo = *media_rows(*opened.rows.borrow()).front();
    const auto& media = std::get<MediaInfo>(echo.kind);
    EXPECT_EQ(media.name, "cat.png");
    EXPECT_EQ(media.kind, MediaKind::image);
    EXPECT_EQ(media.mimetype, "image/png");
    EXPECT_EQ(media.size, 1000u);
    EXPECT_EQ(echo.send_state.kind, SendState::Kind::sending);
    EXPECT_TRUE(echo.own);
  }
  ASSERT_TRUE(wait_for(opened.rows, [&](const TimelineRows&) { return uploaded.has_value(); }));
  ASSERT_TRUE(*uploaded) << uploaded->error().chain_text();
  sync(*alice);
  // Still exactly one media row after the sync: the server's copy has to take the echo's place,
  // not join it.
  ASSERT_TRUE(wait_for(opened.rows, [&](const TimelineRows& rows) {
    auto media = media_rows(rows);
    return media.size() == 1 && media.front()->send_state.kind == SendState::Kind::sent;
  }));
  const auto& sent = std::get<MediaInfo>(media_rows(*opened.rows.borrow()).front()->kind);
  EXPECT_EQ(sent.name, "cat.png");
  EXPECT_EQ(sent.size, 1000u);
  // Both the source pointer and its URL may be absent, so they are checked before the URL is read.
  ASSERT_TRUE(sent.source && sent.source->url);
  EXPECT_TRUE(sent.source->url->starts_with("mxc://"));

  // A file that does not exist fails with the upload context as the outermost message and leaves
  // no row behind.
  auto missing = run(upload_attachment(opened.timeline, (files.path() / "gone.pdf").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().front(), "uploading the file");
  EXPECT_EQ(media_rows(*opened.rows.borrow()).size(), 1u);
}

TEST_F(OpenTimelineTest, DroppingTheTimelineEndsItsForwarder) {
  const auto room = shared_room();
  sync(*alice);
  auto opened = std::make_optional(open(room));
  // This copy of the receiver outlives the timeline, so the test can watch the channel close.
  auto rows = opened->rows;
  ASSERT_TRUE(run(send_message(opened->timeline, "first")));
  ASSERT_TRUE(wait_for(rows, [](const TimelineRows& list) { return find_body(list, "first"); }));

  opened.reset();
  // Sent and synced after the drop, so a forwarder that was still running would publish this
  // message.
  send_text(*bob, room, "after the drop");
  sync(*alice);
  // Publications made before the drop may still be unseen; then the channel closes.
  std::optional<Status> change;
  // Tries up to twenty times, 50 ms each, so about a second at most. Quiet intervals and
  // successful changes are passed over; the loop ends early at the first change that carries an
  // error.
  for (int i = 0; i < 20 && !(change && !*change); ++i)
    change = next_change(rows, 50ms);
  ASSERT_TRUE(change && !*change);
  EXPECT_EQ(change->error().message(), "channel closed");
  // The last published rows can still be read after the channel has closed.
  EXPECT_EQ(find_body(*rows.borrow(), "after the drop"), nullptr);
}

}  // namespace
}  // namespace zirk::core::timeline
