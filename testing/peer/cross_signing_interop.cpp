// Our side of the cross-signing interop test: bob, made of our own pieces (MatrixHttp, the crypto driver and machine
// over a real SQLite store), and alice, a matrix-js-sdk client in cross_signing_interop.mjs:
//   bob publishes his cross-signing keys and his device's signature, then invites alice to an encrypted room
//   alice (who cross-signs too, and signs her second device) must see bob's device signed by bob
//   bob must see alice's identity and both her devices signed by her, none verified; once bob signs alice's master
//   key with his user-signing key, alice and her devices are verified for him.
//
//   cross_signing_interop BASE_URL   (bob's password in BOB_PASSWORD; the store goes in the current folder)

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

asio::awaitable<boost::json::value> call(http::MatrixHttp& http, std::string path, boost::json::object body,
                                         bool authenticated = true) {
  http::MatrixRequest request{.method = http::Method::post,
                              .path = "/_matrix/client/v3" + path,
                              .body = boost::json::value(std::move(body)),
                              .authenticated = authenticated};
  co_return take(co_await http.request(std::move(request)), "calling " + path);
}

asio::awaitable<void> run(http::MatrixHttp& http, std::string password) {
  boost::json::object login{{"type", "m.login.password"},
                            {"identifier", boost::json::object{{"type", "m.id.user"}, {"user", "bob"}}},
                            {"password", password},
                            {"initial_device_display_name", "bob (zirk)"}};
  const auto answer = co_await call(http, "/login", std::move(login), false);
  const auto& session = answer.as_object();
  const std::string user_id(session.at("user_id").as_string());
  const std::string alice = "@alice:" + user_id.substr(user_id.find(':') + 1);
  http.set_tokens(http::SessionTokens{.access_token = std::string(session.at("access_token").as_string())});
  const auto dir = std::filesystem::current_path() / "zirk-store";
  std::filesystem::remove_all(dir);
  auto stores = take(store::open_stores(dir, "interop test passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}}),
                     "opening the store");
  auto machine = take(crypto::OlmMachine::open({.user_id = user_id,
                                                .device_id = std::string(session.at("device_id").as_string()),
                                                .store = stores.client,
                                                .pickle_key = Bytes(32, 42)}),
                      "opening the crypto machine");
  std::mutex machine_mutex;
  crypto::CryptoDriver driver(http, *machine, machine_mutex);
  check(co_await driver.send_outgoing_requests(), "uploading our keys");
  check(co_await driver.bootstrap_cross_signing(password), "setting up cross-signing");
  check(co_await driver.send_outgoing_requests(), "learning our identity back");
  if (!machine->has_cross_signing_keys()) throw Failure("our published identity is not the one we hold");
  report("published cross-signing keys for " + user_id);

  boost::json::object room{
      {"preset", "private_chat"},
      {"invite", boost::json::array{alice}},
      {"initial_state",
       boost::json::array{boost::json::object{
           {"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  co_await call(http, "/createRoom", std::move(room));
  check(machine->update_tracked_users({alice}), "tracking alice");

  // Alice's keys are asked for again until both her devices carry her self-signing key's signature.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto alice_devices_signed = [&] {
    auto devices = machine->devices(alice);
    if (!machine->user_identity(alice) || devices.size() < 2) return false;
    for (const auto& device : devices)
      if (!machine->device_trust(alice, device.device_id)->signed_by_owner) return false;
    return true;
  };
  while (!alice_devices_signed()) {
    if (std::chrono::steady_clock::now() > deadline) throw Failure("timed out waiting for alice's signed devices");
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::use_awaitable);
    sync::Response changed;
    changed.device_lists.changed = {alice};
    take(driver.feed_sync(changed), "marking alice's devices changed");
    check(co_await driver.send_outgoing_requests(), "querying alice's keys");
  }
  if (machine->is_user_verified(alice)) throw Failure("alice counts as verified before bob verified her");
  for (const auto& device : machine->devices(alice))
    if (machine->device_trust(alice, device.device_id)->is_verified())
      throw Failure("alice's device " + device.device_id + " counts as verified before bob verified her");
  report("bob sees alice's identity and her devices signed by her, not verified");

  check(co_await driver.send_request(take(machine->verify_user(alice), "signing alice's master key")),
        "uploading the signature of alice's master key");
  check(co_await driver.send_outgoing_requests(), "querying alice's keys again");
  if (!machine->is_user_verified(alice)) throw Failure("alice is not verified after bob signed her master key");
  for (const auto& device : machine->devices(alice))
    if (!machine->device_trust(alice, device.device_id)->is_verified())
      throw Failure("alice's device " + device.device_id + " is not verified after bob verified alice");
  report("alice and her devices are verified for bob");
}

}  // namespace

int main(int argc, char** argv) {
  return peer::bob_main(argc, argv, "cross_signing_interop", run);
}
