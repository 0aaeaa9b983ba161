/*
 * Wraps both ends of a Megolm session in libolm: the outbound end encrypts for a group, and the
 * inbound end decrypts what that sender produced. Each factory fills a fresh `Impl` and returns a
 * session object once libolm has accepted the input, so a failed call leaves no half-built session
 * behind. The sender's `session_key()` feeds `InboundGroupSession::create`, while a key from
 * `export_at` feeds `import`. Either end can be stored with `pickle` and restored with `unpickle`
 * under the same key.
 */
#include "matrix/crypto/olm/group_session.hpp"

#include <olm/inbound_group_session.h>
#include <olm/outbound_group_session.h>

#include <utility>

#include "base/try.hpp"
#include "handle.hpp"

namespace zirk::matrix::crypto {
namespace {

using detail::olm_failure;
using detail::SecretBytes;

}  // namespace

// `Handle` can be neither copied nor moved, so the libolm object keeps its address for life.
// Keeping it behind a pointer is what lets the outer session move.
struct OutboundGroupSession::Impl {
  detail::Handle<OlmOutboundGroupSession> session{olm_outbound_group_session_size(), olm_outbound_group_session,
                                                  olm_clear_outbound_group_session};
};

struct InboundGroupSession::Impl {
  detail::Handle<OlmInboundGroupSession> session{olm_inbound_group_session_size(), olm_inbound_group_session,
                                                 olm_clear_inbound_group_session};
};

OutboundGroupSession::OutboundGroupSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving passes on the `impl_` pointer alone. The moved-from session is left with null and may
// then only be assigned to or destroyed, because the methods dereference `impl_` without a check.
OutboundGroupSession::OutboundGroupSession(OutboundGroupSession&&) noexcept = default;
OutboundGroupSession& OutboundGroupSession::operator=(OutboundGroupSession&&) noexcept = default;
// Defaulted here, not in the class, because deleting `Impl` needs its full definition.
OutboundGroupSession::~OutboundGroupSession() = default;

Result<OutboundGroupSession> OutboundGroupSession::create() {
  auto impl = std::make_unique<Impl>();
  OlmOutboundGroupSession* session = impl->session.get();
  // libolm draws no randomness itself: it says how many bytes it needs and the caller supplies
  // them. The buffer is wiped when this function returns.
  auto random = detail::random_secret(olm_init_outbound_group_session_random_length(session));
  if (olm_init_outbound_group_session(session, random.data(), random.size()) == olm_error())
    return olm_failure("creating a Megolm session", olm_outbound_group_session_last_error(session));
  return OutboundGroupSession(std::move(impl));
}

Result<OutboundGroupSession> OutboundGroupSession::unpickle(std::string_view pickle, ByteView key) {
  auto impl = std::make_unique<Impl>();
  ZIRK_TRY(detail::unpickle_object(impl->session.get(), pickle, key, olm_unpickle_outbound_group_session,
                                   olm_outbound_group_session_last_error, "unpickling an outbound Megolm session"));
  return OutboundGroupSession(std::move(impl));
}

Result<std::string> OutboundGroupSession::session_id() const {
  OlmOutboundGroupSession* session = impl_->session.get();
  std::string id(olm_outbound_group_session_id_length(session), '\0');
  const std::size_t length =
      olm_outbound_group_session_id(session, reinterpret_cast<std::uint8_t*>(id.data()), id.size());
  if (length == olm_error())
    return olm_failure("reading the Megolm session id", olm_outbound_group_session_last_error(session));
  // The buffer was sized from the length query; the string is cut to what libolm reports as
  // written, so no filler zeros stay in the id.
  id.resize(length);
  return id;
}

// Gives the key at the current ratchet position, so a receiver can read messages from
// `message_index()` onwards and none before. After three calls to `encrypt` on a new session the
// index is 3, and a key taken then opens message 3 but not 0 to 2. To let someone read the next
// message, take the key before encrypting it.
Result<std::string> OutboundGroupSession::session_key() const {
  OlmOutboundGroupSession* session = impl_->session.get();
  SecretBytes key(olm_outbound_group_session_key_length(session));
  const std::size_t length = olm_outbound_group_session_key(session, key.data(), key.size());
  if (length == olm_error())
    return olm_failure("reading the Megolm session key", olm_outbound_group_session_last_error(session));
  return key.text(length);
}

// The index the next message will carry: 0 for a new session, one higher after each successful
// `encrypt`.
std::uint32_t OutboundGroupSession::message_index() const {
  return olm_outbound_group_session_message_index(impl_->session.get());
}

// Advances the ratchet, so stored pickles go stale with each message. Restoring a pickle taken
// before this call would encrypt a different message under an index already used.
Result<std::string> OutboundGroupSession::encrypt(std::string_view plaintext) {
  OlmOutboundGroupSession* session = impl_->session.get();
  std::string message(olm_group_encrypt_message_length(session, plaintext.size()), '\0');
  const std::size_t length =
      olm_group_encrypt(session, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
                        reinterpret_cast<std::uint8_t*>(message.data()), message.size());
  if (length == olm_error())
    return olm_failure("encrypting a Megolm message", olm_outbound_group_session_last_error(session));
  message.resize(length);
  return message;
}

Result<std::string> OutboundGroupSession::pickle(ByteView key) const {
  return detail::pickle_object(impl_->session.get(), key, olm_pickle_outbound_group_session_length,
                               olm_pickle_outbound_group_session, olm_outbound_group_session_last_error,
                               "pickling an outbound Megolm session");
}

InboundGroupSession::InboundGroupSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InboundGroupSession::InboundGroupSession(InboundGroupSession&&) noexcept = default;
InboundGroupSession& InboundGroupSession::operator=(InboundGroupSession&&) noexcept = default;
InboundGroupSession::~InboundGroupSession() = default;

// Takes the format that `session_key()` returns, which carries a signature. The exported format is
// a different one and belongs to `import`; libolm refuses either in place of the other.
Result<InboundGroupSession> InboundGroupSession::create(std::string_view session_key) {
  auto checked = detail::check_base64(session_key, "the session key");
  if (!checked) return std::move(checked).context("creating an inbound Megolm session").error();
  auto impl = std::make_unique<Impl>();
  OlmInboundGroupSession* session = impl->session.get();
  SecretBytes key(session_key);
  if (olm_init_inbound_group_session(session, key.data(), key.size()) == olm_error())
    return olm_failure("creating an inbound Megolm session", olm_inbound_group_session_last_error(session));
  return InboundGroupSession(std::move(impl));
}

Result<InboundGroupSession> InboundGroupSession::import(std::string_view exported_key) {
  auto checked = detail::check_base64(exported_key, "the exported key");
  if (!checked) return std::move(checked).context("importing a Megolm session").error();
  auto impl = std::make_unique<Impl>();
  OlmInboundGroupSession* session = impl->session.get();
  SecretBytes key(exported_key);
  if (olm_import_inbound_group_session(session, key.data(), key.size()) == olm_error())
    return olm_failure("importing a Megolm session", olm_inbound_group_session_last_error(session));
  return InboundGroupSession(std::move(impl));
}

// An empty key or a pickle that is not unpadded base64 is refused before libolm sees it. The key
// must be the one given to `pickle`.
Result<InboundGroupSession> InboundGroupSession::unpickle(std::string_view pickle, ByteView key) {
  auto impl = std::make_unique<Impl>();
  ZIRK_TRY(detail::unpickle_object(impl->session.get(), pickle, key, olm_unpickle_inbound_group_session,
                                   olm_inbound_group_session_last_error, "unpickling an inbound Megolm session"));
  return InboundGroupSession(std::move(impl));
}

Result<std::string> InboundGroupSession::session_id() const {
  OlmInboundGroupSession* session = impl_->session.get();
  std::string id(olm_inbound_group_session_id_length(session), '\0');
  const std::size_t length =
      olm_inbound_group_session_id(session, reinterpret_cast<std::uint8_t*>(id.data()), id.size());
  if (length == olm_error())
    return olm_failure("reading the Megolm session id", olm_inbound_group_session_last_error(session));
  id.resize(length);
  return id;
}

// The earliest message this session can decrypt. Decrypting later messages does not move it
// forward.
std::uint32_t InboundGroupSession::first_known_index() const {
  return olm_inbound_group_session_first_known_index(impl_->session.get());
}

// Returns the message's index along with its text because libolm will decrypt the same message
// again without complaint, and nothing here remembers which indexes were seen. Spotting a replay
// is up to the caller, who can compare indexes.
Result<GroupPlaintext> InboundGroupSession::decrypt(std::string_view ciphertext) {
  auto checked = detail::check_base64(ciphertext, "the ciphertext");
  if (!checked) return std::move(checked).context("decrypting a Megolm message").error();
  OlmInboundGroupSession* session = impl_->session.get();
  // Both calls decode the message in place, so each gets its own copy.
  SecretBytes probe(ciphertext);
  const std::size_t max_length = olm_group_decrypt_max_plaintext_length(session, probe.data(), probe.size());
  // Must come before the buffers are made: `olm_error()` is the largest `size_t`, and using it as
  // a length would ask for an impossible allocation.
  if (max_length == olm_error())
    return olm_failure("decrypting a Megolm message", olm_inbound_group_session_last_error(session));
  SecretBytes message(ciphertext);
  SecretBytes plaintext(max_length);
  std::uint32_t index = 0;
  const std::size_t length =
      olm_group_decrypt(session, message.data(), message.size(), plaintext.data(), plaintext.size(), &index);
  if (length == olm_error())
    return olm_failure("decrypting a Megolm message", olm_inbound_group_session_last_error(session));
  // `max_length` is an upper bound, so just the first `length` bytes are plaintext.
  return GroupPlaintext{plaintext.text(length), index};
}

// Exports the ratchet moved forward to `message_index`, leaving this session as it was. With a
// first known index of 5, exporting at 8 gives a key that reads from 8 onwards, while exporting at
// 3 fails, since the ratchet cannot run backwards.
Result<std::string> InboundGroupSession::export_at(std::uint32_t message_index) const {
  OlmInboundGroupSession* session = impl_->session.get();
  SecretBytes key(olm_export_inbound_group_session_length(session));
  const std::size_t length = olm_export_inbound_group_session(session, key.data(), key.size(), message_index);
  if (length == olm_error())
    return olm_failure("exporting a Megolm session", olm_inbound_group_session_last_error(session));
  return key.text(length);
}

Result<std::string> InboundGroupSession::pickle(ByteView key) const {
  return detail::pickle_object(impl_->session.get(), key, olm_pickle_inbound_group_session_length,
                               olm_pickle_inbound_group_session, olm_inbound_group_session_last_error,
                               "pickling an inbound Megolm session");
}

}  // namespace zirk::matrix::crypto
