// Our side of the encryption interop test: a client made of our own pieces (MatrixHttp, sync parsing, the crypto
// driver and machine over a real SQLite store) logs in as bob and talks with a matrix-js-sdk client (alice, in
// crypto_interop.mjs) through the test homeserver. The two sides coordinate through the room's messages:
//   alice "js 1"  -> we decrypt it, then send "zirk 1" (alice decrypts it, discards her room key, sends "js 2")
//   "js 2"        -> arrives while we hold back to-device events: it must fail for want of its key, then decrypt
//                    once the held events are fed, under a new session id
//   alice logs in a second device and sends "js 3" -> we send "zirk 2", which the new device must read
//   alice "js done" -> both sides are satisfied.
//
//   crypto_interop BASE_URL   (bob's password in BOB_PASSWORD; the store goes in the current folder)

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "matrix/crypto/driver/driver.hpp"
#include "matrix/crypto/machine/machine.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/store/store.hpp"
#include "matrix/sync/response.hpp"
#include "native_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace zirk;
using namespace zirk::matrix;

using peer::check;
using peer::Failure;
using peer::report;
using peer::take;

// A decrypted text message. The session id comes from the encrypted event around it, and comparing
// it between two messages shows whether the sender changed room keys.
struct Message {
  std::string sender;
  std::string body;
  std::string session_id;
};

// Holds what has to survive from one sync round to the next: the sync token, held to-device
// events, room state and events still waiting for a key. log_in must finish before anything else
// is called, since the machine and the driver do not exist until then.
class Bob {
 public:
  // Keeps a reference, so http must outlive this object.
  Bob(http::MatrixHttp& http) : http_(http) {}

