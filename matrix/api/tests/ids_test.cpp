/*
 * Tests the user ID and room ID checks with literal inputs, including the 255-byte limit, ports,
 * bracketed IPv6 hosts and the exact error text for refused room IDs.
 */
#include <gtest/gtest.h>

#include <string>

#include "matrix/api/ids.hpp"

namespace zirk::matrix::api {
namespace {

TEST(UserIdTest, AcceptsTheGrammarAndNothingElse) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The long case is 1 + 250 + 5 = 256 bytes and otherwise well formed, so the size limit alone
  // refuses it.
  const Case cases[] = {
      {"@alice:localhost", true},     {"@alice:example.org:8448", true},
      {"@Al_ice.=-/+:[::1]", true},   {"alice", false},
      {"alice:localhost", false},     {"@alice", false},
      {"@:localhost", false},         {"@alice:", false},
      {"@al ice:localhost", false},   {"@alice:local host", false},
      {"@alice:local/host", false},   {"@" + std::string(250, 'a') + ":host", false},
      {"@alice:exa_mple.org", false}, {"@alice:example.org:http", false},
      {"@alice:[::1", false},         {"@alice:[::1]:8008", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_user_id(c.text), c.valid);
  }
}

TEST(RoomIdTest, NeedsTheSigilAndNoNul) {
  EXPECT_TRUE(check_room_id("!abc:localhost"));
  EXPECT_TRUE(check_room_id("!opaque"));
  EXPECT_EQ(check_room_id("").error().chain_text(), "the room ID does not start with !");
  EXPECT_EQ(check_room_id("#alias:localhost").error().chain_text(), "the room ID does not start with !");
  // The explicit length 4 keeps the NUL and the "b" after it; building the string from the literal
  // alone would stop at "!a".
  EXPECT_EQ(check_room_id(std::string("!a\0b", 4)).error().chain_text(), "the room ID contains NUL");
  // With the sigil this is 256 bytes, one over the limit.
  EXPECT_EQ(check_room_id("!" + std::string(255, 'a')).error().chain_text(), "the room ID is longer than 255 bytes");
}

}  // namespace
}  // namespace zirk::matrix::api
