/*
 * Pins down how a homeserver address typed by a user becomes one canonical URL, and which text the
 * user gets when it cannot. The comparison of two homeservers is checked on top of that
 * normalisation. A last test calls the crypto provider setup from several threads at once.
 */
#include "core/session/homeserver.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zirk::core::session {
namespace {

TEST(NormalizeHomeserverUrl, GivesTheCanonicalUrlOrTheUserFacingError) {
  const struct {
    const char* name;
    const char* input;
    const char* url;    // when it normalises
    const char* error;  // the error's chain otherwise
  } cases[] = {
      {"bare host with spaces and slashes", "  Matrix.Example.org/// ", "https://matrix.example.org/", nullptr},
      {"http with a port", "http://localhost:8008", "http://localhost:8008/", nullptr},
      {"host with a port, no scheme", "example.org:8448", "https://example.org:8448/", nullptr},
      {"upper case, default port, path", "HTTPS://Example.ORG:443/matrix/", "https://example.org/matrix", nullptr},
      {"https and slashes only", "https:///", "https://https/", nullptr},
      {"empty", "", nullptr, "homeserver URL is empty"},
      {"white space only", " \t\n", nullptr, "homeserver URL is empty"},
      {"slashes only", "///", nullptr, "homeserver URL is empty"},
      {"ftp", "ftp://example.org", nullptr, "homeserver URL must be http or https"},
      {"space in the host", "exa mple.org", nullptr, "invalid homeserver URL"},
      {"scheme separator only in the query", "example.org/?next=https://x", nullptr, "invalid homeserver URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = normalize_homeserver_url(c.input);
    if (c.url != nullptr) {
      ASSERT_TRUE(url) << url.error().chain_text();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url) << *url;
      EXPECT_EQ(url.error().chain().front(), c.error);
    }
  }
}

TEST(SameHomeserver, ComparesNormalisedUrls) {
  EXPECT_TRUE(same_homeserver("http://127.0.0.1:8008", "http://127.0.0.1:8008///"));
  EXPECT_TRUE(same_homeserver("https://Matrix.Example.org:443/", "https://matrix.example.org"));
  EXPECT_FALSE(same_homeserver("https://matrix.example.org", "https://other.example.org"));
  EXPECT_FALSE(same_homeserver("http://example.org", "https://example.org"));
  // Two equal texts are still not the same homeserver when neither is a valid URL.
  EXPECT_FALSE(same_homeserver("", ""));
}

// There is nothing to compare: the test passes when all eight joins come back. The extra call
// afterwards covers a setup that has already been done.
TEST(EnsureCryptoProvider, ManyThreadsAtOnceAllReturn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] { ensure_crypto_provider(); });
  for (auto& thread : threads)
    thread.join();
  ensure_crypto_provider();
}

}  // namespace
}  // namespace zirk::core::session
