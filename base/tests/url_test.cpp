/*
 * Checks three functions against tables of URLs: `parse_http`, which normalises a URL or refuses
 * it, `has_loopback_host`, and `endpoint_of`, which splits a URL into what a connection and its
 * request need. The last two are given URLs straight from Boost.URL, so letter case and missing
 * paths reach them as written.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/url/parse.hpp>

#include "base/url.hpp"

namespace zirk::url {
namespace {

TEST(UrlTest, SerialisesInStandardForm) {
  // A default port is dropped only for its own scheme: 443 goes from https but stays on http. An
  // empty port goes too, and 08448 loses its leading zero. Scheme and host are lower-cased while
  // the path keeps its case, and an empty path becomes "/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://matrix.example.org", "https://matrix.example.org/"},
      {"http://127.0.0.1:8008", "http://127.0.0.1:8008/"},
      {"HTTPS://Matrix.Example.ORG/_matrix/Client", "https://matrix.example.org/_matrix/Client"},
      {"https://example.org:443/", "https://example.org/"},
      {"http://example.org:80", "http://example.org/"},
      {"http://example.org:443", "http://example.org:443/"},
      {"https://example.org:80/x", "https://example.org:80/x"},
      {"https://example.org:/", "https://example.org/"},
      {"https://example.org:08448", "https://example.org:8448/"},
      {"https://[2001:DB8::1]:8448", "https://[2001:db8::1]:8448/"},
      {"https://example.org?next=%2Fa#Top", "https://example.org/?next=%2Fa#Top"},
      {"https://user@Example.org", "https://user@example.org/"},
  };
  for (const auto& [text, serialised] : cases) {
    auto url = parse_http(text);
    ASSERT_TRUE(url) << text << ": " << url.error().chain_text();
    EXPECT_EQ(std::string(url->buffer()), serialised);
  }
}

TEST(UrlTest, RefusesOtherSchemesMissingHostsAndGarbage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ftp://example.org", "unsupported URL scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported URL scheme \"file\""},
      {"mailto:someone@example.org", "unsupported URL scheme \"mailto\""},
      {"https:///path", "URL has no host"},
      {"https:example.org", "URL has no host"},
      {"https://example.org:99999", "port 99999 out of range"},
  };
  for (const auto& [text, message] : cases) {
    auto url = parse_http(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().chain_text(), message) << text;
  }
  // These lack a scheme or hold characters that a URI may not contain unescaped. Only the start of
  // the message is fixed.
  for (std::string_view garbage : {"", "example.org", "https://exa mple.org", "https://ex\xc3\xa4mple.org", "://x"}) {
    auto url = parse_http(garbage);
    ASSERT_FALSE(url) << garbage;
    EXPECT_TRUE(url.error().chain_text().starts_with("not a URL: ")) << url.error().chain_text();
  }
}

TEST(UrlTest, LoopbackHostOnlyByItsText) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost/", true},
      {"ws://localhost:7880", true},
      {"http://127.0.0.1:8008/x", true},
      {"http://127.1.2.3/", true},
      {"http://[::1]:8080/", true},
      {"http://call.localhost/", false},
      {"http://localhost.example.org/", false},
      {"http://localhost@example.org/", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://LOCALHOST/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"file:///tmp/x", false},
  };
  for (const auto& [text, loopback] : cases) {
    // `parse_http` would refuse the file URL and turn LOCALHOST into lower case, so neither row
    // could be tested through it.
    auto url = boost::urls::parse_absolute_uri(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(has_loopback_host(*url), loopback) << text;
  }
}

TEST(UrlTest, EndpointNamesWhereAConnectionGoes) {
  struct Case {
    std::string_view url;
    std::string_view host, port, host_header, path, target;
    bool ip_literal;
  };
  // The host to connect to is lower-cased and loses the brackets of an IPv6 address, while the
  // Host header keeps both the spelling and the brackets. The first row names no port, so it takes
  // the "443" passed in and the header shows none.
  const Case cases[] = {
      {"https://Matrix.Example.org/_matrix/client?a=1", "matrix.example.org", "443", "Matrix.Example.org",
       "/_matrix/client", "/_matrix/client?a=1", false},
      {"http://127.0.0.1:8008", "127.0.0.1", "8008", "127.0.0.1:8008", "/", "/", true},
      {"http://[::1]:7880/rtc", "::1", "7880", "[::1]:7880", "/rtc", "/rtc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = endpoint_of(*boost::urls::parse_absolute_uri(c.url), "443");
    ASSERT_TRUE(endpoint) << endpoint.error().chain_text();
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->host_header, c.host_header);
    EXPECT_EQ(endpoint->path, c.path);
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->ip_literal, c.ip_literal);
  }
  // Boost.URL reads this as the address 127.0.0.1 and a path; the request must not go to 127.0.0.1.
  EXPECT_FALSE(endpoint_of(*boost::urls::parse_absolute_uri("http://127.0.0.1.example.org/"), "80"));
  // With a single slash there is no authority, hence no host to connect to.
  EXPECT_FALSE(endpoint_of(*boost::urls::parse_absolute_uri("http:/no-host"), "80"));
}

}  // namespace
}  // namespace zirk::url
