// Our side of the emoji verification interop test: bob, made of our Client, beside the matrix-js-sdk client alice in
// verification_interop.mjs (whose header lists the four rounds). We confirm once we have written the emoji we show;
// the JS client confirms only when it shows the same.
//
//   verification_interop BASE_URL   (bob's password in BOB_PASSWORD; the store goes in the current folder)

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "matrix/client/client.hpp"
#include "native_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace zirk;
using namespace zirk::matrix;
using namespace std::chrono_literals;

using peer::check;
using peer::Failure;
using peer::hand_over;
using peer::report;
using peer::take;
using peer::wait_for_file;

using Changes = runtime::BroadcastReceiver<crypto::VerificationInfo>;

// Syncs until a flow of alice's changes and gives its newest state.
asio::awaitable<crypto::VerificationInfo> next_change(client::Client& bob, Changes& changes) {
  // Changes already waiting are taken first, so a sync runs only once the receiver is empty; after
  // 120 syncs without news the run fails.
  for (int round = 0; round < 120; ++round) {
    // Draining keeps just the last of the states that piled up, for instance when one sync brought
    // two. Callers may never see a state in between, so they must act on the state they get and
    // not count on a sequence.
    std::optional<crypto::VerificationInfo> newest;
    while (auto item = changes.try_recv())
      if (auto* info = std::get_if<crypto::VerificationInfo>(&*item)) newest = *info;
    if (newest) co_return *newest;
    check(co_await bob.sync_once({.timeout = 1s}), "syncing");
  }
  throw Failure("no verification news from alice");
}

// Takes a flow to its end: starts the comparison when we asked, accepts the one alice starts, shows and confirms.
asio::awaitable<void> complete(client::Client& bob, Changes& changes, const std::string& alice, std::string flow,
                               int round) {
  auto* encryption = bob.encryption().get();
  // The keys_exchanged state may be reported again before the flow is done; the flag keeps the
  // emoji file and the confirmation to one each per round.
  bool confirmed = false;
  for (;;) {
    const auto info = co_await next_change(bob, changes);
    // One receiver serves all four rounds, so a late change of an earlier flow can turn up here.
    if (info.flow_id != flow) continue;
    if (info.is_cancelled())
      throw Failure("round " + std::to_string(round) + " cancelled: " + info.cancel->code + " " + info.cancel->reason);
    if (info.is_done()) break;
    // When we sent the request, in rounds 1 and 3, we also start the comparison once the flow is
    // ready. In rounds 2 and 4 we_started is false and we wait for alice's start. With info.sas
    // set, a repeated ready state starts no second one.
    if (info.state == crypto::VerificationRequestState::ready && info.we_started && !info.sas) {
      if (!take(co_await encryption->start_sas(alice, flow), "starting the comparison"))
        throw Failure("alice's device offers no emoji comparison");
    } else if (info.sas && info.sas->state == crypto::SasState::started) {
      check(co_await encryption->accept_sas(alice, flow), "accepting the comparison");
    } else if (info.sas && info.sas->state == crypto::SasState::keys_exchanged && !confirmed) {
      // The emoji go out as one string without separators, and before we confirm, so that the
      // other side can compare them with its own; round 2 writes zirk-emoji-2.txt.
      std::string shown;
      for (const auto& emoji : info.sas->emoji)
        shown += emoji.symbol;
      hand_over("zirk-emoji-" + std::to_string(round) + ".txt", shown);
      check(co_await encryption->confirm_sas(alice, flow), "confirming");
      confirmed = true;
    }
  }
  // Reached only through is_done: a cancelled flow or a silent peer throws before, so this file
  // stands for a finished round.
  hand_over("zirk-done-" + std::to_string(round) + ".txt", "done");
  report("round " + std::to_string(round) + ": verified");
}

// Waits for alice's next request and accepts it.
asio::awaitable<std::string> accept_incoming(client::Client& bob, Changes& changes, const std::string& alice) {
  for (;;) {
    const auto info = co_await next_change(bob, changes);
    // Skips our own flows and those already past the requested state, such as closing changes of
    // the round before.
    if (info.we_started || info.state != crypto::VerificationRequestState::requested) continue;
    check(co_await bob.encryption()->accept_verification(alice, info.flow_id), "accepting alice's request");
    co_return info.flow_id;
  }
}

