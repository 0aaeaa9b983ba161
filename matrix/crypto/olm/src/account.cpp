/*
 * Keeps a device's Olm identity in a libolm account object held by `Impl` and turns libolm's
 * buffer calls into `Result` and `Status` values. Calls that fill a buffer or consume randomness
 * first ask libolm for the size, then compare the returned value with `olm_error()` and read the
 * reason from that same account. Key listings come back as JSON text, which is parsed into owned
 * strings. One-time and fallback keys follow an order: generate, list, upload, then mark as
 * published, after which they are no longer listed.
 */
#include "matrix/crypto/olm/account.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "base/json.hpp"
#include "base/try.hpp"
#include "olm_objects.hpp"

namespace zirk::matrix::crypto {
namespace {

using detail::olm_failure;
using detail::SecretBytes;

// libolm lists keys as {"curve25519": {"<key id>": "<key>"}}.
Result<std::vector<OneTimeKey>> parse_key_list(const SecretBytes& text, std::size_t length) {
  // Only the first `length` bytes are parsed, the count libolm reported writing.
  auto document = ZIRK_TRY(json::parse(text.text(length)));
  auto top = ZIRK_TRY(json::as_object(document, ""));
  auto keys = ZIRK_TRY(json::get_object(top, "curve25519"));
  std::vector<OneTimeKey> list;
  for (const auto& [id, value] : keys.object()) {
    // One value that is not a string fails the whole list. An empty "curve25519" object is no
    // error and gives an empty list.
    auto key = ZIRK_TRY(json::as_string(value, keys.path_of(id)));
    list.push_back({std::string(id), std::string(key)});
  }
  return list;
}

}  // namespace

// The special members are defined here because `Impl` is incomplete in the header, where
// `unique_ptr` could not destroy it. A moved-from account holds a null `impl_`, so it may only be
// assigned to or destroyed.
Account::Account(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Account::Account(Account&&) noexcept = default;
Account& Account::operator=(Account&&) noexcept = default;
Account::~Account() = default;

Result<Account> Account::create() {
  auto impl = std::make_unique<Impl>();
  OlmAccount* account = impl->account.get();
  auto random = detail::random_secret(olm_create_account_random_length(account));
  if (olm_create_account(account, random.data(), random.size()) == olm_error())
    return olm_failure("creating an Olm account", olm_account_last_error(account));
  return Account(std::move(impl));
}

Result<Account> Account::unpickle(std::string_view pickle, ByteView key) {
  auto impl = std::make_unique<Impl>();
  // On failure the new `impl` is dropped with the error, so no half-restored account reaches the
  // caller.
  ZIRK_TRY(detail::unpickle_object(impl->account.get(), pickle, key, olm_unpickle_account, olm_account_last_error,
                                   "unpickling an Olm account"));
  return Account(std::move(impl));
}

Result<IdentityKeys> Account::identity_keys() const {
  OlmAccount* account = impl_->account.get();
  SecretBytes out(olm_account_identity_keys_length(account));
  const std::size_t length = olm_account_identity_keys(account, out.data(), out.size());
  if (length == olm_error()) return olm_failure("reading identity keys", olm_account_last_error(account));
  auto document = ZIRK_TRY_CONTEXT("reading identity keys", json::parse(out.text(length)));
  auto top = ZIRK_TRY_CONTEXT("reading identity keys", json::as_object(document, ""));
  auto curve = json::get_string(top, "curve25519");
  auto ed = json::get_string(top, "ed25519");
  if (!curve) return std::move(curve).error().context("reading identity keys");
  if (!ed) return std::move(ed).error().context("reading identity keys");
  return IdentityKeys{std::string(*curve), std::string(*ed)};
}

Result<std::string> Account::sign(std::string_view message) const {
  // `const` protects the pointer, not the libolm object behind it, which still records its last
  // error during const calls.
  OlmAccount* account = impl_->account.get();
  std::string signature(olm_account_signature_length(account), '\0');
  const std::size_t length =
      olm_account_sign(account, message.data(), message.size(), signature.data(), signature.size());
  if (length == olm_error()) return olm_failure("signing with the device key", olm_account_last_error(account));
  // The buffer is cut to the length libolm returned. A 64-byte Ed25519 signature takes 86
  // characters of unpadded base64.
  signature.resize(length);
  return signature;
}

std::size_t Account::max_one_time_keys() const {
  return olm_account_max_number_of_one_time_keys(impl_->account.get());
}

Status Account::generate_one_time_keys(std::size_t count) {
  OlmAccount* account = impl_->account.get();
  // The randomness needed depends on `count`, so both calls must get the same value. Going past
  // `max_one_time_keys()` does not fail: libolm discards the oldest keys to make room.
  auto random = detail::random_secret(olm_account_generate_one_time_keys_random_length(account, count));
  if (olm_account_generate_one_time_keys(account, count, random.data(), random.size()) == olm_error())
    return olm_failure("generating one-time keys", olm_account_last_error(account));
  return {};
}

Result<std::vector<OneTimeKey>> Account::one_time_keys() const {
  OlmAccount* account = impl_->account.get();
  SecretBytes out(olm_account_one_time_keys_length(account));
  const std::size_t length = olm_account_one_time_keys(account, out.data(), out.size());
  if (length == olm_error()) return olm_failure("reading one-time keys", olm_account_last_error(account));
  return parse_key_list(out, length).context("reading one-time keys");
}

void Account::mark_keys_as_published() {
  // This marks whatever is unpublished now, not what was last listed. Keys generated between
  // listing and this call would be marked without having been uploaded.
  olm_account_mark_keys_as_published(impl_->account.get());
}

Status Account::generate_fallback_key() {
  OlmAccount* account = impl_->account.get();
  // libolm keeps one previous fallback key, so messages using it still work after one replacement
  // but not after two.
  auto random = detail::random_secret(olm_account_generate_fallback_key_random_length(account));
  if (olm_account_generate_fallback_key(account, random.data(), random.size()) == olm_error())
    return olm_failure("generating a fallback key", olm_account_last_error(account));
  return {};
}

Result<std::optional<OneTimeKey>> Account::unpublished_fallback_key() const {
  OlmAccount* account = impl_->account.get();
  SecretBytes out(olm_account_unpublished_fallback_key_length(account));
  const std::size_t length = olm_account_unpublished_fallback_key(account, out.data(), out.size());
  if (length == olm_error()) return olm_failure("reading the fallback key", olm_account_last_error(account));
  auto keys = ZIRK_TRY_CONTEXT("reading the fallback key", parse_key_list(out, length));
  // An empty list means that no fallback key is waiting to be published, which is a normal result
  // rather than an error.
  if (keys.empty()) return std::optional<OneTimeKey>();
  return std::optional<OneTimeKey>(std::move(keys.front()));
}

Status Account::remove_one_time_keys(const Session& session) {
  OlmAccount* account = impl_->account.get();
  // The session identifies which key to drop, so it must be the inbound session made from this
  // account.
  if (olm_remove_one_time_keys(account, session.impl_->session.get()) == olm_error())
    return olm_failure("removing a used one-time key", olm_account_last_error(account));
  return {};
}

Result<std::string> Account::pickle(ByteView key) const {
  return detail::pickle_object(impl_->account.get(), key, olm_pickle_account_length, olm_pickle_account,
                               olm_account_last_error, "pickling an Olm account");
}

}  // namespace zirk::matrix::crypto
