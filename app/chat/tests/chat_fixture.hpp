/*
 * Runs a chat pane against a real test homeserver, in one thread and on one io context. SetUp
 * starts the server, creates both users, logs them in and builds Alice's session; a test then
 * usually makes a room, sends messages, syncs Alice and mounts the pane. Nothing moves unless a
 * helper drives the io context: run waits for one task, settle runs what is ready, and run_until
 * and sync_until wait for a condition. Failed requests in the helpers throw, which ends the test
 * at that point.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include "app/chat/channel_view.hpp"
#include "core/session/session.hpp"
#include "homeserver/homeserver.hpp"
#include "matrix/client/client.hpp"
#include "matrix/http/matrix_http.hpp"
#include "reactive/headless_host.hpp"
#include "runtime/broadcast.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::app::chat::testing {

using namespace std::chrono_literals;
using reactive::HeadlessHost;

// Offers the session to what it holds, as the workspace does.
struct ProvidedProps {
  core::session::Session session;
  reactive::Node children;
  // Compares the session and the children, so both types need their own equality.
  bool operator==(const ProvidedProps&) const = default;
};
// The session is offered on the scope before the children are returned, so they can find it when
// they are drawn.
inline reactive::Node Provided(reactive::Scope& scope, const ProvidedProps& props) {
  scope.provide_context(props.session);
  return props.children;
}

// Alice, signed in with a real client on real stores, reads a room of the test homeserver in a headless window;
// Bob writes into it with a client of his own.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // The accounts must exist before login, which builds the same password from the name.
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(server.create_user(name, std::string(name) + "-password"));
    alice.emplace(login("alice", alice_dir.path()));
    bob.emplace(login("bob", bob_dir.path()));
    // Just the senders go into the session; both receivers are locals that end with SetUp.
    auto [verification_sender, verification_receiver] =
        runtime::broadcast_channel<core::verification::VerificationRequestNotice>(16);
    auto [notification_sender, notification_receiver] =
        runtime::broadcast_channel<core::notify::MessageNotification>(64);
    // first_sync_done starts as true although no sync has run, so code that waits for it does not
    // hold the pane back.
    session.emplace(core::session::Session{
        .profile_path = alice_dir.path(),
        .client = *alice,
        .verification_requests = std::move(verification_sender),
        .notifications = std::move(notification_sender),
        .first_sync_done = std::make_shared<std::atomic<bool>>(true),
    });
  }

  void TearDown() override {
    // The window goes first; settle then runs the handlers that are ready while the server,
    // clients and session still exist.
    host.reset();
    settle();
  }

  matrix::client::Client login(const std::string& name, const std::filesystem::path& dir) {
    matrix::client::ClientBuilder builder;
    // A single attempt and a 10 s limit make a failed request show up quickly instead of being
    // retried. The low kdf limits keep opening the store cheap.
    builder.homeserver_url(server.base_url())
        .store(dir, "a test store passphrase", matrix::store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}})
        .request_timeout(10s)
        .retry_policy({.max_attempts = 1});
    auto built = builder.build(io.get_executor());
    if (!built) throw std::runtime_error(built.error().chain_text());
    auto status = run(built->login_password(name, name + "-password", "Test PC"));
    if (!status) throw std::runtime_error(status.error().chain_text());
    return std::move(*built);
  }

  // Runs `task` to its end while the window's own tasks, which never run out of work, go on beside it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The lambda holds out and task by reference. That works because this frame stays until the
    // value is there; an exception from the task is rethrown by the handler and leaves through
    // run_one_for to the caller.
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    // An io context that ran out of work stays stopped, and would run nothing more without this.
    io.restart();
    while (!out)
      io.run_one_for(50ms);
    return std::move(*out);
  }

  // The path is relative to the client API prefix, and ids inside it must already be escaped with
  // path_segment. An error answer is thrown with its full chain.
  boost::json::value call(matrix::client::Client& client, matrix::http::Method method, const std::string& path,
                          boost::json::object body = {}) {
    matrix::http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    auto answer = run(client.http().request(std::move(request)));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return std::move(*answer);
  }

  // Alice's channel, which Bob has joined; Alice's client knows it after one sync.
  std::string shared_room(const std::string& name = "Lounge") {
    // The public_chat preset lets Bob join without an invitation.
    auto created = call(*alice, matrix::http::Method::post, "/createRoom",
                        boost::json::object{{"preset", "public_chat"}, {"name", name}});
    std::string room_id(created.at("room_id").as_string());
    call(*bob, matrix::http::Method::post, "/join/" + matrix::http::path_segment(room_id));
    sync_alice();
    return room_id;
  }

  std::string send(matrix::client::Client& client, const std::string& room_id, boost::json::object content) {
    // The counter goes up before use, giving t1, t2 and so on across both clients. Matrix treats a
    // repeated transaction id from the same device as a resend, so a reused one would yield the
    // old event instead of a new message.
    auto answer =
        call(client, matrix::http::Method::put,
             "/rooms/" + matrix::http::path_segment(room_id) + "/send/m.room.message/t" + std::to_string(++txn_),
             std::move(content));
    return std::string(answer.at("event_id").as_string());
  }
  std::string send_text(matrix::client::Client& client, const std::string& room_id, const std::string& body) {
    return send(client, room_id, {{"msgtype", "m.text"}, {"body", body}});
  }

  void sync_alice() {
    auto changes = run(alice->sync_once({}));
    if (!changes) throw std::runtime_error(changes.error().chain_text());
  }

  // The pane of `room_id` under a provider of the session, not yet settled.
  void mount(const std::string& room_id, const std::string& name = "Lounge") {
    // The name and the member count come from here, not from the server, so a room with another
    // name needs it passed in.
    core::sync::RoomSummary summary{.room_id = room_id, .name = name, .joined_members = 2};
    auto pane = conversation_view(workspace::ConversationSlot{.session = *session, .room = summary});
    host = std::make_unique<HeadlessHost>(
        io.get_executor(), reactive::component(Provided, ProvidedProps{.session = *session, .children = pane}));
    host->start();
  }

  // Runs handlers until none is ready, without waiting for timers or the network. Use run_until
  // for anything that needs an answer from the server.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = 20s) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(10ms);
    // Asked once more after the loop, so a condition met in the last slice still counts. A
    // condition that stays false turns the call into a plain pause of the given length.
    return done();
  }
  // Syncs Alice until `done`, for changes that reach her only through the server.
  template <class Done>
  bool sync_until(Done done) {
    // At most 40 rounds of one sync and up to 250 ms of waiting, so about 10 s plus the time of
    // the syncs. A condition that already holds costs no sync.
    for (int i = 0; i < 40 && !done(); ++i) {
      sync_alice();
      run_until(done, 250ms);
    }
    return done();
  }

  // A missing element is recorded as a failure, and the root stands in for it so that the test can
  // go on without reading an empty optional.
  HeadlessHost::NodeId find(std::string_view selector) {
    auto id = host->find(selector);
    EXPECT_TRUE(id.has_value()) << selector;
    return id.value_or(HeadlessHost::root);
  }
  std::size_t count(std::string_view selector) { return host->find_all(selector).size(); }
  std::vector<std::string> texts(std::string_view selector) {
    std::vector<std::string> out;
    for (auto id : host->find_all(selector))
      out.push_back(host->text(id));
    return out;
  }
  // Matches a part of the script text, so a test need not know the whole script.
  bool evaluated(std::string_view part) {
    for (const auto& e : host->evaluations())
      if (e.script.find(part) != std::string::npos) return true;
    return false;
  }

  // Declared first and so destroyed last, because the clients and the window are built on its
  // executor.
  boost::asio::io_context io;
  homeserver::Homeserver server;
  zirk::testing::TempDir alice_dir{"zirk-chat-alice"}, bob_dir{"zirk-chat-bob"};
  std::optional<matrix::client::Client> alice, bob;
  std::optional<core::session::Session> session;
  std::unique_ptr<HeadlessHost> host;
  int txn_ = 0;
};

}  // namespace zirk::app::chat::testing