  asio::awaitable<void> log_in(std::string password) {
    boost::json::value body =
        boost::json::object{{"type", "m.login.password"},
                            {"identifier", boost::json::object{{"type", "m.id.user"}, {"user", "bob"}}},
                            {"password", std::move(password)},
                            {"initial_device_display_name", "bob (zirk)"}};
    // Sent unauthenticated because there is no access token yet; the later requests depend on the
    // token set from this answer.
    http::MatrixRequest request{.method = http::Method::post,
                                .path = "/_matrix/client/v3/login",
                                .body = std::move(body),
                                .authenticated = false};
    auto answer = take(co_await http_.request(std::move(request)), "logging in");
    const auto& session = answer.as_object();
    user_id_ = std::string(session.at("user_id").as_string());
    http_.set_tokens(http::SessionTokens{.access_token = std::string(session.at("access_token").as_string())});

    // The login names no device id, so the server makes a new device each time. A store left by an
    // earlier run would hold the keys of another device, hence it is deleted first.
    const auto dir = std::filesystem::current_path() / "zirk-store";
    std::filesystem::remove_all(dir);
    auto stores = take(store::open_stores(dir, "interop test passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}}),
                       "opening the store");
    machine_ = take(crypto::OlmMachine::open({.user_id = user_id_,
                                              .device_id = std::string(session.at("device_id").as_string()),
                                              .store = stores.client,
                                              .pickle_key = Bytes(32, 42)}),
                    "opening the crypto machine");
    driver_.emplace(http_, *machine_, machine_mutex_);
    // Until the device's keys are on the server, alice cannot encrypt a room key for it, so this
    // comes before any syncing.
    check(co_await driver_->send_outgoing_requests(), "uploading our keys");
    report("logged in as " + user_id_ + " with device " + machine_->device_id());
  }

  // One /sync round: crypto first (unless to-device events are held back), then rooms, then another try at every
  // event that did not decrypt yet.
  asio::awaitable<void> sync_once() {
    // The first round has no since token and gets the current state at once. Later rounds let the
    // server wait up to 500 ms for news, well inside the 30 second request timeout.
    http::MatrixRequest request{.path = "/_matrix/client/v3/sync", .timeout = std::chrono::seconds(30)};
    if (since_) request.query = {{"since", *since_}, {"timeout", "500"}};
    auto answer = take(co_await http_.request(std::move(request)), "syncing");
    auto response = take(sync::parse_response(boost::json::serialize(answer)), "reading the sync response");
    // Sending this token in the next round tells the server that this round's to-device events
    // arrived, and it will not deliver them again. Held ones therefore survive only in
    // held_to_device_.
    since_ = response.next_batch;

    // New events are appended behind those already held, so a release feeds them in order of
    // arrival. With one event held from one round and two from the next, a release in a third
    // round without new ones feeds three and leaves the list empty. During a hold the rest of the
    // response is still fed.
    for (auto& event : response.to_device)
      held_to_device_.push_back(std::move(event));
    response.to_device.clear();
    if (!hold_to_device_) response.to_device = std::exchange(held_to_device_, {});
    take(driver_->feed_sync(response), "taking in the sync's crypto");
    check(co_await driver_->send_outgoing_requests(), "sending crypto requests");

    for (const auto& [room_id, room] : response.invite)
      invites_.insert(room_id);
    // State goes before the timeline because it describes the room as it was when the timeline
    // starts, and later events must overwrite earlier ones. Encrypted events are only queued here
    // and are tried below, after this round's keys were fed.
    for (auto& [room_id, room] : response.join) {
      for (const auto& event : room.state)
        apply_state(room_id, event);
      for (auto& event : room.timeline.events) {
        if (event.state_key()) apply_state(room_id, event);
        if (event.type() == "m.room.encrypted") undecrypted_.emplace_back(room_id, std::move(event));
      }
    }
    // Goes through old and new events alike. Those that fail again are kept in their order for the
    // next round, so a late key needs no special handling.
    std::vector<std::pair<std::string, sync::Event>> still;
    for (auto& [room_id, event] : undecrypted_) {
      auto decrypted = driver_->decrypt(room_id, event);
      if (!decrypted) {
        last_failure_ = decrypted.error().chain_text();
        still.emplace_back(room_id, std::move(event));
        continue;
      }
      const auto* body = decrypted->content.if_contains("body");
      // Something that decrypts but is not a text message is dropped here, neither recorded nor
      // tried again.
      if (decrypted->type != "m.room.message" || !body || !body->is_string()) continue;
      Message message{.sender = event.sender(),
                      .body = std::string(body->get_string()),
                      .session_id = std::string(event.content().at("session_id").as_string())};
      report("decrypted \"" + message.body + "\" from " + message.sender + " (session " + message.session_id + ")");
      messages_[room_id].push_back(std::move(message));
    }
    undecrypted_ = std::move(still);
  }

  // Tests the condition before syncing, so one that already holds costs no request. The 60 second
  // limit is checked between rounds, so a round under way can run past it. The description is held
  // by reference, so await the call in the same expression that makes it.
  template <class Check>
  asio::awaitable<void> sync_until(const std::string& what, Check done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) throw Failure("timed out waiting for " + what);
      co_await sync_once();
    }
  }

  // Gives a copy of the first message with this exact body, which stays valid while later rounds
  // add to the list.
  std::optional<Message> message(const std::string& room_id, const std::string& body) const {
    auto found = messages_.find(room_id);
    if (found == messages_.end()) return std::nullopt;
    for (const auto& message : found->second)
      if (message.body == body) return message;
    return std::nullopt;
  }

  asio::awaitable<void> join(const std::string& room_id) {
    http::MatrixRequest request{.method = http::Method::post,
                                .path = "/_matrix/client/v3/rooms/" + http::path_segment(room_id) + "/join",
                                .body = boost::json::value(boost::json::object{})};
    take(co_await http_.request(std::move(request)), "joining " + room_id);
  }

  // Invited users count as members too, so they can read the message once they join; those who
  // left or were banned are passed over. The member list is only as fresh as the last sync. Wait
  // for encrypted() first, because settings_[room_id] falls back to default settings for a room
  // not seen as encrypted.
  asio::awaitable<void> send_text(const std::string& room_id, const std::string& body) {
    std::vector<std::string> members;
    for (const auto& [user, membership] : memberships_[room_id])
      if (membership == "join" || membership == "invite") members.push_back(user);
    check(co_await driver_->prepare_room_encryption(room_id, members, settings_[room_id]),
          "preparing to send \"" + body + "\"");
    boost::json::object content{{"msgtype", "m.text"}, {"body", body}};
    // The transaction id must differ for each message ("zirk1", then "zirk2"), as the server
    // treats a repeated one as a resend of the same event.
    take(co_await driver_->encrypt_and_send(room_id, "m.room.message", std::move(content),
                                            "zirk" + std::to_string(++txn_)),
         "sending \"" + body + "\"");
    report("sent \"" + body + "\"");
  }

  const std::set<std::string>& invites() const { return invites_; }
  bool encrypted(const std::string& room_id) const { return settings_.contains(room_id); }
  const std::vector<std::pair<std::string, sync::Event>>& undecrypted() const { return undecrypted_; }
  const std::string& last_failure() const { return last_failure_; }
  // Takes effect in the next sync_once; letting go feeds nothing by itself.
  void hold_to_device(bool hold) { hold_to_device_ = hold; }

 private:
  // The newest event wins for both kinds. A member event's state key is the user it is about,
  // which may differ from its sender, and it must be present here; the timeline loop checks that
  // before calling.
  void apply_state(const std::string& room_id, const sync::Event& event) {
    if (event.type() == "m.room.encryption") {
      settings_[room_id] = crypto::RoomEncryptionSettings::from_content(event.content());
    } else if (event.type() == "m.room.member") {
      const auto* membership = event.content().if_contains("membership");
      if (membership && membership->is_string())
        memberships_[room_id][*event.state_key()] = std::string(membership->get_string());
    }
  }

  http::MatrixHttp& http_;
  std::string user_id_;
  // The driver is built on this mutex and on the machine, so both are declared before it and are
  // destroyed after it.
  std::mutex machine_mutex_;
  std::unique_ptr<crypto::OlmMachine> machine_;
  std::optional<crypto::CryptoDriver> driver_;
  std::optional<std::string> since_;
  bool hold_to_device_ = false;
  std::vector<sync::Event> held_to_device_;
  std::set<std::string> invites_;
  // Room id to user id to membership, such as "join" or "invite".
  std::map<std::string, std::map<std::string, std::string>> memberships_;
  std::map<std::string, crypto::RoomEncryptionSettings> settings_;
  std::vector<std::pair<std::string, sync::Event>> undecrypted_;
  std::string last_failure_;
  std::map<std::string, std::vector<Message>> messages_;
  int txn_ = 0;
};

