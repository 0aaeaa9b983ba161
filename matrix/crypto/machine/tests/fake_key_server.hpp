/*
 * Lets several crypto machines exchange keys and messages inside one test process. A client takes
 * requests from its machine, passes each to the shared server object and feeds the JSON answer
 * back under the request's id. To-device events wait in a queue per device until the recipient
 * syncs. The clients hold the server by reference, so it must outlive them, and its maps are
 * public so that tests can inspect or damage them. Failures are thrown as exceptions, which also
 * works outside a gtest body.
 */
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "matrix/crypto/machine/machine.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/event.hpp"
#include "test_support/temp_dir.hpp"

// An in-test stand-in for the homeserver's key and to-device endpoints, so that machines can talk to each other
// in-process. It stores uploads, answers queries and claims and queues to-device messages per device; a real
// homeserver is used by the integration tests.
namespace zirk::matrix::crypto::testing {

// Fails the test (or the benchmark) with the error's text.
inline void check(bool ok, const std::string& what) {
  // `what` is built before the call, so callers test the result themselves and pass an empty text
  // on success, when there is no error to read.
  if (!ok) throw std::runtime_error(what);
}

using DeviceKey = std::pair<std::string, std::string>;

// Checks no signatures: what is uploaded is stored and served as it came, which leaves the
// checking to the machines under test. Lookups with operator[] add empty entries for unknown users
// and devices, and these read as "no devices" or "no keys".
class FakeKeyServer {
 public:
  // `user` and `device` play the logged-in sender and are not compared with the body. A required
  // field that is missing makes at() throw, which fails the test.
  boost::json::value handle(const std::string& user, const std::string& device, const OutgoingRequest& request) {
    const auto& body = request.body;
    switch (request.kind) {
      case RequestKind::keys_upload: {
        DeviceKey self{user, device};
        // An upload replaces the stored object as a whole, signatures added by others included;
        // without the field the stored one stays.
        if (const auto* keys = body.if_contains("device_keys")) device_keys[user][device] = keys->as_object();
        // Keys are appended in upload order and not compared by id, so 50 keys followed by 30 more
        // give a pool of 80.
        if (const auto* otks = body.if_contains("one_time_keys"))
          for (const auto& [id, key] : otks->as_object())
            one_time_keys[self].emplace_back(std::string(id), key);
        // One fallback key is held per device; a later one overwrites it.
        if (const auto* fallback = body.if_contains("fallback_keys"))
          for (const auto& [id, key] : fallback->as_object())
            fallback_keys[self] = {std::string(id), key};
        ++uploads;
        return boost::json::object{
            {"one_time_key_counts",
             boost::json::object{{"signed_curve25519", static_cast<std::int64_t>(one_time_keys[self].size())}}}};
      }
      case RequestKind::keys_query: {
        boost::json::object result;
        boost::json::object masters;
        boost::json::object self_signing;
        boost::json::object user_signing;
        // A user without devices still gets an empty object in the answer. The value next to each
        // name is ignored: all devices come back.
        for (const auto& [asked, unused] : body.at("device_keys").as_object()) {
          boost::json::object devices;
          for (const auto& [id, keys] : device_keys[std::string(asked)])
            devices[id] = keys;
          result[asked] = std::move(devices);
          // contains() comes first because operator[] would create an empty key object and serve
          // it as a master key.
          if (master_keys.contains(std::string(asked))) masters[asked] = master_keys[std::string(asked)];
          if (self_signing_keys.contains(std::string(asked)))
            self_signing[asked] = self_signing_keys[std::string(asked)];
          // Only the owner sees a user-signing key.
          if (asked == user && user_signing_keys.contains(user)) user_signing[asked] = user_signing_keys[user];
        }
        ++queries;
        return boost::json::object{{"device_keys", std::move(result)},
                                   {"master_keys", std::move(masters)},
                                   {"self_signing_keys", std::move(self_signing)},
                                   {"user_signing_keys", std::move(user_signing)}};
      }
      case RequestKind::device_signing_upload: {
        // A field that is absent keeps the stored key. A field that is present replaces the key
        // object, and the signatures collected on the old one go with it.
        for (auto [field, keys] :
             {std::pair{"master_key", &master_keys}, std::pair{"self_signing_key", &self_signing_keys},
              std::pair{"user_signing_key", &user_signing_keys}})
          if (const auto* key = body.if_contains(field)) (*keys)[user] = key->as_object();
        return boost::json::object();
      }
      case RequestKind::signatures_upload: {
        // Adds the uploader's signatures to the device or cross-signing key each entry names.
        for (const auto& [signed_user, objects] : body) {
          const std::string owner(signed_user);
          for (const auto& [key_id, object] : objects.as_object()) {
            // The id is either a device id or the public part of a cross-signing key. "BOB" is
            // found among the owner's devices, while a public key K is found through a "keys"
            // entry named "ed25519:K". An id that matches neither is skipped, and the answer still
            // lists no failures.
            boost::json::object* target = nullptr;
            if (device_keys[owner].contains(std::string(key_id))) target = &device_keys[owner][std::string(key_id)];
            for (auto* keys : {&master_keys, &self_signing_keys, &user_signing_keys})
              if (keys->contains(owner) &&
                  (*keys)[owner].at("keys").as_object().contains("ed25519:" + std::string(key_id)))
                target = &(*keys)[owner];
            if (!target) continue;
            // Signatures are merged per signer, so those of other users and the owner's own stay.
            // operator[] inserts null for a missing name, and null takes no members, so each level
            // is made an object first.
            auto& signatures = (*target)["signatures"];
            if (!signatures.is_object()) signatures = boost::json::object();
            auto& mine = signatures.as_object()[user];
            if (!mine.is_object()) mine = boost::json::object();
            for (const auto& [id, signature] : object.at("signatures").at(user).as_object())
              mine.as_object()[id] = signature;
          }
        }
        ++signature_uploads;
        return boost::json::object{{"failures", boost::json::object()}};
      }
      case RequestKind::keys_claim: {
        boost::json::object result;
        for (const auto& [claimed_user, devices] : body.at("one_time_keys").as_object()) {
          boost::json::object by_device;
          for (const auto& [claimed_device, unused] : devices.as_object()) {
            DeviceKey key{std::string(claimed_user), std::string(claimed_device)};
            // A claim hands out the oldest one-time key and removes it. Only an empty pool leads
            // to the fallback key, which stays, so many claimers can get the same one. A device
            // with neither is left out of the answer.
            auto& pool = one_time_keys[key];
            if (!pool.empty()) {
              by_device[claimed_device] = boost::json::object{{pool.front().first, pool.front().second}};
              pool.pop_front();
            } else if (fallback_keys.contains(key)) {
              by_device[claimed_device] = boost::json::object{{fallback_keys[key].first, fallback_keys[key].second}};
            }
          }
          result[claimed_user] = std::move(by_device);
        }
        return boost::json::object{{"one_time_keys", std::move(result)}};
      }
      case RequestKind::to_device: {
        for (const auto& [to_user, devices] : body.at("messages").as_object())
          for (const auto& [to_device, content] : devices.as_object()) {
            // "*" reaches every device of the user.
            std::vector<std::string> targets{std::string(to_device)};
            if (to_device == "*") {
              targets.clear();
              // Expanded at sending time: a device that uploads its keys later does not get the
              // message.
              for (const auto& [id, keys] : device_keys[std::string(to_user)])
                targets.push_back(id);
            }
            // The sender is the user the request came from, not something read from the body. A
            // device that never uploaded keys gets a queue as well.
            for (const auto& target : targets)
              inbox[{std::string(to_user), target}].push_back(
                  boost::json::object{{"type", request.event_type}, {"sender", user}, {"content", content}});
          }
        return boost::json::object();
      }
    }
    return boost::json::object();
  }

