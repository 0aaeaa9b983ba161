// Our Client (with its encryption on) as bob against a matrix-js-sdk client (alice, in crypto_interop.mjs) through
// the test homeserver: the same conversation as crypto_interop.cpp, but through the client's sync, its event
// handlers and its encrypted sending instead of the crypto driver by hand.
//   alice "js 1"          -> the handler gets it decrypted; we send "zirk 1", which alice reads
//   alice rotates, "js 2" -> decrypted (if its key comes a sync late, once it arrives)
//   alice's second device, "js 3" -> we send "zirk 2", which both of alice's devices read
//   alice "js done"       -> both sides are satisfied.
//
//   client_interop BASE_URL   (bob's password in BOB_PASSWORD; the store goes in the current folder)

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "matrix/client/client.hpp"
#include "native_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace zirk;
using namespace zirk::matrix;
using namespace std::chrono_literals;

using peer::check;
using peer::Failure;
using peer::report;

boost::json::object text_content(const std::string& body) {
  return boost::json::object{{"msgtype", "m.text"}, {"body", body}};
}

// What bob's event handler was given, and what decrypted later.
class Bob {
 public:
  explicit Bob(client::Client client) : client_(std::move(client)) {
    client_.add_event_handler([this](const client::EventNotice& notice) {
      if (notice.membership == room::RoomState::invited) {
        invited_.push_back(notice.room_id);
        return;
      }
      if (notice.membership != room::RoomState::joined) return;
      if (notice.decryption_error) {
        auto event = sync::Event::from_json(notice.event, sync::EventShape::room);
        if (event) pending_.push_back({notice.room_id, std::move(*event)});
        report("could not decrypt yet: " + notice.decryption_error->chain_text());
        return;
      }
      if (notice.encryption_info) take(notice.event.at("content").as_object());
    });
  }

  asio::awaitable<void> sync_until(const std::string& what, const std::function<bool()>& done) {
    while (!done()) {
      check(co_await client_.sync_once({.timeout = 1s}), "syncing while waiting for " + what);
      retry_pending();
    }
    report("got " + what);
  }

  asio::awaitable<void> join(const std::string& room_id) {
    http::MatrixRequest request{.method = http::Method::post,
                                .path = "/_matrix/client/v3/join/" + http::path_segment(room_id),
                                .body = boost::json::object{}};
    auto answer = co_await client_.http().request(std::move(request));
    check(answer ? Status{} : Status(answer.error()), "joining " + room_id);
  }

  asio::awaitable<void> send_text(const std::string& room_id, const std::string& body) {
    auto event = co_await client_.encrypt_room_event(room_id, "m.room.message", text_content(body));
    if (!event) throw Failure("encrypting \"" + body + "\": " + event.error().chain_text());
    if (event->type != "m.room.encrypted") throw Failure("\"" + body + "\" was not encrypted");
    http::MatrixRequest request{.method = http::Method::put,
                                .path = "/_matrix/client/v3/rooms/" + http::path_segment(room_id) +
                                        "/send/m.room.encrypted/" + http::path_segment("zirk-" + body),
                                .body = std::move(event->content)};
    auto answer = co_await client_.http().request(std::move(request));
    check(answer ? Status{} : Status(answer.error()), "sending \"" + body + "\"");
    report("sent \"" + body + "\"");
  }

  const std::vector<std::string>& invited() const { return invited_; }
  // An encrypted message reading `body` decrypted.
  bool has_read(const std::string& body) const { return read_.contains(body); }

 private:
  void take(const boost::json::object& content) {
    const boost::json::value* body = content.if_contains("body");
    if (!body || !body->is_string()) return;
    read_.emplace(body->get_string());
    report("read \"" + std::string(body->get_string()) + "\"");
  }

  void retry_pending() {
    std::vector<std::pair<std::string, sync::Event>> still;
    for (auto& [room_id, event] : pending_) {
      auto decrypted = client_.encryption()->decrypt(room_id, event);
      if (!decrypted) {
        still.emplace_back(room_id, std::move(event));
        continue;
      }
      report("decrypted once its key arrived");
      take(decrypted->event.at("content").as_object());
    }
    pending_ = std::move(still);
  }

  client::Client client_;
  std::vector<std::string> invited_;
  std::vector<std::pair<std::string, sync::Event>> pending_;
  std::set<std::string> read_;
};

asio::awaitable<void> run(client::Client client, std::string password) {
  check(co_await client.login_password("bob", std::move(password), "bob (zirk client)"), "logging in");
  report("logged in with device " + client.session()->device_id);
  Bob bob(client);
  co_await bob.sync_until("an invitation", [&] { return !bob.invited().empty(); });
  const std::string room_id = bob.invited().front();
  co_await bob.join(room_id);
  co_await bob.sync_until("\"js 1\"", [&] { return bob.has_read("js 1"); });
  co_await bob.send_text(room_id, "zirk 1");
  co_await bob.sync_until("\"js 2\"", [&] { return bob.has_read("js 2"); });
  co_await bob.sync_until("\"js 3\"", [&] { return bob.has_read("js 3"); });
  co_await bob.send_text(room_id, "zirk 2");
  co_await bob.sync_until("\"js done\"", [&] { return bob.has_read("js done"); });
}

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("BOB_PASSWORD");
  if (argc != 2 || !password) {
    std::cerr << "usage: BOB_PASSWORD=... client_interop BASE_URL\n";
    return 2;
  }
  asio::io_context io;
  const auto dir = std::filesystem::current_path() / "zirk-client-store";
  std::filesystem::remove_all(dir);
  auto client = client::ClientBuilder()
                    .homeserver_url(argv[1])
                    .store(dir, "interop test passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}})
                    .request_timeout(10s)
                    .encryption(true)
                    .build(io.get_executor());
  if (!client) {
    std::cerr << "zirk: " << client.error().chain_text() << "\n";
    return 1;
  }
  return peer::run_conversation(io, run(std::move(*client), password));
}
