/*
 * Runs Olm sessions between two devices, from setup through encrypted messages to storage. One
 * side starts with `create_outbound` from the other's identity and one-time keys; its first
 * messages are pre-key messages, from which the other side builds its end with `create_inbound`.
 * Before doing that, a receiver can ask `matches_inbound` whether a session it already has fits
 * the message. Encrypting and decrypting both move the session's ratchet, so a stored pickle is
 * out of date after either.
 */
#include "matrix/crypto/olm/session.hpp"

#include <utility>

#include "base/try.hpp"
#include "olm_objects.hpp"

namespace zirk::matrix::crypto {
namespace {

using detail::olm_failure;
using detail::SecretBytes;

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::create_outbound(const Account& account, std::string_view their_identity_key,
                                         std::string_view their_one_time_key) {
  constexpr std::string_view doing = "creating an outbound Olm session";
  auto checked = detail::check_base64(their_identity_key, detail::curve25519_key_bytes, "the identity key");
  // The second check runs only if the first passed, so the error names the first bad key.
  if (checked) checked = detail::check_base64(their_one_time_key, detail::curve25519_key_bytes, "the one-time key");
  if (!checked) return std::move(checked).context(std::string(doing)).error();
  auto impl = std::make_unique<Impl>();
  OlmSession* session = impl->session.get();
  auto random = detail::random_secret(olm_create_outbound_session_random_length(session));
  // Our identity key comes from the account, which is read and not changed. The random bytes
  // become the new session's own key material.
  if (olm_create_outbound_session(session, account.impl_->account.get(), their_identity_key.data(),
                                  their_identity_key.size(), their_one_time_key.data(), their_one_time_key.size(),
                                  random.data(), random.size()) == olm_error())
    return olm_failure(doing, olm_session_last_error(session));
  return Session(std::move(impl));
}

// Sets up the session but does not decrypt: the same pre-key message must still go through
// `decrypt` to get its text. The one-time key it used also stays in the account until it is
// removed in a separate step.
Result<Session> Session::create_inbound(Account& account, std::string_view their_identity_key,
                                        std::string_view pre_key_message) {
  constexpr std::string_view doing = "creating an inbound Olm session";
  auto checked = detail::check_base64(their_identity_key, detail::curve25519_key_bytes, "the identity key");
  if (checked) checked = detail::check_base64(pre_key_message, "the pre-key message");
  if (!checked) return std::move(checked).context(std::string(doing)).error();
  auto impl = std::make_unique<Impl>();
  OlmSession* session = impl->session.get();
  // libolm decodes the message in place, and the caller still needs the original to decrypt it.
  SecretBytes message(pre_key_message);
  // The `_from` variant also compares the given identity key with the one inside the message and
  // fails if they differ.
  if (olm_create_inbound_session_from(session, account.impl_->account.get(), their_identity_key.data(),
                                      their_identity_key.size(), message.data(), message.size()) == olm_error())
    return olm_failure(doing, olm_session_last_error(session));
  return Session(std::move(impl));
}

Result<Session> Session::unpickle(std::string_view pickle, ByteView key) {
  auto impl = std::make_unique<Impl>();
  ZIRK_TRY(detail::unpickle_object(impl->session.get(), pickle, key, olm_unpickle_session, olm_session_last_error,
                                   "unpickling an Olm session"));
  return Session(std::move(impl));
}

// Both ends of a session compute the same id, so it can be used to tell sessions apart on either
// side.
Result<std::string> Session::session_id() const {
  OlmSession* session = impl_->session.get();
  std::string id(olm_session_id_length(session), '\0');
  const std::size_t length = olm_session_id(session, id.data(), id.size());
  if (length == olm_error()) return olm_failure("reading the Olm session id", olm_session_last_error(session));
  id.resize(length);
  return id;
}

Result<bool> Session::matches_inbound(std::string_view their_identity_key, std::string_view pre_key_message) const {
  constexpr std::string_view doing = "matching a pre-key message to an Olm session";
  auto checked = detail::check_base64(their_identity_key, detail::curve25519_key_bytes, "the identity key");
  if (checked) checked = detail::check_base64(pre_key_message, "the pre-key message");
  if (!checked) return std::move(checked).context(std::string(doing)).error();
  OlmSession* session = impl_->session.get();
  SecretBytes message(pre_key_message);
  const std::size_t matches = olm_matches_inbound_session_from(
      session, their_identity_key.data(), their_identity_key.size(), message.data(), message.size());
  if (matches == olm_error()) return olm_failure(doing, olm_session_last_error(session));
  // libolm answers 1 for a match and 0 for none. A message that cannot be read is an error,
  // handled above, and not a plain "no".
  return matches == 1;
}

Result<OlmMessage> Session::encrypt(std::string_view plaintext) {
  OlmSession* session = impl_->session.get();
  // The type, random length and message length all describe the next message, so they are asked
  // for before `olm_encrypt` moves the session on. The type stays pre-key until this session has
  // received a message from the other side.
  const std::size_t type = olm_encrypt_message_type(session);
  if (type == olm_error()) return olm_failure("encrypting an Olm message", olm_session_last_error(session));
  // Can be zero bytes: libolm needs randomness only when this message starts a new ratchet key.
  auto random = detail::random_secret(olm_encrypt_random_length(session));
  std::string body(olm_encrypt_message_length(session, plaintext.size()), '\0');
  const std::size_t length =
      olm_encrypt(session, plaintext.data(), plaintext.size(), random.data(), random.size(), body.data(), body.size());
  if (length == olm_error()) return olm_failure("encrypting an Olm message", olm_session_last_error(session));
  body.resize(length);
  return OlmMessage{type == OLM_MESSAGE_TYPE_PRE_KEY ? OlmMessageType::pre_key : OlmMessageType::normal,
                    std::move(body)};
}

// Message keys are used once, so decrypting the same message a second time fails. `message.type`
// must be the type `encrypt` returned, since the two kinds are laid out differently.
Result<std::string> Session::decrypt(const OlmMessage& message) {
  auto checked = detail::check_base64(message.body, "the message");
  if (!checked) return std::move(checked).context("decrypting an Olm message").error();
  OlmSession* session = impl_->session.get();
  const std::size_t type =
      message.type == OlmMessageType::pre_key ? OLM_MESSAGE_TYPE_PRE_KEY : OLM_MESSAGE_TYPE_MESSAGE;
  // Both calls decode the message in place, so each gets its own copy.
  SecretBytes probe(message.body);
  const std::size_t max_length = olm_decrypt_max_plaintext_length(session, type, probe.data(), probe.size());
  // Checked before allocating, because the error value is the largest `size_t` and no usable
  // length.
  if (max_length == olm_error()) return olm_failure("decrypting an Olm message", olm_session_last_error(session));
  SecretBytes body(message.body);
  SecretBytes plaintext(max_length);
  const std::size_t length = olm_decrypt(session, type, body.data(), body.size(), plaintext.data(), plaintext.size());
  if (length == olm_error()) return olm_failure("decrypting an Olm message", olm_session_last_error(session));
  return plaintext.text(length);
}

Result<std::string> Session::pickle(ByteView key) const {
  return detail::pickle_object(impl_->session.get(), key, olm_pickle_session_length, olm_pickle_session,
                               olm_session_last_error, "pickling an Olm session");
}

}  // namespace zirk::matrix::crypto
