/*
 * Runs the export against the fixture's server and checks the files it leaves on disk. Sessions
 * sign in through SignedInTest, rooms and messages are made with API calls or injected events, and
 * export_now syncs, builds the room list and exports it. The tests then read the file back, either
 * comparing its text exactly or parsing it to look at single values. Failures are provoked with
 * injected faults, a client without a login and paths that cannot be written.
 */
#include "core/export/export.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "core/export/export_file.hpp"
#include "core/sync/room_list.hpp"
#include "matrix/http/matrix_http.hpp"
#include "signed_in.hpp"

namespace zirk::core::exports {
namespace {

using matrix::http::Method;
using matrix::http::path_segment;
using testing::SignedInTest;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, so it shows up in the caller's comparison and not here.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Adds short helpers for creating rooms, sending events and exporting. They work on the session
// passed in, so one test can act as several users.
class ExportTest : public SignedInTest {
 protected:
  // Returns the id the server assigned; at() throws if the reply holds none, which ends the test
  // at the cause.
  std::string create_room(session::Session& session, boost::json::object body) {
    auto created = call(session, Method::post, "/createRoom", std::move(body));
    return std::string(created.at("room_id").as_string());
  }

  // Returns the event id, which a later redaction needs. Room id and type are escaped as path
  // segments, since a room id contains characters such as "!" and ":".
  std::string send(session::Session& session, const std::string& room_id, const std::string& type,
                   boost::json::object content) {
    auto sent = call(session, Method::put,
                     "/rooms/" + path_segment(room_id) + "/send/" + path_segment(type) + "/t" + std::to_string(++txn_),
                     std::move(content));
    return std::string(sent.at("event_id").as_string());
  }

  // The export of the room list as the sync left it, with `devices`.
  std::filesystem::path export_now(session::Session& session, const std::filesystem::path& folder,
                                   std::vector<devices::DeviceInfo> devices = {}) {
    // The sync has to come first: the room list is built from what the client knows, so rooms and
    // members changed since the last sync would be missing or stale.
    sync(session);
    auto summaries = run(sync::build_room_summaries(session.client));
    auto path = run(export_data(session.client, std::move(summaries), std::move(devices), folder));
    // Throws instead of asserting, because a fatal gtest assertion cannot be used in a function
    // that returns a value.
    if (!path) throw std::runtime_error(path.error().chain_text());
    return *path;
  }

  // Counts up with every send, in all sessions of a test. Matrix servers take a repeated
  // transaction id from the same device as a retry, so a reused one could return the earlier event
  // instead of adding a new one.
  int txn_ = 0;
};

// Every kind of message, a space, a direct message and an account with a display name, written byte for byte.
TEST_F(ExportTest, WritesTheWholeAccountInTheFileFormat) {
  auto alice = sign_in("alice", true);
  auto bob = sign_in("bob");
  call(alice, Method::put, "/profile/@alice:localhost/displayname", {{"displayname", "alice"}});
  // The m.space creation type makes this room a space, so it must turn up under "servers" and not
  // under "rooms".
  const std::string space_id =
      create_room(alice, {{"name", "Zeta server"}, {"creation_content", {{"type", "m.space"}}}});
  const std::string room_id = create_room(alice, {{"name", "general"}});
  const std::string dm_id = create_room(alice, {{"invite", boost::json::array{"@bob:localhost"}}, {"is_direct", true}});
  // The m.direct account data is where Matrix clients record which rooms are direct chats, keyed
  // by the other user.
  call(alice, Method::put, "/user/@alice:localhost/account_data/m.direct",
       {{"@bob:localhost", boost::json::array{dm_id}}});
  sync(bob);
  // bob has to join before he can send below, and his joining brings the direct message to two
  // members. He never joins "general", whose count stays at 1.
  call(bob, Method::post, "/join/" + path_segment(dm_id));

  // Quotes, a line feed and a tab must be escaped in the file, while the slash, the emoji and the
  // accented letter must not.
  send(alice, room_id, "m.room.message", {{"msgtype", "m.text"}, {"body", "say \"hi\"\n\tthen 😀 / é"}});
  send(alice, room_id, "m.room.message", {{"msgtype", "m.emote"}, {"body", "waves"}});
  send(alice, room_id, "m.room.message", {{"msgtype", "m.notice"}, {"body", "a notice"}});
  // This attachment has a MIME type and a size; the image after it has neither, and both keys must
  // then be null.
  send(alice, room_id, "m.room.message",
       {{"msgtype", "m.file"},
        {"body", "report.pdf"},
        {"url", "mxc://localhost/abc"},
        {"info", {{"mimetype", "application/pdf"}, {"size", 1234}}}});
  send(alice, room_id, "m.room.message", {{"msgtype", "m.image"}, {"body", "bare.png"}, {"url", "mxc://localhost/d"}});
  // Redacted right away: the message keeps its place in the history as "deleted", and neither its
  // text nor the reason may appear. The redaction adds no message of its own, so the room ends up
  // with eight.
  const std::string deleted = send(alice, room_id, "m.room.message", {{"msgtype", "m.text"}, {"body", "oops"}});
  call(alice, Method::put, "/rooms/" + path_segment(room_id) + "/redact/" + path_segment(deleted) + "/r1",
       {{"reason", "typo"}});
  // A message type the timeline does not support is exported with its type name alone, without
  // body or coordinates.
  send(alice, room_id, "m.room.message", {{"msgtype", "m.location"}, {"body", "here"}, {"geo_uri", "geo:51.5,-0.1"}});
  // No key for this session exists on alice's side, so the event cannot be decrypted. It is marked
  // as encrypted although the room itself is not, which shows that the two flags are separate.
  ASSERT_TRUE(server.inject_event(room_id, "@bob:localhost", "m.room.encrypted",
                                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                                   {"ciphertext", "AwgAEnAA"},
                                   {"sender_key", "c2VuZGVyIGtleQ"},
                                   {"device_id", "BOBDEVICE"},
                                   {"session_id", "c2Vzc2lvbg"}}));
  send(bob, dm_id, "m.room.message", {{"msgtype", "m.text"}, {"body", "hello alice"}});