  // Not const, because operator[] adds an empty pool for a device not seen before.
  std::size_t one_time_key_count(const DeviceKey& device) { return one_time_keys[device].size(); }

  // User id, then device id. Tests edit this map to serve damaged, misfiled or removed devices.
  std::map<std::string, std::map<std::string, boost::json::object>> device_keys;
  std::map<std::string, boost::json::object> master_keys;
  std::map<std::string, boost::json::object> self_signing_keys;
  std::map<std::string, boost::json::object> user_signing_keys;
  std::map<DeviceKey, std::deque<std::pair<std::string, boost::json::value>>> one_time_keys;
  std::map<DeviceKey, std::pair<std::string, boost::json::value>> fallback_keys;
  // Filled by to-device requests and by tests that inject events of their own; emptied when the
  // recipient syncs.
  std::map<DeviceKey, std::vector<boost::json::object>> inbox;
  // Counts of handled requests, with which a test can show that a step caused no further one.
  // Claims and to-device messages are not counted.
  int uploads = 0;
  int queries = 0;
  int signature_uploads = 0;
};

// One client: a real store in a temporary folder and its machine, restartable.
class Client {
 public:
  Client(FakeKeyServer& server, std::string user, std::string device, std::function<std::int64_t()> clock)
      : server_(server), user_(std::move(user)), device_(std::move(device)), clock_(std::move(clock)) {
    open();
  }
  // The machine goes before the stores it works on. The temporary folder is a member and is
  // removed only after this body has run.
  ~Client() {
    machine_.reset();
    stores_ = {};
  }

