/*
 * Checks how a Matrix event becomes the short text shown under a room's name. strip_reply_fallback
 * is tested for the lines it leaves of a body, preview_event for the sender, text and time it
 * takes from an event and for the events it passes over. The cases sit in tables, and the scoped
 * trace names the one that failed.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/sync/preview.hpp"

namespace zirk::core::sync {
namespace {

TEST(StripReplyFallback, KeepsWhatFollowsTheLeadingQuote) {
  struct Case {
    const char* name;
    std::string_view body;
    std::vector<std::string_view> lines;
  };
  // A leading line belongs to the quote only if it starts with "> ", space included. The first
  // line that does not ends the quote, so in ">\n> b\nc" even "> b" is kept. Lines of nothing but
  // white space are dropped, U+3000 included, while kept lines hold on to their own padding.
  const Case cases[] = {
      {"reply", "> <@bob:localhost> hello\n\nthanks", {"thanks"}},
      {"crlf", "first\r\nsecond", {"first", "second"}},
      {"lone carriage return stays", "a\rb\n", {"a\rb"}},
      {"trailing line feed", "one\n", {"one"}},
      {"all quoted", "> a\n> b", {}},
      {"only white space", " \t\n\u3000\n", {}},
      {"quote further down stays", "plain\n> quoted", {"plain", "> quoted"}},
      {"bare > ends the quote", ">\n> b\nc", {">", "> b", "c"}},
      {">x ends the quote", "> a\n>x\nc", {">x", "c"}},
      {"own white space kept", "  padded  \n\n", {"  padded  "}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_reply_fallback(c.body), c.lines);
  }
}

TEST(PreviewEvent, BodyByTypeAndWhatIsPassedOver) {
  struct Case {
    const char* name;
    const char* event;
    // nullopt means the event has no preview, so an older one may take its place. An empty string
    // means it has a preview with no text, as when a message is all quote.
    std::optional<std::string> body;
  };
  // A file shows its name after a label, while pictures, videos and audio show a fixed word and
  // drop the file name. An edit is passed over even though its body is valid text, and so are
  // redacted events and anything with a state key.
  const Case cases[] = {
      {"text", R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"hi"}})", "hi"},
      {"notice", R"({"type":"m.room.message","content":{"msgtype":"m.notice","body":"n"}})", "n"},
      {"emote has no marker", R"({"type":"m.room.message","content":{"msgtype":"m.emote","body":"waves"}})", "waves"},
      {"file", R"({"type":"m.room.message","content":{"msgtype":"m.file","body":"report.pdf"}})", "File: report.pdf"},
      {"image", R"({"type":"m.room.message","content":{"msgtype":"m.image","body":"x.png"}})", "Photo"},
      {"video", R"({"type":"m.room.message","content":{"msgtype":"m.video","body":"x.mp4"}})", "Video"},
      {"audio", R"({"type":"m.room.message","content":{"msgtype":"m.audio","body":"x.ogg"}})", "Audio"},
      {"undecrypted", R"({"type":"m.room.encrypted","content":{"algorithm":"m.megolm.v1.aes-sha2"}})",
       "Encrypted message"},
      {"reply cleaned", R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"> q\n\nthanks"}})", "thanks"},
      {"all quoted still counts", R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"> q"}})", ""},
      {"thread reply accepted",
       R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"t","m.relates_to":{"rel_type":"m.thread","event_id":"$r"}}})",
       "t"},
      {"edit",
       R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"* e","m.relates_to":{"rel_type":"m.replace","event_id":"$a"}}})",
       std::nullopt},
      {"redacted message", R"({"type":"m.room.message","content":{},"unsigned":{"redacted_because":{}}})",
       std::nullopt},
      {"redacted encrypted", R"({"type":"m.room.encrypted","content":{},"unsigned":{"redacted_because":{}}})",
       std::nullopt},
      {"location", R"({"type":"m.room.message","content":{"msgtype":"m.location","body":"geo"}})", std::nullopt},
      {"unknown msgtype", R"({"type":"m.room.message","content":{"msgtype":"org.x","body":"b"}})", std::nullopt},
      {"no body", R"({"type":"m.room.message","content":{"msgtype":"m.text"}})", std::nullopt},
      {"body not text", R"({"type":"m.room.message","content":{"msgtype":"m.text","body":7}})", std::nullopt},
      {"reaction", R"({"type":"m.reaction","content":{}})", std::nullopt},
      {"state event", R"({"type":"m.room.message","state_key":"","content":{"msgtype":"m.text","body":"s"}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object event = boost::json::parse(c.event).as_object();
    // Filled in here for every case, so one that expects no preview is refused for its type or
    // content and not for a missing sender or time.
    event["sender"] = "@bob:localhost";
    event["origin_server_ts"] = 1781000000000;
    event["event_id"] = "$e";
    auto preview = preview_event(event);
    // ASSERT leaves the test at the first mismatch; going on would dereference an empty optional
    // below.
    ASSERT_EQ(preview.has_value(), c.body.has_value());
    if (!preview) continue;
    EXPECT_EQ(preview->body, *c.body);
    EXPECT_EQ(preview->sender, "@bob:localhost");
    EXPECT_EQ(preview->timestamp_ms, 1781000000000u);
  }
}

TEST(PreviewEvent, MalformedEventsHaveNoPreview) {
  // In order: not an object, no sender or time, a negative time, and content that is a string.
  for (const char* text : {R"([])", R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"x"}})",
                           R"({"type":"m.room.message","sender":"@b:x","origin_server_ts":-1,
                               "content":{"msgtype":"m.text","body":"x"}})",
                           R"({"type":"m.room.message","sender":"@b:x","origin_server_ts":1,"content":"x"})"}) {
    SCOPED_TRACE(text);
    // Passes the parsed value itself, since as_object() would throw on the array before
    // preview_event saw it.
    EXPECT_FALSE(preview_event(boost::json::parse(text)));
  }
}

}  // namespace
}  // namespace zirk::core::sync
