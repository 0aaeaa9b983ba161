/*
 * Tests how typed text becomes a user ID, a known room ID or a channel name. Tables pair an input
 * with either the expected result or the full error text, and one template checks them whatever
 * string-like type the result holds. User names and rooms need a client, as they depend on the
 * signed-in user or the synced rooms, while channel names are plain text work and run without the
 * fixture.
 */
#include "core/rooms/rooms.hpp"
#include "rooms_fixture.hpp"

namespace zirk::core::rooms {
namespace {

struct Expected {
  std::string name;
  std::string input;
  // The result, or the error's whole text.
  std::string value;
  // Rows that expect success can leave this out. Rows that expect an error set it to false, and
  // value then holds the error text.
  bool ok = true;
};

template <class T>
void expect_case(const Expected& c, const Result<T>& result) {
  SCOPED_TRACE(c.name);
  // Stops here when success and failure are mixed up, so the next line compares two results or two
  // errors, never one with the other.
  ASSERT_EQ(result.has_value(), c.ok) << (result ? std::string(*result) : result.error().chain_text());
  EXPECT_EQ(result ? std::string(*result) : result.error().chain_text(), c.value);
}

TEST_F(RoomsTest, TypedUserNamesBecomeMatrixIdsOnTheOwnServer) {
  Client alice = login("alice");
  // The first colon separates name and server, which leaves room for ports and IPv6 addresses
  // behind it. Errors quote the trimmed input: " bob: " is reported as "bob:".
  const std::vector<Expected> cases = {
      {"bare name", "bob", "@bob:localhost"},
      {"spaces and sigil", "  @bob\t", "@bob:localhost"},
      {"doubled sigil", "@@bob", "@bob:localhost"},
      {"full id", "@bob:example.org", "@bob:example.org"},
      {"server part without sigil", "bob:example.org:8448", "@bob:example.org:8448"},
      {"IPv6 server", "@bob:[::1]:8008", "@bob:[::1]:8008"},
      {"sigil alone", "@", "\u201c@\u201d isn't a valid user id", false},
      {"empty", "", "\u201c\u201d isn't a valid user id", false},
      {"no server after colon", " bob: ", "\u201cbob:\u201d isn't a valid user id", false},
      {"space inside", "bo b", "\u201cbo b\u201d isn't a valid user id", false},
      {"bad server name", "bob:exa_mple.org", "\u201cbob:exa_mple.org\u201d isn't a valid user id", false},
      {"port not a number", "bob:example.org:http", "\u201cbob:example.org:http\u201d isn't a valid user id", false},
  };
  for (const auto& c : cases)
    expect_case(c, parse_user_id(alice, c.input));
}

TEST_F(RoomsTest, ABareNameNeedsASignedInUserButAFullIdDoesNot) {
  testing::TempDir dir("zirk-rooms-signed-out");
  // Built without a login, so there is no own server to complete a bare name with. An ID that
  // names its server needs none.
  Client signed_out = build(dir.path());
  expect_case({"bare", "bob", "not logged in", false}, parse_user_id(signed_out, "bob"));
  expect_case({"full", "bob:localhost", "@bob:localhost"}, parse_user_id(signed_out, "bob:localhost"));
}

TEST_F(RoomsTest, RoomIdsResolveOnlyWhenValidAndKnownToTheClient) {
  Client alice = login("alice");
  auto known = run(alice.create_room({}));
  ASSERT_TRUE(known);
  sync(alice);
  // Room IDs are not trimmed, so a leading space already fails the check for the sigil. The NUL
  // case passes its length of 14, since a plain literal would end at the NUL.
  const std::vector<Expected> cases = {
      {"known", *known, *known},
      {"empty", "", "invalid room id: the room ID does not start with !", false},
      {"alias", "#general:localhost", "invalid room id: the room ID does not start with !", false},
      {"untrimmed", " " + *known, "invalid room id: the room ID does not start with !", false},
      {"NUL inside", std::string("!a\0b:localhost", 14), "invalid room id: the room ID contains NUL", false},
      {"never seen", "!unknown:localhost", "unknown room", false},
  };
  for (const auto& c : cases)
    expect_case(c, resolve_room(alice, c.input));
}

TEST(ChannelName, IsTrimmedStrippedOfHashesLowerCasedAndHyphenated) {
  const std::vector<Expected> cases = {
      {"hash", "#general", "general"},
      {"hash and spaces", " # My Team ", "my-team"},
      {"runs are not merged", "Big  Room", "big--room"},
      {"tab and no-break space", "a\tb\u00a0c", "a-b-c"},
      {"Unicode lower case", "\u00c7A \u0130", "\u00e7a-i\u0307"},
      {"only hashes and spaces", " ##  ", "give the channel a name", false},
      {"a hash after the spaces stays", "## #", "#"},
      {"empty", "", "give the channel a name", false},
  };
  for (const auto& c : cases)
    expect_case(c, channel_name(c.input));
}

}  // namespace
}  // namespace zirk::core::rooms
