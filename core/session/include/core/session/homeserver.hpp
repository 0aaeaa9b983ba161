#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zirk::core::session {

// The homeserver this build serves (the CMake setting ZIRK_DEFAULT_HOMESERVER). The interface signs in to it and
// accepts only a saved session for it.
inline constexpr std::string_view default_homeserver = ZIRK_DEFAULT_HOMESERVER_URL;

// The canonical form of a homeserver text: white space and trailing "/" dropped, "https://" put in front when the
// text holds no "://", then the URL's standard serialisation (scheme and host lower-cased, a default port dropped,
// an empty path written "/"). Errors: "homeserver URL is empty", "invalid homeserver URL" (with the parser's
// message), "homeserver URL must be http or https".
Result<std::string> normalize_homeserver_url(std::string_view text);

// Whether two homeserver texts name the same server once both are normalised; a text that does not normalise names
// no server.
bool same_homeserver(std::string_view a, std::string_view b);

// Prepares the process's TLS library once, before the first client is built; later calls return at once, and
// concurrent first calls all return only once it is done. The TLS client itself (OpenSSL 3: TLS 1.2 and 1.3, the
// ECDHE suites with AES-GCM and ChaCha20-Poly1305, the groups X25519, P-256 and P-384, certificate and host-name
// checks always on) is configured per connection pool by the HTTP layer.
void ensure_crypto_provider();

}  // namespace zirk::core::session