  // The device list is handed in rather than fetched, so the test controls its values: one device
  // has a name and no trust, the other has trust and no name. The last-seen time of the second
  // must not show up in the file.
  const std::string device_id = alice.client.session()->device_id;
  const auto path = export_now(alice, profiles.path() / "Downloads",
                               {{.device_id = device_id, .display_name = "Test PC", .this_device = true},
                                {.last_seen_ms = 5, .device_id = "OTHER", .trusted = true}});
  const std::string text = read_text(path);
  // The text is parsed as well, to pick up values known only at run time. These are filled into
  // the expected text below.
  auto document = boost::json::parse(text).as_object();
  auto messages = [&](std::size_t room) { return document.at("rooms").as_array().at(room).at("messages").as_array(); };
  // The first index is the room's place in the file: 0 is the direct message, 1 is "general".
  auto ts = [&](std::size_t room, std::size_t message) {
    return messages(room).at(message).at("timestamp_ms").as_int64();
  };
  // Cut into the form used by the file name: "2026-12-18T03:04:05" becomes "20261218-030405".
  const std::string exported_at(document.at("exported_at").as_string());
  // One reading of the clock names the file and fills `exported_at`.
  const std::string second = exported_at.substr(0, 4) + exported_at.substr(5, 2) + exported_at.substr(8, 2) + "-" +
                             exported_at.substr(11, 2) + exported_at.substr(14, 2) + exported_at.substr(17, 2);
  EXPECT_EQ(path.filename(), "zirk-export-alice-" + second + ".json");
  EXPECT_EQ(path.parent_path(), profiles.path() / "Downloads");

