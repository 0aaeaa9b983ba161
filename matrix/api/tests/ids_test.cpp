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
  const Case cases[] = {
      {"@alice:localhost", true},   {"@alice:example.org:8448", true},
      {"@Al_ice.=-/+:[::1]", true}, {"alice", false},
      {"alice:localhost", false},   {"@alice", false},
      {"@:localhost", false},       {"@alice:", false},
      {"@al ice:localhost", false}, {"@alice:local host", false},
      {"@alice:local/host", false}, {"@" + std::string(250, 'a') + ":host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_user_id(c.text), c.valid);
  }
}

}  // namespace
}  // namespace zirk::matrix::api