asio::awaitable<void> run(http::MatrixHttp& http, std::string password) {
  Bob bob(http);
  co_await bob.log_in(std::move(password));

  co_await bob.sync_until("alice's invitation", [&] { return !bob.invites().empty(); });
  const std::string room_id = *bob.invites().begin();
  // Takes alice's server from the room id: "!abc:localhost:8008" gives "@alice:localhost:8008".
  // Cutting at the first colon keeps a port.
  const std::string alice = "@alice:" + room_id.substr(room_id.find(':') + 1);
  co_await bob.join(room_id);
  // Joining does not bring the room's state by itself; a sync has to deliver the encryption event
  // before send_text can use its settings.
  co_await bob.sync_until("the encrypted room", [&] { return bob.encrypted(room_id); });
  report("joined " + room_id);

  co_await bob.sync_until("\"js 1\"", [&] { return bob.message(room_id, "js 1").has_value(); });
  const std::string first_session = bob.message(room_id, "js 1")->session_id;

  // From here the room key of alice's next session stays held back, so "js 2" comes before its key.
  bob.hold_to_device(true);
  // This message is what makes alice change her key, so the hold has to be in place before it goes
  // out, or the new key could slip through in a sync.
  co_await bob.send_text(room_id, "zirk 1");
  // The sender is checked because bob's own message also comes back through sync, under a session
  // that is not alice's first.
  co_await bob.sync_until("an event under a new session", [&] {
    for (const auto& [room, event] : bob.undecrypted())
      if (event.sender() == alice && event.content().at("session_id").as_string() != first_session) return true;
    return false;
  });
  report("an event of a new session did not decrypt yet: " + bob.last_failure());
  bob.hold_to_device(false);
  co_await bob.sync_until("\"js 2\" once its key arrived", [&] { return bob.message(room_id, "js 2").has_value(); });
  // Without this check the test could pass on a message that merely arrived late under the old
  // key.
  if (bob.message(room_id, "js 2")->session_id == first_session) throw Failure("alice did not rotate her room key");
  report("late key arrived and a rotated session decrypted");

  co_await bob.sync_until("\"js 3\"", [&] { return bob.message(room_id, "js 3").has_value(); });
  co_await bob.send_text(room_id, "zirk 2");
  co_await bob.sync_until("\"js done\"", [&] { return bob.message(room_id, "js done").has_value(); });
}

}  // namespace

int main(int argc, char** argv) {
  return peer::bob_main(argc, argv, "crypto_interop", run);
}
