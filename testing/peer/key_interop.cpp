// Our side of the room key interop test: three new devices of alice, made of our Client, beside the matrix-js-sdk
// device in key_interop.mjs (whose header lists the steps). One device recovers with the JS client's recovery key
// (its secret storage, cross-signing keys and key backup), one restores the key backup with its bare key, the third
// imports its key export file; all must then read the JS client's message in their timelines. Then we send a
// message and hand over our own key export file, for a JS device that was never sent the key; last, the recovered
// device sets up our own secret storage and key backup, which another JS device opens with our recovery key.
//
//   key_interop BASE_URL   (alice's password in ALICE_PASSWORD; stores and files go in the current folder)

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/base64.hpp"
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

// What the timeline shows of the event: its body, "" while it cannot be decrypted, nothing while it is not there.
std::optional<std::string> shown_body(const timeline::Timeline& timeline, const std::string& event_id) {
  for (const auto& item : timeline.items()) {
    const auto* event = item.event();
    if (!event || event->event_id != event_id) continue;
    const auto* message = std::get_if<timeline::Message>(&event->content);
    return message ? message->body : std::string();
  }
  return std::nullopt;
}

client::Client build(asio::io_context& io, const std::string& url, const std::string& name) {
  const auto dir = std::filesystem::current_path() / name;
  std::filesystem::remove_all(dir);
  return take(client::ClientBuilder()
                  .homeserver_url(url)
                  .store(dir, "interop test passphrase", {.kdf = {.opslimit = 1, .memlimit = 8192}})
                  .request_timeout(10s)
                  .encryption(true)
                  .build(io.get_executor()),
              "building the client " + name);
}

// Syncs until the event is in the room's timeline; it must not decrypt yet.
asio::awaitable<std::shared_ptr<timeline::Timeline>> undecryptable_history(client::Client& client,
                                                                           const std::string& room_id,
                                                                           const std::string& event_id) {
  for (int round = 0; round < 100; ++round) {
    check(co_await client.sync_once({.timeout = 1s}), "syncing");
    if (!client.is_room_encrypted(room_id)) continue;
    auto timeline = take(co_await client.timeline(room_id), "opening the timeline");
    auto shown = shown_body(*timeline, event_id);
    if (!shown) continue;
    if (!shown->empty()) throw Failure("the history decrypted before any key came: " + *shown);
    co_return timeline;
  }
  throw Failure("the JS client's message never reached the timeline");
}

void expect_shown(const timeline::Timeline& timeline, const std::string& event_id, const std::string& how) {
  auto shown = shown_body(timeline, event_id);
  if (shown != std::optional<std::string>("js history"))
    throw Failure(how + ": the timeline shows \"" + shown.value_or("(nothing)") + "\"");
  report(how + ": the timeline reads \"js history\"");
}

