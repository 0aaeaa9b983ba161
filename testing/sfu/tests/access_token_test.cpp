/*
 * Mints access tokens, spoils them in different ways and checks what verification makes of each.
 * The first test follows identity, name and room through minting and back. The second runs a table
 * of tokens through `verify_access_token`, each row with its own secret and time and a fragment of
 * the error it must give, so a refusal for the wrong reason fails too.
 */
#include "access_token.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace zirk::sfu {
namespace {

constexpr std::string_view key = "key";
constexpr std::string_view secret = "secret";
// Fixed, so that expiry doesn't depend on the clock. The handwritten claims below expire at
// 1900000000, which is 100,000,000 seconds later, so those rows can't fail for their age.
constexpr std::int64_t now = 1'800'000'000;

// Encodes a single token part without signing it, for the rows that put a token together by hand.
std::string part(std::string_view json) {
  return base64::encode_url(as_bytes(json));
}

TEST(AccessToken, MintedTokensVerify) {
  const auto token = mint_access_token(key, secret, {"@a:x:D", "@a:x", "!r:x"}, std::chrono::hours(1), now);
  auto grant = verify_access_token(token, key, secret, now + 60);
  ASSERT_TRUE(grant) << grant.error().chain_text();
  EXPECT_EQ(grant->identity, "@a:x:D");
  EXPECT_EQ(grant->name, "@a:x");
  EXPECT_EQ(grant->room, "!r:x");
}

TEST(AccessToken, ForgedOrUnfitTokensAreRefused) {
  const auto good = mint_access_token(key, secret, {"@a:x:D", "", "!r:x"}, std::chrono::hours(1), now);
  // The middle part lies between the first and the last dot: in "h.c.s" these are at 1 and 3, so
  // one character is taken from position 2.
  const auto claims = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const auto signature = good.substr(good.rfind('.') + 1);
  struct Case {
    const char* name;
    std::string token;
    std::string_view secret;
    std::int64_t at;
    const char* expected;
  };
  // The good token lives for 3600 seconds, so 7200 seconds on it has expired. Rows built with
  // `sign_token` carry a valid signature, so that their claims are what gets them refused.
  const std::vector<Case> cases = {
      {"other secret", good, "other", now, "signature does not match"},
      {"expired", good, secret, now + 7200, "has expired"},
      {"not yet valid", good, secret, now - 60, "not valid yet"},
      {"alg none", part(R"({"alg":"none"})") + "." + claims + ".", secret, now, "not signed with HS256"},
      {"tampered claims",
       good.substr(0, good.find('.') + 1) +
           part(R"({"iss":"key","sub":"@m:x:D","exp":1900000000,"video":{"roomJoin":true,"room":"!r:x"}})") + "." +
           signature,
       secret, now, "signature does not match"},
      {"other issuer",
       sign_token(secret, R"({"iss":"other","sub":"s","exp":1900000000,"video":{"roomJoin":true,"room":"r"}})"), secret,
       now, "unknown issuer"},
      {"no room join", sign_token(secret, R"({"iss":"key","sub":"s","exp":1900000000,"video":{"room":"r"}})"), secret,
       now, "grants no room join"},
      {"no room", sign_token(secret, R"({"iss":"key","sub":"s","exp":1900000000,"video":{"roomJoin":true}})"), secret,
       now, "grants no room join"},
      {"no identity", sign_token(secret, R"({"iss":"key","exp":1900000000,"video":{"roomJoin":true,"room":"r"}})"),
       secret, now, "names no identity"},
      {"no expiry", sign_token(secret, R"({"iss":"key","sub":"s","video":{"roomJoin":true,"room":"r"}})"), secret, now,
       "exp"},
      {"claims not JSON", sign_token(secret, "not json"), secret, now, "access token claims"},
      {"two parts", "a.b", secret, now, "not a JWT"},
      {"four parts", good + ".x", secret, now, "not a JWT"},
      {"header not base64", "%%%." + claims + "." + signature, secret, now, "header"},
  };
  for (const auto& c : cases) {
    auto grant = verify_access_token(c.token, key, c.secret, c.at);
    ASSERT_FALSE(grant) << c.name;
    EXPECT_NE(grant.error().chain_text().find(c.expected), std::string::npos)
        << c.name << ": " << grant.error().chain_text();
  }
}

}  // namespace
}  // namespace zirk::sfu
