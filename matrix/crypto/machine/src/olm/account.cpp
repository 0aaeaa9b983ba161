// The Olm account: created once, kept pickled in the store, its device keys signed and uploaded, its one-time and
// fallback keys kept topped up from the counts sync reports.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

// The account's single record. load and persist_account must agree on it: under a different key
// load would find nothing and create a new account.
constexpr std::string_view account_key = "account";

Result<boost::json::object> signed_key(const OlmMachine::State& state, const OneTimeKey& key, bool fallback) {
  boost::json::object object{{"key", key.public_key}};
  // Added before signing so that the signature covers the flag too.
  if (fallback) object["fallback"] = true;
  ZIRK_TRY_CONTEXT("signing a one-time key",
                   sign_json(state.account, state.options.user_id, state.options.device_id, object));
  return object;
}

}  // namespace

// Restores the account from the store or creates one, then loads the devices and the backup on top
// of it. A stored account that cannot be read is an error and is never replaced by a new one,
// which would change the device's identity keys.
Result<std::unique_ptr<OlmMachine::State>> OlmMachine::State::load(MachineOptions options) {
  if (!options.now_ms) {
    options.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  auto stored = ZIRK_TRY_CONTEXT("loading the Olm account",
                                 crypto_store::get_json(*options.store, crypto_store::account_ns, "", account_key));
  std::optional<Account> account;
  bool published = false;
  if (stored) {
    // Run as a lambda so that its failures, including the early returns of ZIRK_TRY, all get the
    // same context below.
    auto read = [&]() -> Status {
      auto object = ZIRK_TRY(json::as_object(*stored, ""));
      auto user = json::get_string(object, "user_id");
      auto device = json::get_string(object, "device_id");
      auto pickle = json::get_string(object, "pickle");
      auto flag = json::get_bool(object, "device_keys_published");
      if (!user) return std::move(user).error();
      if (!device) return std::move(device).error();
      if (!pickle) return std::move(pickle).error();
      if (!flag) return std::move(flag).error();
      // One store serves one device: opening it under another user or device id is refused before
      // the pickle is touched.
      if (*user != options.user_id || *device != options.device_id)
        return Error("the store belongs to " + std::string(*user) + " " + std::string(*device));
      auto unpickled = ZIRK_TRY(Account::unpickle(*pickle, options.pickle_key));
      account.emplace(std::move(unpickled));
      published = *flag;
      return {};
    }();
    if (!read) return std::move(read).error().context("loading the Olm account");
  } else {
    auto created = ZIRK_TRY_CONTEXT("creating the Olm account", Account::create());
    account.emplace(std::move(created));
  }
  // Read while account still holds its value, since the next statement moves it into the state.
  auto keys = ZIRK_TRY_CONTEXT("loading the Olm account", account->identity_keys());
  auto state = std::unique_ptr<State>(new State{.options = std::move(options),
                                                .account = std::move(*account),
                                                .keys = std::move(keys),
                                                .device_keys_published = published});
  // A new account is saved before anything can use it, so the identity keys are the same at the
  // next start.
  if (!stored) {
    ZIRK_TRY_CONTEXT("creating the Olm account",
                     state->write([&](store::Writer& writer) { return state->persist_account(writer); }));
  }
  ZIRK_TRY(state->load_devices());
  ZIRK_TRY(state->load_backup());
  return state;
}

// The object must be complete before sign_json, as the signature covers its content; a field added
// later would invalidate it.
Result<boost::json::object> OlmMachine::State::signed_device_keys() const {
  const auto& user = options.user_id;
  const auto& device = options.device_id;
  boost::json::object object;
  object["user_id"] = user;
  object["device_id"] = device;
  object["algorithms"] = boost::json::array{olm_algorithm, megolm_algorithm};
  object["keys"] = boost::json::object{{"curve25519:" + device, keys.curve25519}, {"ed25519:" + device, keys.ed25519}};
  ZIRK_TRY_CONTEXT("signing our device keys", sign_json(account, user, device, object));
  return object;
}

// The published flag is written in the same record as the pickle, so after a restart the two
// describe the same moment. The user and device ids are what load compares with its options.
Status OlmMachine::State::persist_account(store::Writer& writer) const {
  auto pickle = ZIRK_TRY_CONTEXT("saving the Olm account", account.pickle(options.pickle_key));
  boost::json::object object{{"user_id", options.user_id},
                             {"device_id", options.device_id},
                             {"pickle", pickle},
                             {"device_keys_published", device_keys_published}};
  return crypto_store::put_json(writer, crypto_store::account_ns, "", account_key, object)
      .context("saving the Olm account");
}

void OlmMachine::State::on_key_counts(const std::map<std::string, std::int64_t>& counts,
                                      const std::optional<std::vector<std::string>>& unused_fallback_key_types) {
  auto found = counts.find(std::string(signed_curve25519));
  // A server omits a key type whose count is zero.
  one_time_key_count = found == counts.end() ? 0 : found->second;
  // Without a list the flag stays as it was. With one, a new fallback key is needed when our
  // algorithm is missing from it, so an empty list counts as needed.
  if (unused_fallback_key_types) {
    fallback_key_needed = std::find(unused_fallback_key_types->begin(), unused_fallback_key_types->end(),
                                    signed_curve25519) == unused_fallback_key_types->end();
  }
}

// Returns an empty optional when there is nothing to upload. New keys are generated and saved
// first, and the body is then built from whatever the account holds unpublished.
Result<std::optional<OutgoingRequest>> OlmMachine::State::keys_upload_request() {
  constexpr std::string_view doing = "preparing a keys upload";
  // Until the first upload the server holds none of our keys, whatever count we were told.
  const std::int64_t count = device_keys_published ? one_time_key_count.value_or(-1) : 0;
  // Half of what the account can hold. If it allows 100, the target is 50; with 20 on the server
  // and 10 still unpublished, 20 are generated and the upload carries 30.
  const auto target = static_cast<std::int64_t>(account.max_one_time_keys() / 2);
  bool changed = false;
  // An unknown count arrives here as -1 and generates nothing, since topping up blindly could
  // overshoot the target.
  if (count >= 0 && count < target) {
    auto pending = ZIRK_TRY_CONTEXT(std::string(doing), account.one_time_keys());
    // Keys generated for an upload whose answer never came are still unpublished and go again.
    const auto missing = target - count - static_cast<std::int64_t>(pending.size());
    // The difference is signed and goes negative when enough keys are pending: 50 - 20 - 40 is
    // -10, and nothing is generated.
    if (missing > 0) {
      ZIRK_TRY_CONTEXT(std::string(doing), account.generate_one_time_keys(static_cast<std::size_t>(missing)));
      changed = true;
    }
  }
  // There are two layers here: the result may be an error, and a good result may hold no key.
  // Hence the test of fallback for failure and of *fallback for presence.
  auto fallback = account.unpublished_fallback_key();
  if (!fallback) return std::move(fallback).error().context(std::string(doing));
  if (fallback_key_needed && !*fallback) {
    ZIRK_TRY_CONTEXT(std::string(doing), account.generate_fallback_key());
    // Asked again because the value read earlier still says that there is no key.
    fallback = account.unpublished_fallback_key();
    if (!fallback) return std::move(fallback).error().context(std::string(doing));
    changed = true;
  }
  // The need is met by now, or by the unpublished key itself, which stays in the account until an
  // upload is confirmed and is included again if this one goes unanswered.
  fallback_key_needed = false;
  // Saved before the request exists: were the public keys uploaded and the program stopped before
  // a save, the private halves would be lost and messages using them could not be decrypted.
  if (changed) {
    ZIRK_TRY_CONTEXT(std::string(doing), write([&](store::Writer& writer) { return persist_account(writer); }));
  }

  // Read again, since the earlier list predates the newly generated keys.
  auto one_time = ZIRK_TRY_CONTEXT(std::string(doing), account.one_time_keys());
  if (device_keys_published && one_time.empty() && !*fallback) return std::optional<OutgoingRequest>();

  boost::json::object body;
  // Device keys go along until an upload has been confirmed, and then no more.
  if (!device_keys_published) {
    auto device_keys = ZIRK_TRY_CONTEXT(std::string(doing), signed_device_keys());
    body["device_keys"] = std::move(device_keys);
  }
  if (!one_time.empty()) {
    boost::json::object keys;
    for (const auto& key : one_time) {
      auto object = ZIRK_TRY_CONTEXT(std::string(doing), signed_key(*this, key, false));
      keys[std::string(signed_curve25519) + ":" + key.key_id] = std::move(object);
    }
    body["one_time_keys"] = std::move(keys);
  }
  if (*fallback) {
    auto object = ZIRK_TRY_CONTEXT(std::string(doing), signed_key(*this, **fallback, true));
    body["fallback_keys"] =
        boost::json::object{{std::string(signed_curve25519) + ":" + (*fallback)->key_id, std::move(object)}};
  }
  return std::optional<OutgoingRequest>(make_request(RequestKind::keys_upload, std::move(body)));
}

// Marks the keys as published first, then tries to read the counts, and saves the account last so
// that the record includes both changes.
Status OlmMachine::State::on_keys_upload_response(const boost::json::value& response) {
  // The server took the keys whatever the rest of its answer says: sending them again would be refused.
  account.mark_keys_as_published();
  device_keys_published = true;
  // Parsed in a lambda so that a bad answer only loses the counts. One entry that is not an
  // integer makes the whole section unusable.
  auto counts = [&]() -> Result<std::map<std::string, std::int64_t>> {
    auto object = ZIRK_TRY(json::as_object(response, ""));
    auto section = ZIRK_TRY(json::get_object(object, "one_time_key_counts"));
    std::map<std::string, std::int64_t> parsed;
    for (const auto& [name, value] : section.object()) {
      auto number = ZIRK_TRY(json::as_int64(value, section.path_of(name)));
      parsed[std::string(name)] = number;
    }
    return parsed;
  }();
  if (counts) {
    // The response is read for counts only, so nullopt leaves the fallback key flag untouched.
    on_key_counts(*counts, std::nullopt);
  } else {
    // Unknown until the next sync reports it.
    one_time_key_count.reset();
    log::warn(log_target, "the keys upload response has no usable key counts",
              {{"error", counts.error().chain_text()}});
  }
  log::info(log_target, "keys uploaded", {{"one_time_keys", one_time_key_count.value_or(-1)}});
  return write([&](store::Writer& writer) { return persist_account(writer); })
      .context("reading the keys upload response");
}

}  // namespace zirk::matrix::crypto
