/*
 * Pins down which strings parse_mxc_uri accepts, how it splits them and how it reports a refusal.
 * An accepted string must yield both parts and print back unchanged through to_string, while a
 * refused one must carry a fixed message at the front of its error chain. A last test fixes the
 * longest server name allowed.
 */
#include <gtest/gtest.h>

#include <string>

#include "matrix/media/mxc.hpp"

namespace zirk::matrix::media {
namespace {

TEST(MxcUri, ParsesServerNameAndMediaId) {
  struct Case {
    const char* text;
    const char* server_name;
    const char* media_id;
  };
  const Case cases[] = {
      {"mxc://example.org/FHyPlCeYUSFFxlgbQYZmoEoe", "example.org", "FHyPlCeYUSFFxlgbQYZmoEoe"},
      {"mxc://matrix.org:8448/A-b_9", "matrix.org:8448", "A-b_9"},
      {"mxc://localhost/x", "localhost", "x"},
      {"mxc://127.0.0.1:8008/media", "127.0.0.1:8008", "media"},
      {"mxc://[::1]:8008/media", "[::1]:8008", "media"},
      {"mxc://[2001:db8::ff00:42]/media", "[2001:db8::ff00:42]", "media"},
  };
  for (const auto& c : cases) {
    auto uri = parse_mxc_uri(c.text);
    // ASSERT ends the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(uri) << c.text << ": " << uri.error().chain_text();
    EXPECT_EQ(uri->server_name, c.server_name) << c.text;
    EXPECT_EQ(uri->media_id, c.media_id) << c.text;
    // The round trip holds only if the port and the IPv6 brackets stay inside server_name, as in
    // "[::1]:8008".
    EXPECT_EQ(uri->to_string(), c.text);
  }
}

TEST(MxcUri, RefusesMalformedUris) {
  const char* cases[] = {
      "",
      "mxc://",
      "mxc://example.org",
      "mxc://example.org/",
      "mxc:///media",
      "MXC://example.org/media",
      "https://example.org/media",
      "mxc:/example.org/media",
      // Media ids that could walk out of a download path or smuggle a query.
      "mxc://example.org/a/b",
      "mxc://127.0.0.1/../../../some_service/etc/passwd",
      "mxc://example.org/..%2F..%2Fetc",
      "mxc://example.org/a.b",
      "mxc://example.org/a?b=c",
      "mxc://example.org/a#b",
      "mxc://example.org/\xc3\xa4",
      "mxc://example.org/a b",
      // Server names outside the grammar.
      "mxc://exa_mple.org/media",
      "mxc://user@example.org/media",
      "mxc://example.org:/media",
      "mxc://example.org:65536/media",
      "mxc://example.org:123456/media",
      "mxc://example.org:80a/media",
      "mxc://256.1.1.1/media",
      "mxc://1.2.3/media",
      "mxc://[::1/media",
      "mxc://[zz::1]/media",
      "mxc://[]/media",
      "mxc://::1/media",
  };
  for (const char* text : cases) {
    auto uri = parse_mxc_uri(text);
    ASSERT_FALSE(uri) << text;
    // The front entry is the same for each row, so a more specific reason can only come after it
    // in the chain.
    EXPECT_EQ(uri.error().chain().front(), "invalid mxc URI") << text;
  }
}

TEST(MxcUri, ServerNameLengthIsBounded) {
  // The bound is inclusive: 255 characters pass and 256 do not. A single label of 255 letters is
  // accepted, so the DNS limit of 63 per label is not applied.
  EXPECT_TRUE(parse_mxc_uri("mxc://" + std::string(255, 'a') + "/m"));
  EXPECT_FALSE(parse_mxc_uri("mxc://" + std::string(256, 'a') + "/m"));
}

}  // namespace
}  // namespace zirk::matrix::media