asio::awaitable<void> run(client::Client bob, std::string password) {
  check(co_await bob.login_password("bob", password, "bob (zirk)"), "logging in");
  check(co_await bob.encryption()->bootstrap_cross_signing(password), "setting up cross-signing");
  const auto peer_info = take(zirk::json::parse(co_await wait_for_file("peer.json")), "reading peer.json");
  const std::string alice(peer_info.at("user_id").as_string());
  const std::string alice_device(peer_info.at("device_id").as_string());
  const std::string room_id(peer_info.at("room_id").as_string());
  check(co_await bob.sync_once({}), "syncing");
  http::MatrixRequest join{.method = http::Method::post,
                           .path = "/_matrix/client/v3/join/" + http::path_segment(room_id),
                           .body = boost::json::object{}};
  take(co_await bob.http().request(std::move(join)), "joining alice's room");
  check(co_await bob.sync_once({}), "syncing");
  // Handed over only after login, cross-signing setup and the join, so whoever reads the device id
  // can count on all three.
  hand_over("zirk.json", boost::json::serialize(boost::json::object{{"device_id", bob.session()->device_id}}));
  // Subscribed before the first request goes out, so that the changes of round 1 are not missed.
  auto changes = bob.encryption()->verification_changes();

  co_await wait_for_file("peer-knows-zirk.txt");
  std::vector<std::string> alice_devices{alice_device};
  auto flow = take(co_await bob.encryption()->request_verification(alice, alice_devices), "asking alice");
  co_await complete(bob, changes, alice, flow, 1);
  // The inner co_await ends before complete starts, so the two never read from the receiver at the
  // same time.
  co_await complete(bob, changes, alice, co_await accept_incoming(bob, changes, alice), 2);
  flow = take(co_await bob.encryption()->request_verification_in_room(room_id, alice), "asking alice in the room");
  co_await complete(bob, changes, alice, flow, 3);
  co_await complete(bob, changes, alice, co_await accept_incoming(bob, changes, alice), 4);

  // The identity may show as verified only some syncs after the last flow is done, so up to 60
  // more are allowed; the check after the loop tells success from running out.
  for (int round = 0; round < 60 && !bob.encryption()->is_user_verified(alice); ++round)
    check(co_await bob.sync_once({.timeout = 1s}), "syncing");
  if (!bob.encryption()->is_user_verified(alice)) throw Failure("alice's identity is not verified here");
  report("alice's identity is verified");
  // Returning makes run_conversation stop the io context and end the process, so bob stays until
  // this file appears.
  co_await wait_for_file("peer-done.txt");
}

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("BOB_PASSWORD");
  if (argc != 2 || !password) {
    std::cerr << "usage: BOB_PASSWORD=... verification_interop BASE_URL\n";
    return 2;
  }
  // wait_for_file takes whatever it finds under a name, so a file left by an earlier run would be
  // read as this run's answer.
  for (std::string name : {"peer.json", "peer-knows-zirk.txt", "zirk.json", "peer-done.txt"})
    std::filesystem::remove(name);
  for (int round = 1; round <= 4; ++round) {
    std::filesystem::remove("zirk-emoji-" + std::to_string(round) + ".txt");
    std::filesystem::remove("zirk-done-" + std::to_string(round) + ".txt");
  }
  asio::io_context io;
  try {
    const auto dir = std::filesystem::current_path() / "zirk-store";
    std::filesystem::remove_all(dir);
    auto bob = take(client::ClientBuilder()
                        .homeserver_url(argv[1])
                        .store(dir, "interop test passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}})
                        .request_timeout(10s)
                        .encryption(true)
                        .build(io.get_executor()),
                    "building the client");
    // A Failure inside the coroutine is reported by run_conversation and gives exit code 1; the
    // catch below gets those thrown while building the client.
    return peer::run_conversation(io, run(std::move(bob), password));
  } catch (const Failure& failure) {
    std::cerr << "zirk: " << failure.what() << "\n";
    return 1;
  }
}
