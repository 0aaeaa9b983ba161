/*
 * Answers whether another device could approve this one, and replaces the account's cross-signing
 * identity when none can. The reset runs in two steps: the library first prepares it and says
 * whether the homeserver wants authentication, then the same pending object is handed back with
 * the password answer. Both operations fail early when the client has no encryption.
 */
#include <utility>

#include <boost/json/object.hpp>

#include "base/try.hpp"
#include "core/recovery/recovery.hpp"
#include "encryption_of.hpp"

namespace zirk::core::recovery {
namespace {

// The user ID without its sigil, up to the server name.
std::string localpart(std::string_view user_id) {
  // "@alice:localhost" becomes "alice"; without a ":" the find gives npos and the whole rest is
  // kept.
  if (user_id.starts_with('@')) user_id.remove_prefix(1);
  return std::string(user_id.substr(0, user_id.find(':')));
}

boost::json::object password_auth(std::string_view user_id, std::string password,
                                  const std::optional<std::string>& session) {
  boost::json::object auth{{"type", "m.login.password"},
                           {"identifier", {{"type", "m.id.user"}, {"user", localpart(user_id)}}},
                           {"password", std::move(password)}};
  // The session ID ties this answer to the challenge the homeserver sent; without one the field is
  // left out.
  if (session) auth["session"] = *session;
  return auth;
}

}  // namespace

boost::asio::awaitable<Result<bool>> any_device_can_approve(matrix::client::Client client) {
  ZIRK_CO_TRY(auto encryption, encryption_of(client));
  co_return co_await encryption->other_device_can_approve();
}

boost::asio::awaitable<Status> reset_crypto_identity(matrix::client::Client client, std::string password) {
  ZIRK_CO_TRY(auto encryption, encryption_of(client));
  // The library names its failures "resetting the crypto identity".
  ZIRK_CO_TRY(auto pending, co_await encryption->reset_identity());
  // Nothing pending means no second step is needed, so the password goes unused.
  if (!pending) co_return Status{};
  std::optional<boost::json::object> auth;
  if (pending->user_interactive) {
    const auto session = client.session();
    if (!session) co_return Error("not logged in");
    // When no authentication is asked for, `auth` stays empty and the password is not sent.
    auth = password_auth(session->user_id, std::move(password), pending->session);
  }
  co_return (co_await encryption->complete_identity_reset(std::move(*pending), std::move(auth)))
      .context("resetting cross-signing");
}

}  // namespace zirk::core::recovery