  // Rooms by lower-cased name: the direct message is named after bob.
  EXPECT_EQ(text, fmt::format(R"({{
  "account": {{
    "display_name": "alice",
    "homeserver": "{homeserver}",
    "user_id": "@alice:localhost"
  }},
  "devices": [
    {{
      "device_id": "{device}",
      "name": "Test PC",
      "this_device": true,
      "trusted": false
    }},
    {{
      "device_id": "OTHER",
      "name": null,
      "this_device": false,
      "trusted": true
    }}
  ],
  "exported_at": "{exported_at}",
  "format": "zirk-export-v1",
  "note": "Messages are end-to-end encrypted: this file holds what this device could decrypt. Attached files are listed by name; open them in Zirk to save them.",
  "rooms": [
    {{
      "direct_message": true,
      "end_to_end_encrypted": false,
      "joined_members": 2,
      "messages": [
        {{
          "content": {{
            "text": "hello alice",
            "type": "text"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@bob:localhost",
          "sender_name": "bob",
          "timestamp_ms": {dm0}
        }}
      ],
      "name": "bob",
      "room_id": "{dm}"
    }},
    {{
      "direct_message": false,
      "end_to_end_encrypted": false,
      "joined_members": 1,
      "messages": [
        {{
          "content": {{
            "text": "say \"hi\"\n\tthen 😀 / é",
            "type": "text"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@alice:localhost",
          "sender_name": "alice",
          "timestamp_ms": {r0}
        }},
        {{
          "content": {{
            "text": "waves",
            "type": "emote"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@alice:localhost",
          "sender_name": "alice",
          "timestamp_ms": {r1}
        }},
        {{
          "content": {{
            "text": "a notice",
            "type": "notice"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@alice:localhost",
          "sender_name": "alice",
          "timestamp_ms": {r2}
        }},
        {{
          "content": {{
            "mimetype": "application/pdf",
            "name": "report.pdf",
            "size": 1234,
            "type": "file"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@alice:localhost",
          "sender_name": "alice",
          "timestamp_ms": {r3}
        }},
        {{
          "content": {{
            "mimetype": null,
            "name": "bare.png",
            "size": null,
            "type": "file"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@alice:localhost",
          "sender_name": "alice",
          "timestamp_ms": {r4}
        }},
        {{
          "content": {{
            "type": "deleted"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@alice:localhost",
          "sender_name": "alice",
          "timestamp_ms": {r5}
        }},
        {{
          "content": {{
            "type": "m.location"
          }},
          "edited": false,
          "encrypted": false,
          "sender": "@alice:localhost",
          "sender_name": "alice",
          "timestamp_ms": {r6}
        }},
        {{
          "content": {{
            "type": "unreadable-on-this-device"
          }},
          "edited": false,
          "encrypted": true,
          "sender": "@bob:localhost",
          "sender_name": "bob",
          "timestamp_ms": {r7}
        }}
      ],
      "name": "general",
      "room_id": "{room}"
    }}
  ],
  "servers": [
    {{
      "name": "Zeta server",
      "room_id": "{space}"
    }}
  ]
}})",
                              fmt::arg("homeserver", alice.client.homeserver_url()), fmt::arg("device", device_id),
                              fmt::arg("exported_at", exported_at), fmt::arg("dm", dm_id), fmt::arg("dm0", ts(0, 0)),
                              fmt::arg("room", room_id), fmt::arg("space", space_id), fmt::arg("r0", ts(1, 0)),
                              fmt::arg("r1", ts(1, 1)), fmt::arg("r2", ts(1, 2)), fmt::arg("r3", ts(1, 3)),
                              fmt::arg("r4", ts(1, 4)), fmt::arg("r5", ts(1, 5)), fmt::arg("r6", ts(1, 6)),
                              fmt::arg("r7", ts(1, 7))));
  // The timestamps in the expected text come from the file itself, so the comparison above cannot
  // notice a wrong one. This bound fails for a time in seconds, which would be about a thousand
  // times smaller.
  EXPECT_GT(ts(1, 0), 1'700'000'000'000);
  // Oldest first; equal values are allowed because events can fall into the same millisecond.
  EXPECT_LE(ts(1, 0), ts(1, 7));
  // The mask leaves the nine permission bits, which must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The body of every message holds its index, so a gap, a repeat or a reversed stretch in the
// joined history breaks the comparison at that point.
TEST_F(ExportTest, ReadsTheWholeHistoryOfALongRoomOldestFirst) {
  auto alice = sign_in("alice");
  const std::string room_id = create_room(alice, {{"name", "long"}});
  constexpr int count = 3000;
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(server.inject_event(room_id, "@alice:localhost", "m.room.message",
                                    {{"msgtype", "m.text"}, {"body", "message " + std::to_string(i)}}));
  const auto path = export_now(alice, profiles.path() / "exports");
  auto document = boost::json::parse(read_text(path)).as_object();
  const auto& messages = document.at("rooms").as_array().at(0).at("messages").as_array();
  // Checked before the loop, because operator[] does not check the index against the size.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(messages[i].at("content").at("text").as_string(), "message " + std::to_string(i)) << i;
}

// The two names fix the order: "a broken" sorts before "b fine", so the failing room is read first
// and the other proves that the loop went on after the error.
TEST_F(ExportTest, ARoomThatCannotBeReadCarriesItsErrorAndTheRestIsExported) {
  auto alice = sign_in("alice");
  const std::string broken = create_room(alice, {{"name", "a broken"}});
  const std::string fine = create_room(alice, {{"name", "b fine"}});
  for (int i = 0; i < 30; ++i) {
    send(alice, broken, "m.room.message", {{"msgtype", "m.text"}, {"body", "x"}});
    send(alice, fine, "m.room.message", {{"msgtype", "m.text"}, {"body", "y" + std::to_string(i)}});
  }
  sync(alice);
  // The prefix contains the id of the broken room, so requests for the other room's history do not
  // match it. The test relies on the history read going through /messages.
  server.inject_fault({.path_prefix = "/_matrix/client/v3/rooms/" + path_segment(broken) + "/messages",
                       .count = 1000,
                       .status = 403,
                       .errcode = "M_FORBIDDEN"});
  // The profile request fails as well. fetch_display_name turns that into an empty name, so the
  // export must still succeed and write null.
  server.inject_fault(
      {.path_prefix = "/_matrix/client/v3/profile/", .count = 1000, .status = 500, .errcode = "M_UNKNOWN"});
  const auto path = export_now(alice, profiles.path() / "out");
  auto document = boost::json::parse(read_text(path)).as_object();
  EXPECT_EQ(document.at("account").at("display_name"), nullptr);
  const auto& rooms = document.at("rooms").as_array();
  ASSERT_EQ(rooms.size(), 2u);
  const auto& error = rooms[0].at("messages").as_array();
  // The error object stands alone, with no messages beside it, and has "error" as its single key.
  ASSERT_EQ(error.size(), 1u);
  ASSERT_EQ(error[0].as_object().size(), 1u);
  EXPECT_FALSE(error[0].at("error").as_string().empty());
  // The room keeps its id and its place in the list although its history is missing.
  EXPECT_EQ(rooms[0].at("room_id").as_string(), broken);
  EXPECT_EQ(rooms[1].at("messages").as_array().size(), 30u);
}

// Each case stops the export at a different point: at the login check, while the folder is made,
// and when the file is opened.
TEST_F(ExportTest, FailuresLeaveNoFile) {
  auto alice = sign_in("alice");
  // A regular file used as a parent folder below, so that creating a folder inside it fails.
  std::ofstream(profiles.path() / "a-file") << "x";
  const auto occupied = profiles.path() / "occupied";
  const auto now = std::chrono::system_clock::now();
  // Puts directories where the export would create its file, since opening a directory for writing
  // fails. The name depends on the second in which the export runs, so three seconds in a row are
  // covered: starting at 03:04:05.9, the names for 05, 06 and 07 are taken. The client is built
  // and the other cases run within that span too.
  for (auto at : {now, now + std::chrono::seconds(1), now + std::chrono::seconds(2)})
    std::filesystem::create_directories(occupied / export_file_name("@alice:localhost", at));

  // A client with a fresh store that never logs in, so it has no session. The small limits keep
  // the key derivation quick.
  matrix::client::ClientBuilder builder;
  builder.homeserver_url(server.base_url())
      .store(profiles.path() / "signed-out", "a test store passphrase",
             matrix::store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}});
  auto signed_out = builder.build(io.get_executor());
  ASSERT_TRUE(signed_out);

  struct Case {
    const char* name;
    matrix::client::Client client;
    std::filesystem::path folder;
    const char* error;
  };
  for (const Case& c : {
           Case{"nobody signed in", *signed_out, profiles.path() / "none", "not logged in"},
           Case{"the folder cannot be made", alice.client, profiles.path() / "a-file" / "exports", "Not a directory"},
           Case{"the file cannot be written", alice.client, occupied, "Is a directory"},
       }) {
    SCOPED_TRACE(c.name);
    // Without summaries there are no histories to read, which leaves the login check and the file
    // operations as the sources of failure.
    auto path = run(export_data(c.client, {}, {}, c.folder));
    ASSERT_FALSE(path);
    // The whole error text is compared, so context added to these errors would have to be added
    // here too.
    EXPECT_EQ(path.error().chain_text(), c.error);
  }
  // The login check comes before any file operation, so not even the folder may exist.
  EXPECT_FALSE(std::filesystem::exists(profiles.path() / "none"));
}

// The first export goes through export_account_data and so covers fetching the room list and
// devices; the second calls export_data with empty lists.
TEST_F(ExportTest, AnAccountWithoutRoomsStillGetsAFileWithItsDevicesAndASecondExportReplacesIt) {
  auto alice = sign_in("alice", true);
  // Neither of the two folder levels exists yet, so the export has to create both.
  const auto folder = profiles.path() / "missing" / "exports";
  auto first = run(export_account_data(alice, folder));
  ASSERT_TRUE(first) << first.error().chain_text();
  const std::string text = read_text(*first);
  auto document = boost::json::parse(text).as_object();
  const auto& devices = document.at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("device_id").as_string(), alice.client.session()->device_id);
  EXPECT_EQ(devices[0].at("this_device"), true);
  // With no rooms and no spaces both keys stay in the file, each with an empty array on one line.
  EXPECT_NE(text.find("  \"rooms\": [],\n  \"servers\": []\n}"), std::string::npos);

  const auto now = std::chrono::system_clock::now();
  // Files already stand under the names for this second and the next two, so the second export
  // meets an existing file whichever of them it runs in.
  for (auto at : {now, now + std::chrono::seconds(1), now + std::chrono::seconds(2)})
    std::ofstream(folder / export_file_name("@alice:localhost", at))
        << "an older, longer export" << std::string(4096, 'x');
  auto second = run(export_data(alice.client, {}, {}, folder));
  ASSERT_TRUE(second);
  EXPECT_EQ(read_text(*second).find("an older"), std::string::npos);
  // The empty device list tells the new document from the first export, which listed one device.
  EXPECT_NE(read_text(*second).find("  \"devices\": [],\n"), std::string::npos);
}

}  // namespace
}  // namespace zirk::core::exports