  void open() {
    // Low cost limits keep key derivation cheap, since the stores are opened again on each
    // restart. Passphrase and pickle key stay the same, so a restart opens the data with the
    // secrets it was written with.
    auto stores = store::open_stores(dir_.path(), "a test passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}});
    check(bool(stores), stores ? "" : stores.error().chain_text());
    stores_ = std::move(*stores);
    auto machine = OlmMachine::open({.user_id = user_,
                                     .device_id = device_,
                                     .store = stores_.client,
                                     .pickle_key = Bytes(32, 7),
                                     .now_ms = clock_,
                                     .replay_cache_entries = replay_cache_entries_});
    check(bool(machine), machine ? "" : machine.error().chain_text());
    machine_ = std::move(*machine);
  }
  void restart() {
    // The machine and the stores are both let go before reopening, so the new machine knows only
    // what was stored.
    machine_.reset();
    stores_ = {};
    open();
  }
  void restart_with_replay_cache(std::size_t entries) {
    // Kept in a member that each later opening reads, so the size also holds for further restarts.
    replay_cache_entries_ = entries;
    restart();
  }
  // Changes the store while no machine uses it, as a damaged or partly lost state would.
  void edit_store_and_restart(const std::function<void(store::Store&)>& edit) {
    // The stores stay open here, unlike in restart(). Only the machine is dropped, so that it
    // holds no copy of what `edit` changes and the new one loads the edited state.
    machine_.reset();
    edit(*stores_.client);
    auto machine = OlmMachine::open({.user_id = user_,
                                     .device_id = device_,
                                     .store = stores_.client,
                                     .pickle_key = Bytes(32, 7),
                                     .now_ms = clock_,
                                     .replay_cache_entries = replay_cache_entries_});
    check(bool(machine), machine ? "" : machine.error().chain_text());
    machine_ = std::move(*machine);
  }

  // The reference lasts until the next restart or edit, which replace the machine; call this again
  // instead of keeping it.
  OlmMachine& machine() { return *machine_; }
  store::Store& store() { return *stores_.client; }
  const std::string& user() const { return user_; }
  const std::string& device() const { return device_; }

  // Sends one request to the fake server and hands the answer back.
  void send(const OutgoingRequest& request) {
    // Request and answer happen in one step. To leave a request in flight, a test takes it from
    // outgoing() and sends it later.
    auto response = server_.handle(user_, device_, request);
    auto marked = machine_->mark_request_as_sent(request.id, response);
    check(bool(marked), marked ? "" : marked.error().chain_text());
  }
  std::vector<OutgoingRequest> outgoing() {
    auto requests = machine_->outgoing_requests();
    check(bool(requests), requests ? "" : requests.error().chain_text());
    return requests ? std::move(*requests) : std::vector<OutgoingRequest>{};
  }
  // Sends everything the machine asks for until it asks for nothing more.
  void flush() {
    // An answer can give rise to new requests, so one pass may not do. Five rounds bound the loop;
    // what is asked for after that stays unsent, without an error.
    for (int round = 0; round < 5; ++round) {
      auto requests = outgoing();
      if (requests.empty()) return;
      for (const auto& request : requests)
        send(request);
    }
  }
  void claim_sessions(const std::vector<std::string>& users) {
    auto claim = machine_->get_missing_sessions(users);
    check(bool(claim), claim ? "" : claim.error().chain_text());
    // The outer value reports failure and the inner one is empty when there is nothing to claim,
    // hence the two dereferences.
    if (*claim) send(**claim);
  }

  // One sync: the to-device messages waiting for this device (sender rewritten when asked), the key counts.
  std::vector<ToDeviceEvent> sync(SyncInput extra = {}, std::function<void(boost::json::object&)> tamper = {}) {
    // Events keep their order of arrival and follow those already in `extra`. `tamper` changes the
    // JSON before it is parsed, so the machine sees the altered event.
    auto& waiting = server_.inbox[{user_, device_}];
    for (auto& event : waiting) {
      if (tamper) tamper(event);
      auto parsed = sync::Event::from_json(event, sync::EventShape::to_device);
      check(bool(parsed), parsed ? "" : parsed.error().chain_text());
      if (parsed) extra.to_device.push_back(std::move(*parsed));
    }
    // Emptied before the machine runs, so an event is delivered once even when the call below
    // fails.
    waiting.clear();
    auto events = machine_->receive_sync_changes(std::move(extra));
    check(bool(events), events ? "" : events.error().chain_text());
    return events ? std::move(*events) : std::vector<ToDeviceEvent>{};
  }

 private:
  FakeKeyServer& server_;
  std::string user_;
  std::string device_;
  std::function<std::int64_t()> clock_;
  std::size_t replay_cache_entries_ = MachineOptions{}.replay_cache_entries;
  zirk::testing::TempDir dir_{"zirk-crypto"};
  store::Stores stores_;
  std::unique_ptr<OlmMachine> machine_;
};

// Publishes the client's cross-signing keys (new ones with `reset`) and its device's signature, and learns them back.
inline void bootstrap(Client& c, bool reset = false) {
  // The device keys must already be uploaded. The signing keys go up before the signatures because
  // the server attaches signatures only to keys it holds.
  auto upload = c.machine().bootstrap_cross_signing(reset);
  check(bool(upload), upload ? "" : upload.error().chain_text());
  check(upload->keys.kind == RequestKind::device_signing_upload, "the keys go up first");
  c.send(upload->keys);
  c.send(upload->signatures);
  c.flush();
}

// `observer` (re)learns the devices and identities of `users`.
inline void learn(Client& observer, const std::vector<std::string>& users) {
  // Users are tracked first, as a change notice for an untracked user causes no query. The notice
  // then makes even long-known users be asked about again. Messages waiting for the observer are
  // taken in by this sync too, and the events it returns are discarded.
  auto tracked = observer.machine().update_tracked_users(users);
  check(bool(tracked), tracked ? "" : tracked.error().chain_text());
  SyncInput changed;
  changed.device_lists.changed = users;
  observer.sync(std::move(changed));
  observer.flush();
}

}  // namespace zirk::matrix::crypto::testing
