#include "core/session/homeserver.hpp"

#include <openssl/ssl.h>

#include <mutex>

#include <boost/url/parse.hpp>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"

namespace zirk::core::session {

Result<std::string> normalize_homeserver_url(std::string_view text) {
  auto trimmed = ZIRK_TRY_CONTEXT("invalid homeserver URL", unicode::trim(text));
  text = trimmed;
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  if (text.empty()) return Error("homeserver URL is empty");
  const std::string full =
      text.find("://") == std::string_view::npos ? "https://" + std::string(text) : std::string(text);
  auto parsed = boost::urls::parse_absolute_uri(full);
  if (!parsed) return Error(parsed.error().message()).context("invalid homeserver URL");
  if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) {
    return Error("homeserver URL must be http or https");
  }
  auto url = ZIRK_TRY_CONTEXT("invalid homeserver URL", url::parse_http(full));
  return std::string(url.buffer());
}

bool same_homeserver(std::string_view a, std::string_view b) {
  auto first = normalize_homeserver_url(a);
  auto second = normalize_homeserver_url(b);
  return first && second && *first == *second;
}

void ensure_crypto_provider() {
  static std::once_flag once;
  // OpenSSL 3 picks its default provider itself; what has to happen once, before two threads race to build their
  // first TLS context, is the library's own initialisation, with no configuration file that could widen the suites.
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

}  // namespace zirk::core::session
