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
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto {
namespace {

constexpr std::string_view account_key = "account";

Result<boost::json::object> signed_key(const OlmMachine::State& state, const OneTimeKey& key, bool fallback) {
  boost::json::object object{{"key", key.public_key}};
  if (fallback) object["fallback"] = true;
  auto signed_ok = sign_json(state.account, state.options.user_id, state.options.device_id, object);
  if (!signed_ok) return std::move(signed_ok).error().context("signing a one-time key");
  return object;
}

}  // namespace

Result<std::unique_ptr<OlmMachine::State>> OlmMachine::State::load(MachineOptions options) {
  if (!options.now_ms) {
    options.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  auto stored = crypto_store::get_json(*options.store, crypto_store::account_ns, "", account_key);
  if (!stored) return std::move(stored).error().context("loading the Olm account");
  std::optional<Account> account;
  bool published = false;
  if (*stored) {
    auto read = [&]() -> Status {
      auto object = json::as_object(**stored, "");
      if (!object) return std::move(object).error();
      auto user = json::get_string(*object, "user_id");
      auto device = json::get_string(*object, "device_id");
      auto pickle = json::get_string(*object, "pickle");
      auto flag = json::get_bool(*object, "device_keys_published");
      if (!user) return std::move(user).error();
      if (!device) return std::move(device).error();
      if (!pickle) return std::move(pickle).error();
      if (!flag) return std::move(flag).error();
      if (*user != options.user_id || *device != options.device_id)
        return Error("the store belongs to " + std::string(*user) + " " + std::string(*device));
      auto unpickled = Account::unpickle(*pickle, options.pickle_key);
      if (!unpickled) return std::move(unpickled).error();
      account.emplace(std::move(*unpickled));
      published = *flag;
      return {};
    }();
    if (!read) return std::move(read).error().context("loading the Olm account");
  } else {
    auto created = Account::create();
    if (!created) return std::move(created).error().context("creating the Olm account");
    account.emplace(std::move(*created));
  }
  auto keys = account->identity_keys();
  if (!keys) return std::move(keys).error().context("loading the Olm account");
  auto state = std::unique_ptr<State>(new State{.options = std::move(options),
                                                .account = std::move(*account),
                                                .keys = std::move(*keys),
                                                .device_keys_published = published});
  if (!*stored) {
    auto saved = state->write([&](store::Writer& writer) { return state->persist_account(writer); });
    if (!saved) return std::move(saved).error().context("creating the Olm account");
  }
  auto devices = state->load_devices();
  if (!devices) return std::move(devices).error();
  if (auto backup = state->load_backup(); !backup) return std::move(backup).error();
  return state;
}

Result<boost::json::object> OlmMachine::State::signed_device_keys() const {
  const auto& user = options.user_id;
  const auto& device = options.device_id;
  boost::json::object object;
  object["user_id"] = user;
  object["device_id"] = device;
  object["algorithms"] = boost::json::array{olm_algorithm, megolm_algorithm};
  object["keys"] = boost::json::object{{"curve25519:" + device, keys.curve25519}, {"ed25519:" + device, keys.ed25519}};
  auto signed_ok = sign_json(account, user, device, object);
  if (!signed_ok) return std::move(signed_ok).error().context("signing our device keys");
  return object;
}

Status OlmMachine::State::persist_account(store::Writer& writer) const {
  auto pickle = account.pickle(options.pickle_key);
  if (!pickle) return std::move(pickle).error().context("saving the Olm account");
  boost::json::object object{{"user_id", options.user_id},
                             {"device_id", options.device_id},
                             {"pickle", *pickle},
                             {"device_keys_published", device_keys_published}};
  return crypto_store::put_json(writer, crypto_store::account_ns, "", account_key, object)
      .context("saving the Olm account");
}

void OlmMachine::State::on_key_counts(const std::map<std::string, std::int64_t>& counts,
                                      const std::optional<std::vector<std::string>>& unused_fallback_key_types) {
  auto found = counts.find(std::string(signed_curve25519));
  // A server omits a key type whose count is zero.
  one_time_key_count = found == counts.end() ? 0 : found->second;
  if (unused_fallback_key_types) {
    fallback_key_needed = std::find(unused_fallback_key_types->begin(), unused_fallback_key_types->end(),
                                    signed_curve25519) == unused_fallback_key_types->end();
  }
}

Result<std::optional<OutgoingRequest>> OlmMachine::State::keys_upload_request() {
  constexpr std::string_view doing = "preparing a keys upload";
  // Until the first upload the server holds none of our keys, whatever count we were told.
  const std::int64_t count = device_keys_published ? one_time_key_count.value_or(-1) : 0;
  const auto target = static_cast<std::int64_t>(account.max_one_time_keys() / 2);
  bool changed = false;
  if (count >= 0 && count < target) {
    auto pending = account.one_time_keys();
    if (!pending) return std::move(pending).error().context(std::string(doing));
    // Keys generated for an upload whose answer never came are still unpublished and go again.
    const auto missing = target - count - static_cast<std::int64_t>(pending->size());
    if (missing > 0) {
      auto generated = account.generate_one_time_keys(static_cast<std::size_t>(missing));
      if (!generated) return std::move(generated).error().context(std::string(doing));
      changed = true;
    }
  }
  auto fallback = account.unpublished_fallback_key();
  if (!fallback) return std::move(fallback).error().context(std::string(doing));
  if (fallback_key_needed && !*fallback) {
    auto generated = account.generate_fallback_key();
    if (!generated) return std::move(generated).error().context(std::string(doing));
    fallback = account.unpublished_fallback_key();
    if (!fallback) return std::move(fallback).error().context(std::string(doing));
    changed = true;
  }
  fallback_key_needed = false;
  if (changed) {
    auto saved = write([&](store::Writer& writer) { return persist_account(writer); });
    if (!saved) return std::move(saved).error().context(std::string(doing));
  }

  auto one_time = account.one_time_keys();
  if (!one_time) return std::move(one_time).error().context(std::string(doing));
  if (device_keys_published && one_time->empty() && !*fallback) return std::optional<OutgoingRequest>();

  boost::json::object body;
  if (!device_keys_published) {
    auto device_keys = signed_device_keys();
    if (!device_keys) return std::move(device_keys).error().context(std::string(doing));
    body["device_keys"] = std::move(*device_keys);
  }
  if (!one_time->empty()) {
    boost::json::object keys;
    for (const auto& key : *one_time) {
      auto object = signed_key(*this, key, false);
      if (!object) return std::move(object).error().context(std::string(doing));
      keys[std::string(signed_curve25519) + ":" + key.key_id] = std::move(*object);
    }
    body["one_time_keys"] = std::move(keys);
  }
  if (*fallback) {
    auto object = signed_key(*this, **fallback, true);
    if (!object) return std::move(object).error().context(std::string(doing));
    body["fallback_keys"] =
        boost::json::object{{std::string(signed_curve25519) + ":" + (*fallback)->key_id, std::move(*object)}};
  }
  return std::optional<OutgoingRequest>(make_request(RequestKind::keys_upload, std::move(body)));
}

Status OlmMachine::State::on_keys_upload_response(const boost::json::value& response) {
  // The server took the keys whatever the rest of its answer says: sending them again would be refused.
  account.mark_keys_as_published();
  device_keys_published = true;
  auto counts = [&]() -> Result<std::map<std::string, std::int64_t>> {
    auto object = json::as_object(response, "");
    if (!object) return std::move(object).error();
    auto section = json::get_object(*object, "one_time_key_counts");
    if (!section) return std::move(section).error();
    std::map<std::string, std::int64_t> parsed;
    for (const auto& [name, value] : section->object()) {
      auto number = json::as_int64(value, section->path_of(name));
      if (!number) return std::move(number).error();
      parsed[std::string(name)] = *number;
    }
    return parsed;
  }();
  if (counts) {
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
