#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fake_key_server.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/session.hpp"
#include "matrix/crypto/olm/signatures.hpp"

namespace zirk::matrix::crypto::testing {

// A device driven by hand with the libolm wrappers, to send what a well-behaved machine never would.
class RawDevice {
 public:
  RawDevice(FakeKeyServer& server, std::string user, std::string device)
      : server_(server),
        user_(std::move(user)),
        device_(std::move(device)),
        account_(*Account::create()),
        keys_(*account_.identity_keys()) {
    boost::json::object device_keys{
        {"user_id", user_},
        {"device_id", device_},
        {"algorithms", boost::json::array{"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
        {"keys",
         boost::json::object{{"curve25519:" + device_, keys_.curve25519}, {"ed25519:" + device_, keys_.ed25519}}}};
    EXPECT_TRUE(sign_json(account_, user_, device_, device_keys));
    server_.device_keys[user_][device_] = device_keys;
  }

  const IdentityKeys& keys() const { return keys_; }

  // Puts one signed one-time key on the server, so that a machine can open an Olm session with this device.
  void publish_one_time_key() {
    ASSERT_TRUE(account_.generate_one_time_keys(1));
    auto keys = account_.one_time_keys();
    ASSERT_TRUE(keys && keys->size() == 1);
    boost::json::object key{{"key", keys->front().public_key}};
    EXPECT_TRUE(sign_json(account_, user_, device_, key));
    server_.one_time_keys[{user_, device_}].emplace_back("signed_curve25519:" + keys->front().key_id, key);
    account_.mark_keys_as_published();
  }

  // Puts an Olm message with `payload` for `to` (over a new session from a claimed key) in its inbox.
  void send(Client& to, const boost::json::object& payload, const std::string& event_sender = {}) {
    auto& pool = server_.one_time_keys[{to.user(), to.device()}];
    ASSERT_FALSE(pool.empty());
    const std::string one_time_key(pool.front().second.at("key").as_string());
    pool.pop_front();
    send_with_key(to, one_time_key, payload, event_sender);
  }

  // The same over a new session from `one_time_key`, which may be the fallback key, used again and again.
  void send_with_key(Client& to, const std::string& one_time_key, const boost::json::object& payload,
                     const std::string& event_sender = {}) {
    auto session = Session::create_outbound(account_, to.machine().identity_keys().curve25519, one_time_key);
    ASSERT_TRUE(session);
    auto message = session->encrypt(boost::json::serialize(payload));
    ASSERT_TRUE(message);
    server_.inbox[{to.user(), to.device()}].push_back(boost::json::object{
        {"type", "m.room.encrypted"},
        {"sender", event_sender.empty() ? user_ : event_sender},
        {"content",
         boost::json::object{
             {"algorithm", "m.olm.v1.curve25519-aes-sha2"},
             {"sender_key", keys_.curve25519},
             {"ciphertext", boost::json::object{{to.machine().identity_keys().curve25519,
                                                 boost::json::object{{"type", 0}, {"body", message->body}}}}}}}});
  }

  boost::json::object payload(Client& to, std::string type, boost::json::object content) const {
    return boost::json::object{
        {"sender", user_},
        {"sender_device", device_},
        {"keys", boost::json::object{{"ed25519", keys_.ed25519}}},
        {"recipient", to.user()},
        {"recipient_keys", boost::json::object{{"ed25519", to.machine().identity_keys().ed25519}}},
        {"type", std::move(type)},
        {"content", std::move(content)}};
  }

 private:
  FakeKeyServer& server_;
  std::string user_;
  std::string device_;
  Account account_;
  IdentityKeys keys_;
};

}  // namespace zirk::matrix::crypto::testing
