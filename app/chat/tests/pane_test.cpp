/*
 * Drives the whole conversation pane as a user would: a test prepares a room over the server,
 * mounts the pane, fires clicks, input and scrolls, and reads the resulting elements. Messages
 * sent before mount need a sync by Alice first. After mount, run_until waits for what the pane
 * loads by itself and settle lets an event's own effects reach the drawn page. Scripts are not run
 * by the headless window, so tests look at the recorded text or supply the answer themselves.
 */
#include <string>
#include <vector>

#include "chat_fixture.hpp"
#include "pane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "matrix/media/encrypted_file.hpp"
#include "matrix/media/media.hpp"

namespace zirk::app::chat::testing {
namespace {

using matrix::http::Method;

TEST_F(ChatTest, OpensWithASpinnerThenDrawsAuthorBlocksAndTheRoomStart) {
  auto room = shared_room();
  send_text(*bob, room, "first from bob");
  send_text(*bob, room, "second from bob");
  send_text(*alice, room, "alice answers");
  sync_alice();
  mount(room);
  // Nothing has driven the io context since mount, so this is the very first drawing, before the
  // timeline could open.
  EXPECT_EQ(count(".history-top .spinner"), 1u);
  EXPECT_EQ(count(".msg"), 0u);
  ASSERT_TRUE(run_until([&] { return count(".welcome") == 1; }));
  ASSERT_TRUE(run_until([&] { return count(".msg") == 3; }));
  EXPECT_EQ(texts(".msg .msg-line .body"),
            (std::vector<std::string>{"first from bob", "second from bob", "alice answers"}));
  // Bob's two messages form one block; Alice's opens her own.
  EXPECT_EQ(count(".msg.head"), 2u);
  EXPECT_EQ(count(".msg.head.own"), 1u);
  // The one message that continues a block, Bob's second, shows its time in the gutter.
  EXPECT_EQ(count(".msg .gutter-time"), 1u);
  EXPECT_EQ(texts(".msg.head .author"), (std::vector<std::string>{"bob", "alice"}));
  EXPECT_EQ(count(".day-divider"), 1u);
  // The name is the one mount put into the room summary.
  EXPECT_EQ(host->text(find(".welcome h1")), "Welcome to #Lounge!");
  // With the start reached there is nothing left to load, so the spinner and the button are both
  // gone.
  EXPECT_EQ(count(".history-top"), 0u);
  // The state events of the room's creation fold into one group that opens on a click.
  ASSERT_EQ(count(".notice-group"), 1u);
  host->click(find(".notice-group"));
  settle();
  EXPECT_EQ(count(".notice-group"), 0u);
  // A lower bound, because the number of creation events is up to the server.
  EXPECT_GE(count(".notice"), 3u);
}

TEST_F(ChatTest, ComposerKeepsTextUntilTheTimelineOpensThenSendsTrimmedMarkdown) {
  auto room = shared_room();
  mount(room);
  // Submitted while the timeline is still opening: nothing is sent and the box is not cleared.
  const auto input = find("#composer-input");
  host->input(input, "early words");
  host->submit(find("form.composer"));
  // Checked without running the io context: the box would be cleared inside the submit handler
  // itself, as the later send shows.
  EXPECT_FALSE(evaluated("i.value = ''"));
  ASSERT_TRUE(run_until([&] { return count(".welcome") == 1; }));

  // Blank text is ignored and stays.
  host->input(input, " \n\t ");
  host->submit(find("form.composer"));
  settle();
  EXPECT_FALSE(evaluated("i.value = ''"));

  host->input(input, "  **hello** there  ");
  host->submit(find("form.composer"));
  // True before anything has run, so the box is emptied on submit and not when the server answers.
  EXPECT_TRUE(evaluated("i.value = ''"));
  ASSERT_TRUE(run_until([&] { return count(".msg.own") == 1; }));
  // Syncs Alice while waiting, as the message may need to come back from the server before it
  // loses its sending mark.
  ASSERT_TRUE(sync_until([&] { return count(".msg.own.sending") == 0; }));
  EXPECT_EQ(host->inner_html(find(".msg.own .body.rich")).value_or(""), "<strong>hello</strong> there");

  // Bob reads the stored event, so the check covers what was sent and not just what Alice's pane
  // draws. dir=b lists the newest first, which makes the first entry her message; the encoded
  // filter keeps other event types out.
  auto messages = call(*bob, Method::get,
                       "/rooms/" + matrix::http::path_segment(room) +
                           "/messages?dir=b&limit=5&filter=" + "%7B%22types%22%3A%5B%22m.room.message%22%5D%7D");
  const auto& content = messages.at("chunk").as_array().at(0).at("content").as_object();
  // The plain body keeps the Markdown signs and loses the outer blanks; the formatted one has no
  // paragraph around its single line.
  EXPECT_EQ(content.at("body"), "**hello** there");
  EXPECT_EQ(content.at("format"), "org.matrix.custom.html");
  EXPECT_EQ(content.at("formatted_body"), "<strong>hello</strong> there");
}

TEST_F(ChatTest, MenuCopiesAndDeletesForEveryone) {
  auto room = shared_room();
  send_text(*bob, room, "bob's \"quoted\" line");
  send_text(*alice, room, "mine to delete");
  sync_alice();
  mount(room);
  ASSERT_TRUE(run_until([&] { return count(".msg") == 2; }));

  // Another user's message: copy and cancel only; copying closes the menu.
  host->fire(host->find_all(".msg")[0], "contextmenu");
  settle();
  EXPECT_EQ(count(".msg.selected"), 1u);
  EXPECT_EQ(texts(".menu-sheet .menu-item"), (std::vector<std::string>{"Copy text", "Cancel"}));
  // find takes the first match, which is "Copy text".
  host->click(find(".menu-sheet .menu-item"));
  settle();
  EXPECT_EQ(count(".menu-sheet"), 0u);
  // The text is put into the script as a quoted literal, so its own quotes must be escaped or they
  // would end the string early.
  EXPECT_TRUE(evaluated(R"("bob's \"quoted\" line")"));

  // Own message: delete asks once more; a click on the sheet keeps the menu, "Delete for everyone" redacts.
  host->fire(host->find_all(".msg")[1], "contextmenu");
  settle();
  EXPECT_EQ(texts(".menu-sheet .menu-item"), (std::vector<std::string>{"Copy text", "Delete message", "Cancel"}));
  // The first click only changes the question; nothing is redacted until the item is clicked again
  // under its new label.
  host->click(find(".menu-item.danger"));
  settle();
  host->click(find(".menu-sheet"));
  settle();
  // Asserted, since the next steps need the open sheet.
  ASSERT_EQ(count(".menu-sheet"), 1u);
  EXPECT_EQ(host->text(find(".menu-item.danger")), "Delete for everyone");
  host->click(find(".menu-item.danger"));
  settle();
  EXPECT_EQ(count(".menu-sheet"), 0u);
  // The redaction reaches the timeline by way of the server, hence the syncs. The deleted message
  // keeps its place in the list, so index 1 still finds it below.
  ASSERT_TRUE(sync_until([&] { return texts(".msg .body.meta") == std::vector<std::string>{"Message deleted"}; }));

  // A deleted message offers no menu.
  host->fire(host->find_all(".msg")[1], "contextmenu");
  settle();
  EXPECT_EQ(count(".menu-sheet"), 0u);
}

TEST_F(ChatTest, HostileFormattedBodiesRenderInertAndHugeBodiesWhole) {
  auto room = shared_room();
  // Each entry takes another way in: a script element, an event handler, links, inline and
  // embedded styles, nested forms, and embedded frames or drawings.
  const std::vector<std::string> hostile = {
      "<script>alert(1)</script>safe",
      "<img src=x onerror=alert(1)>",
      "<a href=\"javascript:alert(1)\">js</a> <a href=\"/relative\">rel</a>",
      "<p style=\"position:fixed;top:0\">styled</p><style>body{display:none}</style>",
      "<form action=\"https://evil\"><form><input name=x><button>go</button></form></form>",
      "<iframe src=\"https://evil\"></iframe><svg onload=alert(1)></svg>",
  };
  for (const auto& html : hostile) {
    send(*bob, room,
         {{"msgtype", "m.text"}, {"body", "plain"}, {"format", "org.matrix.custom.html"}, {"formatted_body", html}});
  }
  // Long, yet below the 65536 bytes Matrix allows for a whole event, so the server still takes it.
  const std::string huge(60000, 'x');
  send_text(*bob, room, huge);
  sync_alice();
  mount(room);
  // Six formatted messages and the long one, seven in all.
  ASSERT_TRUE(run_until([&] { return count(".msg") == hostile.size() + 1; }));
  for (auto id : host->find_all(".msg .body.rich")) {
    const std::string markup = host->inner_html(id).value_or("");
    SCOPED_TRACE(markup);
    // Looked for in the drawn markup. "href" is banned outright because neither the script link
    // nor the relative one may keep its target.
    for (const char* banned : {"<script", "onerror", "onload", "javascript:", "href", "style=", "<style", "<form",
                               "<input", "<iframe", "<svg", "<img"}) {
      EXPECT_EQ(markup.find(banned), std::string::npos) << banned << " in " << markup;
    }
  }
  // The long text was sent last, so it is the last body, and it must not be cut.
  EXPECT_EQ(texts(".msg .body").back(), huge);
}

TEST_F(ChatTest, AnAttachmentWhoseHashDoesNotMatchShowsTheErrorAndSavesNothing) {
  auto room = shared_room();
  auto media = run(bob->media());
  ASSERT_TRUE(media);
  // These are 13 bytes, the size given in the event below and shown as "13 B".
  const std::string content = "the real file";
  auto uploaded = run(media->upload_encrypted(Bytes(content.begin(), content.end())));
  ASSERT_TRUE(uploaded);
  auto file = matrix::media::to_json(*uploaded);
  // Another file's hash: the download must refuse the bytes.
  file["hashes"].as_object()["sha256"] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  send(*bob, room, {{"msgtype", "m.file"}, {"body", "notes.txt"}, {"file", file}, {"info", {{"size", 13}}}});
  sync_alice();
  mount(room);
  ASSERT_TRUE(run_until([&] { return count(".att-card") == 1; }));
  EXPECT_EQ(host->text(find(".att-name")), "notes.txt");
  EXPECT_EQ(host->text(find(".att-meta")), "13 B");
  host->click(find(".att-card button[title=Download]"));
  settle();
  // The button is disabled while the download runs, which keeps a second click from starting
  // another.
  EXPECT_TRUE(host->attribute(find(".att-card button"), "disabled").has_value());
  ASSERT_TRUE(run_until([&] { return count(".att-err") == 1; }));
  EXPECT_NE(host->text(find(".att-err")).find("hash mismatch"), std::string::npos) << host->text(find(".att-err"));
  // rfind with position 0 tests whether the text starts with this part.
  EXPECT_EQ(host->text(find(".att-err")).rfind(" · downloading media", 0), 0u);
  // After the failure the button works again, so the user can retry.
  EXPECT_FALSE(host->attribute(find(".att-card button"), "disabled").has_value());
}

TEST_F(ChatTest, ScrollingNearTheTopLoadsEarlierHistoryUntilTheStart) {
  auto room = shared_room();
  // Enough that the first page does not reach the start of the room; otherwise the button awaited
  // below would not appear.
  for (int i = 0; i < 45; ++i)
    send_text(*bob, room, "message " + std::to_string(i));
  sync_alice();
  mount(room);
  ASSERT_TRUE(run_until([&] { return count(".history-top .link-btn") == 1; }));
  const auto list = find("#messages");
  // 400 pixels left above the visible part: nothing starts; 399: a page loads.
  host->scroll(list, {.top = -600, .height = 2000, .client_height = 1000});
  // The condition is never met, so this waits a full second and gives a page that was wrongly
  // started time to show.
  run_until([] { return false; }, 1s);
  EXPECT_EQ(count(".history-top .link-btn"), 1u);
  EXPECT_EQ(count(".welcome"), 0u);
  // Nothing else pages in a headless window: the older messages come from the scroll alone.
  host->scroll(list, {.top = -601, .height = 2000, .client_height = 1000});
  ASSERT_TRUE(run_until([&] { return count(".welcome") == 1; }));
  EXPECT_EQ(texts(".msg .body").front(), "message 0");
  // At the start the scroll trigger does nothing more.
  host->scroll(list, {.top = -1000, .height = 1000, .client_height = 500});
  settle();
  EXPECT_EQ(count(".history-top"), 0u);
}

TEST_F(ChatTest, OnlyAPageThatSaysVisibleCountsAsVisible) {
  auto room = shared_room();
  mount(room);
  // Lets the pane's own first tasks run, so that their scripts are recorded before the ones asked
  // for below.
  settle();
  auto page = host->dom().page();
  struct Case {
    const char* name;
    Result<boost::json::value> answer;
    bool visible;
  };
  // A string and a failed evaluation both count as not visible, so a doubtful answer sends no
  // receipt.
  const std::vector<Case> cases = {
      {"true", boost::json::value(true), true},
      {"false", boost::json::value(false), false},
      {"not a boolean", boost::json::value("yes"), false},
      {"failed evaluation", Error("script failed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> visible;
    // The lambda captures nothing: the page is copied into the coroutine's frame, and the result
    // goes to a variable that outlives the wait below.
    auto ask = [](reactive::Page page, std::optional<bool>& out) -> boost::asio::awaitable<void> {
      out = co_await detail::messages_visible(page);
    };
    boost::asio::co_spawn(io, ask(page, visible), boost::asio::detached);
    settle();
    // After settle the coroutine is suspended on its evaluation, so the newest record is the one
    // to answer.
    const auto& last = host->evaluations().back();
    ASSERT_NE(last.id, 0u);
    host->answer_evaluation(last.id, c.answer);
    // Must hold before the value is read, and before visible goes out of scope while the coroutine
    // still refers to it.
    ASSERT_TRUE(run_until([&] { return visible.has_value(); }));
    EXPECT_EQ(*visible, c.visible);
  }
}

}  // namespace
}  // namespace zirk::app::chat::testing

namespace zirk::app::chat::testing {
namespace {

TEST_F(ChatTest, AnUndecryptableMessageShowsItsLockAndOffersNoMenuToOthers) {
  auto room = shared_room();
  // Put straight into the server under Bob's name, because his client would not produce an event
  // whose session Alice has no key for.
  auto injected = server.inject_event(room, "@bob:localhost", "m.room.encrypted",
                                      {{"algorithm", "m.megolm.v1.aes-sha2"},
                                       {"ciphertext", "AwgAEnAC"},
                                       {"session_id", "unknown-session"},
                                       {"sender_key", "key"},
                                       {"device_id", "BOBDEVICE"}});
  ASSERT_TRUE(injected) << injected.error().chain_text();
  sync_alice();
  mount(room);
  ASSERT_TRUE(run_until([&] { return count(".msg .body.meta.utd") == 1; }));
  EXPECT_EQ(host->text(find(".body.utd")), "Unable to decrypt this message yet.");
  EXPECT_EQ(count(".body.utd .icon"), 1u);
  // The visible text stays general; the tooltip names the missing room key.
  EXPECT_NE(host->attribute(find(".body.utd"), "title").value_or("").find("room key"), std::string::npos);
  // The message is neither Alice's to delete nor readable enough to copy, so the menu has nothing
  // to offer and stays shut.
  host->fire(find(".msg"), "contextmenu");
  settle();
  EXPECT_EQ(count(".menu-sheet"), 0u);
}

}  // namespace
}  // namespace zirk::app::chat::testing
