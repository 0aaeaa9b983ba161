#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "../tests/fake_key_server.hpp"
#include "base/base64.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/sync/event.hpp"

namespace {

using namespace zirk;
using namespace zirk::matrix;
using namespace zirk::matrix::crypto;
// The in-process stand-in for the homeserver's key endpoints that the machine's tests use.
namespace fake = zirk::matrix::crypto::testing;

constexpr std::string_view room = "!room:example.org";
constexpr const char* alice_id = "@alice:example.org";
constexpr const char* bob_id = "@bob:example.org";

// Alice and Bob with real keys and stores: Bob has an Olm session with Alice and her room key. Made once; every
// input then goes to Bob as if Alice had sent it.
struct Peers {
  fake::FakeKeyServer server;
  std::unique_ptr<fake::Client> alice;
  std::unique_ptr<fake::Client> bob;
  // The content of a real to-device message from Alice to Bob, and of a real room event of hers.
  boost::json::object olm_content;
  boost::json::object megolm_content;
  Bytes megolm_ciphertext;

  Peers() {
    auto clock = [] { return std::int64_t{1'000'000}; };
    alice = std::make_unique<fake::Client>(server, alice_id, "ALICE", clock);
    bob = std::make_unique<fake::Client>(server, bob_id, "BOB", clock);
    const std::vector<std::string> members{alice_id, bob_id};
    for (auto* c : {alice.get(), bob.get()})
      c->flush();
    for (auto* c : {alice.get(), bob.get()}) {
      fake::check(bool(c->machine().update_tracked_users(members)), "tracking the members");
      c->flush();
    }
    alice->claim_sessions(members);
    auto requests = alice->machine().share_room_key(room, members, {});
    fake::check(requests && requests->size() == 1, "sharing the room key");
    olm_content = requests->front().body.at("messages").at(bob_id).at("BOB").as_object();
    alice->send(requests->front());
    bob->sync();
    auto content = alice->machine().encrypt_room_event(room, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}});
    fake::check(bool(content), "encrypting");
    megolm_content = *content;
    auto ciphertext = base64::decode(megolm_content.at("ciphertext").as_string());
    fake::check(bool(ciphertext), "decoding the ciphertext");
    megolm_ciphertext = *ciphertext;
  }
};

Peers& peers() {
  static Peers instance;
  return instance;
}

boost::json::object room_event(boost::json::object content) {
  return {{"type", "m.room.encrypted"},
          {"event_id", "$fuzz"},
          {"sender", alice_id},
          {"origin_server_ts", 1000},
          {"content", std::move(content)}};
}

Result<DecryptedRoomEvent> decrypt(boost::json::object content) {
  return peers().bob->machine().decrypt_room_event(room, room_event(std::move(content)));
}

void receive_to_device(boost::json::object content) {
  auto event = sync::Event::from_json(
      boost::json::object{{"type", "m.room.encrypted"}, {"sender", alice_id}, {"content", std::move(content)}},
      sync::EventShape::to_device);
  if (!event) return;
  SyncInput input;
  input.to_device.push_back(std::move(*event));
  (void)peers().bob->machine().receive_sync_changes(std::move(input));
}

std::optional<boost::json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

}  // namespace

// The first byte chooses what the rest of the input stands for; everything around it is real.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  Peers& p = peers();
  switch (data[0] % 5) {
    case 0:  // The whole content of a room event.
      if (auto content = parse_object(payload)) (void)decrypt(std::move(*content));
      break;
    case 1: {  // The Megolm ciphertext text of Alice's real session.
      auto content = p.megolm_content;
      content["ciphertext"] = payload;
      (void)decrypt(std::move(content));
      break;
    }
    case 2:  // The whole content of a to-device event.
      if (auto content = parse_object(payload)) receive_to_device(std::move(*content));
      break;
    case 3: {  // The Olm message body to Bob, as a pre-key or a normal message.
      auto content = p.olm_content;
      auto& ciphertext = content["ciphertext"].as_object();
      auto& message = ciphertext.begin()->value().as_object();
      message["type"] = payload.empty() || payload.front() % 2 == 0 ? 0 : 1;
      message["body"] = payload;
      receive_to_device(std::move(content));
      break;
    }
    case 4: {  // Alice's real Megolm message with the input's bytes laid over it: only the untouched one decrypts.
      Bytes tampered = p.megolm_ciphertext;
      bool changed = false;
      for (std::size_t i = 0; i < payload.size() && i < tampered.size(); ++i) {
        tampered[i] ^= static_cast<std::uint8_t>(payload[i]);
        changed = changed || payload[i] != 0;
      }
      auto content = p.megolm_content;
      content["ciphertext"] = base64::encode_unpadded(tampered);
      auto decrypted = decrypt(std::move(content));
      if (changed && decrypted) std::abort();
      if (!changed && (!decrypted || decrypted->content.at("body").as_string() != "hi")) std::abort();
      break;
    }
  }
  return 0;
}