asio::awaitable<void> run(client::Client recovering, client::Client restorer, client::Client importer,
                          std::string password) {
  // Our devices come only after the JS client's message, so it was never sent to them.
  const std::string handed_text = co_await wait_for_file("keys.json");
  check(co_await recovering.login_password("alice", password, "alice (zirk, recovery key)"), "logging in");
  check(co_await restorer.login_password("alice", password, "alice (zirk, backup)"), "logging in");
  check(co_await importer.login_password("alice", password, "alice (zirk, key file)"), "logging in");
  const auto handed = take(zirk::json::parse(handed_text), "reading keys.json");
  const std::string room_id(handed.at("room_id").as_string());
  const std::string event_id(handed.at("event_id").as_string());
  const std::string passphrase(handed.at("passphrase").as_string());
  const Bytes backup_key = take(base64::decode(handed.at("backup_key").as_string()), "reading the backup key");

  auto recovered_timeline = co_await undecryptable_history(recovering, room_id, event_id);
  auto encryption = recovering.encryption();
  if (encryption->recovery_state() != client::RecoveryState::incomplete)
    throw Failure("the JS client's secret storage does not show as set up without its secrets here");
  check(co_await encryption->recover(std::string(handed.at("recovery_key").as_string())),
        "recovering with the JS client's recovery key");
  check(co_await encryption->query_own_keys(), "querying our devices");
  if (!encryption->own_device_cross_signed() || !encryption->is_user_verified("@alice:localhost"))
    throw Failure("the recovered device is not cross-signed by the JS client's identity");
  if (encryption->recovery_state() != client::RecoveryState::enabled)
    throw Failure("recovery does not show as enabled after recovering");
  report("recovered with the JS client's recovery key: cross-signed, recovery enabled");
  expect_shown(*recovered_timeline, event_id, "after recovering");

  auto restored_timeline = co_await undecryptable_history(restorer, room_id, event_id);
  auto restore = co_await restorer.encryption()->restore_backup(backup_key);
  auto restored = take(std::move(restore), "restoring the backup");
  report("restored " + std::to_string(restored.imported) + " of " + std::to_string(restored.total) + " keys");
  expect_shown(*restored_timeline, event_id, "after restoring the backup");

  auto imported_timeline = co_await undecryptable_history(importer, room_id, event_id);
  const std::string peer_file = co_await wait_for_file("peer-keys.txt");
  if (importer.encryption()->import_room_keys(peer_file, "not the passphrase"))
    throw Failure("the key file opened with a wrong passphrase");
  auto imported = take(importer.encryption()->import_room_keys(peer_file, passphrase), "importing the key file");
  report("imported " + std::to_string(imported.imported) + " of " + std::to_string(imported.total) + " keys");
  expect_shown(*imported_timeline, event_id, "after importing the JS client's key file");

  // Our message, sent before the JS side's next device exists, so that only our file can open it there. The sender
  // learns our devices anew first: what it knows of them dates from its login, before the recovered device was
  // cross-signed, and a device its owner did not sign gets no room key.
  check(co_await restorer.sync_once({}), "syncing before sending");
  check(co_await restorer.encryption()->query_own_keys(), "querying our devices before sending");
  boost::json::object content{{"msgtype", "m.text"}, {"body", "zirk secret"}};
  auto encrypted = co_await restorer.encrypt_room_event(room_id, "m.room.message", std::move(content));
  auto event = take(std::move(encrypted), "encrypting");
  http::MatrixRequest request{
      .method = http::Method::put,
      .path = "/_matrix/client/v3/rooms/" + http::path_segment(room_id) + "/send/m.room.encrypted/zirk-secret",
      .body = std::move(event.content)};
  auto answer = co_await restorer.http().request(std::move(request));
  auto sent = take(std::move(answer), "sending");
  auto file = take(restorer.encryption()->export_room_keys({room_id}, passphrase), "exporting our keys");
  hand_over("zirk-keys.txt", file);
  hand_over("zirk-sent.json", boost::json::serialize(boost::json::object{{"event_id", sent.at("event_id")}}));
  report("sent \"zirk secret\" and handed over our key export file");

  // Our own secret storage and key backup in place of the JS client's, made by the recovered device once it has the
  // key of our message; a new JS device opens them with our recovery key.
  const std::string sent_id(sent.at("event_id").as_string());
  for (int round = 0; shown_body(*recovered_timeline, sent_id) != std::optional<std::string>("zirk secret"); ++round) {
    if (round == 100) throw Failure("the recovered device never read our own message");
    check(co_await recovering.sync_once({.timeout = 1s}), "syncing");
  }
  auto recovery_key = take(co_await encryption->enable_recovery(), "enabling recovery");
  hand_over("zirk-recovery.json", boost::json::serialize(boost::json::object{{"recovery_key", recovery_key}}));
  report("enabled our own recovery and handed over its key");
}

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("ALICE_PASSWORD");
  if (argc != 2 || !password) {
    std::cerr << "usage: ALICE_PASSWORD=... key_interop BASE_URL\n";
    return 2;
  }
  for (const char* name : {"keys.json", "peer-keys.txt", "zirk-keys.txt", "zirk-sent.json", "zirk-recovery.json"})
    std::filesystem::remove(name);
  asio::io_context io;
  try {
    auto recovering = build(io, argv[1], "zirk-recovery-store");
    auto restorer = build(io, argv[1], "zirk-backup-store");
    auto importer = build(io, argv[1], "zirk-file-store");
    return peer::run_conversation(io, run(std::move(recovering), std::move(restorer), std::move(importer), password));
  } catch (const Failure& failure) {
    std::cerr << "zirk: " << failure.what() << "\n";
    return 1;
  }
}
