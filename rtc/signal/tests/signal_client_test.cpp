/*
 * Drives SignalClient against a call server running inside the test process, covering joining,
 * track changes, lost connections and refusals. The client coroutines run on one background
 * thread, while each test body stays on the main thread and blocks in run() until a coroutine
 * delivers its value. Tests act through a client or directly on the server, then read the
 * resulting events in order from each client's receiver. Reading consumes events, so the order of
 * the next() and update_of() calls matters.
 */
#include "rtc/signal/signal_client.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/time.hpp"
#include "sfu/test_sfu.hpp"

namespace zirk::rtc::signal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An upper limit for a single wait, well above the ping timeout and the reconnect delays used
// here, so it should only run out when something is broken.
constexpr auto event_wait = 10s;
const std::string room = "!call:localhost";

// The client against the loopback call server, its tasks on one background thread.
class SignalClientTest : public ::testing::Test {
 protected:
  SignalClientTest() : sfu_(sfu_options()) {}

  // Short ping times let the missing pong test finish in seconds. Static, because the constructor
  // calls it while members are still being initialised.
  static sfu::SfuOptions sfu_options() {
    sfu::SfuOptions options;
    options.ping_interval_s = 1;
    options.ping_timeout_s = 2;
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(sfu_.start());
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Clients first, then the server, so every session task ends and the executor runs out of work.
    run([this]() -> asio::awaitable<int> {
      clients_.clear();
      co_return 0;
    }());
    sfu_.stop();
    // Until the guard is gone, io_.run() does not return and the join below would wait forever.
    work_.reset();
    thread_.join();
  }

  // Runs `task` on the background thread and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    // An exception thrown by the task reaches the completion handler, goes into the promise, and
    // is rethrown by get() in the test. Calling this from the background thread would deadlock, as
    // get() would block the only thread able to run the task.
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // A void promise is fulfilled without an argument, so it needs its own branch.
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise.set_value();
          } else {
            promise.set_value(co_await std::move(task));
          }
        },
        [&](std::exception_ptr failure) {
          if (failure) promise.set_exception(failure);
        });
    return future.get();
  }

  // The waits run 50, 100, 200, 200 ms and so on. Eight attempts spend 1350 ms waiting in total
  // and three spend 350 ms, plus the time taken by the attempts themselves.
  ConnectOptions quick_reconnect(int attempts = 8) {
    ConnectOptions options;
    options.reconnect_attempts = attempts;
    options.reconnect_delay = 50ms;
    options.max_reconnect_delay = 200ms;
    return options;
  }

  Result<Joined> connect(const std::string& identity, ConnectOptions options = {}) {
    return connect_with(sfu_.ws_url(), sfu_.mint_token(identity, room), std::move(options));
  }

  Result<Joined> connect_with(std::string url, std::string token, ConnectOptions options = {}) {
    auto joined = run(SignalClient::connect(io_.get_executor(), std::move(url), std::move(token), std::move(options)));
    // Keeps a reference so that TearDown() decides when the last one goes, even if the test body
    // has returned early on a failed assertion.
    if (joined) clients_.push_back(joined->client);
    return joined;
  }

  // The next event of `events` that is an `E`, skipping others; fails the test after `event_wait`.
  template <class E>
  std::optional<E> next(runtime::BroadcastReceiver<SignalEvent>& events) {
    return run([&]() -> asio::awaitable<std::optional<E>> {
      auto found = co_await runtime::timeout(event_wait, [&]() -> asio::awaitable<std::optional<E>> {
        for (;;) {
          auto item = co_await events.recv();
          // An item that is neither an event nor Closed just sends the loop round again.
          if (auto* event = std::get_if<SignalEvent>(&item)) {
            if (auto* wanted = std::get_if<E>(event)) co_return *wanted;
          } else if (std::holds_alternative<runtime::Closed>(item)) {
            co_return std::nullopt;
          }
        }
      }());
      co_return found ? *found : std::nullopt;
    }());
  }

  // The next participant update that mentions `identity`.
  std::optional<ParticipantInfo> update_of(runtime::BroadcastReceiver<SignalEvent>& events,
                                           const std::string& identity) {
    // The time limit applies to each update separately, so a stream of updates about others can
    // make the whole search last longer.
    while (auto update = next<ParticipantUpdate>(events)) {
      for (const auto& participant : update->participants) {
        if (participant.identity == identity) return participant;
      }
    }
    return std::nullopt;
  }

  Status send(SignalClient& client, SignalRequest request) { return run(client.send(std::move(request))); }

  sfu::TestSfu sfu_;
  asio::io_context io_;
  // Keeps io_.run() going while no coroutine is pending, such as between two steps of a test.
  // Declared after io_, which it is built from.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::shared_ptr<SignalClient>> clients_;
};

TEST_F(SignalClientTest, TwoParticipantsJoinAndSeeEachOther) {
  auto alice = connect("@alice:localhost:ALICE");
  ASSERT_TRUE(alice) << alice.error().chain_text();
  EXPECT_EQ(alice->join.room_name, room);
  EXPECT_EQ(alice->join.participant.identity, "@alice:localhost:ALICE");
  EXPECT_FALSE(alice->join.participant.sid.empty());
  // Alice is first in the room, so her list is empty. Bob's list below holds alice but not
  // himself.
  EXPECT_TRUE(alice->join.other_participants.empty());
  EXPECT_TRUE(alice->join.ice_servers.empty());
  EXPECT_EQ(alice->join.ping_interval, 1);
  EXPECT_EQ(alice->join.ping_timeout, 2);

  auto bob = connect("@bob:localhost:BOB");
  ASSERT_TRUE(bob) << bob.error().chain_text();
  ASSERT_EQ(bob->join.other_participants.size(), 1u);
  EXPECT_EQ(bob->join.other_participants[0].identity, "@alice:localhost:ALICE");

  // Alice hears of bob through an update, since her own join response was sent before he arrived.
  auto seen = update_of(alice->events, "@bob:localhost:BOB");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sid, bob->join.participant.sid);
  EXPECT_EQ(seen->state, ParticipantState::active);
}

TEST_F(SignalClientTest, PublishMuteUnpublishAndLeaveReachTheOthers) {
  auto alice = connect("@alice:localhost:ALICE");
  ASSERT_TRUE(alice);
  auto bob = connect("@bob:localhost:BOB");
  ASSERT_TRUE(bob);

  // The client picks the cid and the server picks the sid. TrackPublished links the two, and the
  // sid is what muting and unpublishing refer to afterwards.
  AddTrack microphone{"mic-1", "microphone", TrackType::audio,   TrackSource::microphone, 0,
                      0,       false,        EncryptionType::gcm};
  ASSERT_TRUE(send(*alice->client, microphone));
  auto published = next<TrackPublished>(alice->events);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->cid, "mic-1");
  EXPECT_EQ(published->track.source, TrackSource::microphone);
  EXPECT_EQ(published->track.encryption, EncryptionType::gcm);
  const std::string track_sid = published->track.sid;

  // Each update_of() call takes the next unread update naming alice. The checks on bob's side
  // therefore have to follow the order of the changes: published, muted, unpublished, gone.
  auto with_track = update_of(bob->events, "@alice:localhost:ALICE");
  ASSERT_TRUE(with_track);
  ASSERT_EQ(with_track->tracks.size(), 1u);
  EXPECT_EQ(with_track->tracks[0].sid, track_sid);
  EXPECT_FALSE(with_track->tracks[0].muted);

  ASSERT_TRUE(send(*alice->client, Mute{track_sid, true}));
  auto muted = update_of(bob->events, "@alice:localhost:ALICE");
  ASSERT_TRUE(muted);
  ASSERT_EQ(muted->tracks.size(), 1u);
  EXPECT_TRUE(muted->tracks[0].muted);
  // The version has to grow with each change, so that a receiver can tell a newer update from an
  // older one.
  EXPECT_GT(muted->version, with_track->version);

  ASSERT_TRUE(sfu_.unpublish("@alice:localhost:ALICE", track_sid));
  auto unpublished = next<TrackUnpublished>(alice->events);
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(unpublished->track_sid, track_sid);
  auto without_track = update_of(bob->events, "@alice:localhost:ALICE");
  ASSERT_TRUE(without_track);
  EXPECT_TRUE(without_track->tracks.empty());

  // leave() can return before the session has ended, hence the wait for Disconnected.
  run(alice->client->leave());
  auto ended = next<Disconnected>(alice->events);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, DisconnectReason::client_initiated);
  auto gone = update_of(bob->events, "@alice:localhost:ALICE");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state, ParticipantState::disconnected);
  EXPECT_EQ(sfu_.identities(room), std::vector<std::string>{"@bob:localhost:BOB"});
  // By the time Disconnected is emitted the connection has been dropped, so a later send gets an
  // error instead of hanging.
  EXPECT_FALSE(send(*alice->client, Mute{track_sid, false}));
}

TEST_F(SignalClientTest, PingsFollowTheJoinResponseAndAMissingPongReconnects) {
  auto alice = connect("@alice:localhost:ALICE", quick_reconnect());
  ASSERT_TRUE(alice);
  const auto deadline = std::chrono::steady_clock::now() + event_wait;
  // Two pongs at one ping per second take about two seconds. The loop has its own deadline, and
  // the check after it reports a server that never got that far.
  while (sfu_.pongs_sent() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(sfu_.pongs_sent(), 2u);
  EXPECT_GE(alice->client->rtt_ms(), 0);
  // Pongs are handled inside the client and do not become events, so the receiver must still be
  // empty.
  EXPECT_FALSE(alice->events.try_recv()) << "an answered session does not reconnect";

  // The client checks for silence once a second against a limit of two, so Reconnecting should
  // follow within about three seconds.
  sfu_.set_answer_pings(false);
  ASSERT_TRUE(next<Reconnecting>(alice->events));
  // Switched back on before the client returns, or the new connection would time out in the same
  // way.
  sfu_.set_answer_pings(true);
  auto back = next<Reconnected>(alice->events);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->rejoined) << "the server still held the session, so it resumed";
  EXPECT_EQ(sfu_.identities(room), std::vector<std::string>{"@alice:localhost:ALICE"});
  // Sending works only if the new connection has replaced the old one for writes, and the reply
  // shows that reading moved over too.
  EXPECT_TRUE(send(*alice->client, AddTrack{"cam", "camera", TrackType::video, TrackSource::camera, 640, 480}));
  EXPECT_TRUE(next<TrackPublished>(alice->events));
}

TEST_F(SignalClientTest, ServerRestartRejoinsAndAServerThatStaysDownDisconnects) {
  auto alice = connect("@alice:localhost:ALICE", quick_reconnect());
  ASSERT_TRUE(alice);
  // The client keeps the URL it was given, so the restarted server has to listen on the same port
  // to be found.
  const auto port = sfu_.port();

  sfu_.stop();
  ASSERT_TRUE(next<Reconnecting>(alice->events));
  ASSERT_TRUE(sfu_.start(port));
  auto back = next<Reconnected>(alice->events);
  ASSERT_TRUE(back);
  // The resume is tried first and refused, and the fresh join follows in the same attempt. A
  // filled `rejoined` is how the caller learns that its earlier session state no longer holds.
  ASSERT_TRUE(back->rejoined) << "a restarted server forgot the session: the client joins afresh";
  EXPECT_EQ(back->rejoined->participant.identity, "@alice:localhost:ALICE");
  EXPECT_EQ(sfu_.identities(room), std::vector<std::string>{"@alice:localhost:ALICE"});

  // With the server down for good, a session that leaves ends at once and one that waits gives up.
  auto bob = connect("@bob:localhost:BOB", quick_reconnect(3));
  ASSERT_TRUE(bob);
  sfu_.stop();
  ASSERT_TRUE(next<Reconnecting>(alice->events));
  ASSERT_TRUE(next<Reconnecting>(bob->events));
  // There is no connection to say goodbye on, so this only sets the flag. The retry loop sees it
  // before its next attempt and ends the session as left, not as failed.
  run(alice->client->leave());
  auto left = next<Disconnected>(alice->events);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->reason, DisconnectReason::client_initiated);
  // Bob uses up his three attempts. The message then carries the error of the last one, which is
  // why it must not be empty.
  auto ended = next<Disconnected>(bob->events);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->message.empty());
  EXPECT_FALSE(send(*bob->client, Mute{"TR_1", true}));
}

TEST_F(SignalClientTest, MalformedServerMessagesAreDroppedAndTheSessionGoesOn) {
  auto alice = connect("@alice:localhost:ALICE", quick_reconnect());
  ASSERT_TRUE(alice);
  // The first four fail to decode and are skipped with the connection left open. The last, at
  // 2,097,152 bytes, fails the read itself and so costs the connection.
  const std::vector<Bytes> garbage = {
      {0xff, 0xff, 0xff, 0xff, 0xff},  // a varint that never ends
      {0x0a, 0x10, 0x01},              // a join response cut short
      {},                              // no message at all
      {0x0a, 0x02, 0x12, 0x7f},        // a nested length past the end
      Bytes(2 << 20, 0x00),            // larger than any signal message may be
  };
  for (const auto& bytes : garbage)
    sfu_.send_raw("@alice:localhost:ALICE", bytes);

  // The oversized message ends the connection; the client resumes and still hears of bob.
  ASSERT_TRUE(next<Reconnecting>(alice->events));
  auto back = next<Reconnected>(alice->events);
  ASSERT_TRUE(back);
  // Losing the socket leaves the server's session in place, so the client resumes and gets no new
  // join response.
  EXPECT_FALSE(back->rejoined);
  auto bob = connect("@bob:localhost:BOB");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(update_of(alice->events, "@bob:localhost:BOB"));
}

TEST_F(SignalClientTest, ServerLeaveEndsTheSessionWithItsReason) {
  auto alice = connect("@alice:localhost:ALICE");
  ASSERT_TRUE(alice);
  // The disconnect action makes the outcome final, so the client ends without a single attempt to
  // reconnect. The reason's name is added to the message, which the last check looks for.
  sfu_.send_raw("@alice:localhost:ALICE",
                encode_response(Leave{DisconnectReason::room_deleted, LeaveAction::disconnect}));
  auto ended = next<Disconnected>(alice->events);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, DisconnectReason::room_deleted);
  EXPECT_NE(ended->message.find("RoomDeleted"), std::string::npos);
}

TEST_F(SignalClientTest, SameIdentityJoiningAgainEndsTheOlderSession) {
  auto first = connect("@alice:localhost:ALICE");
  ASSERT_TRUE(first);
  auto second = connect("@alice:localhost:ALICE");
  ASSERT_TRUE(second);
  auto ended = next<Disconnected>(first->events);
  ASSERT_TRUE(ended);
  // Nothing in the client produces this reason by itself, so it must have come in the server's
  // Leave.
  EXPECT_EQ(ended->reason, DisconnectReason::duplicate_identity);
}

TEST_F(SignalClientTest, RefusedConnections) {
  sfu::SfuOptions other;
  other.api_secret = "another-secret";
  // This server is not started. It only signs tokens with a different secret, which the running
  // server must reject.
  sfu::TestSfu forger(other);
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    const char* expected;
  };
  // Each expected text is matched as a part of the error chain, because connect() puts its own
  // context in front. The cases fail at different stages: parsing the URL, the rule against
  // unencrypted connections, the TLS handshake, and the server's 401 answer.
  const std::vector<Case> cases = {
      {"forged token", sfu_.ws_url(), forger.mint_token("@mallory:localhost:M", room),
       "refused the connection (401): access token signature does not match"},
      {"expired token", sfu_.ws_url(), sfu_.mint_token("@alice:localhost:A", room, "", -1s), "(401)"},
      {"no token", sfu_.ws_url(), "", "(401)"},
      {"plain ws to another machine", "ws://192.0.2.1:7880", sfu_.mint_token("@alice:localhost:A", room),
       "unencrypted call server connections are only allowed to this machine"},
      {"plain ws to a name under localhost", "ws://call.localhost:" + std::to_string(sfu_.port()),
       sfu_.mint_token("@alice:localhost:A", room),
       "unencrypted call server connections are only allowed to this machine"},
      {"not a URL", "call server", "token-never-sent", "invalid call server URL"},
      {"wss to a server without TLS", "wss://127.0.0.1:" + std::to_string(sfu_.port()),
       sfu_.mint_token("@alice:localhost:A", room), "TLS handshake failed"},
  };
  for (const auto& c : cases) {
    auto joined = connect_with(c.url, c.token);
    ASSERT_FALSE(joined) << c.name;
    EXPECT_NE(joined.error().chain_text().find(c.expected), std::string::npos)
        << c.name << ": " << joined.error().chain_text();
    // Searching for an empty string always succeeds at position 0, so the case without a token has
    // to skip this check.
    if (!c.token.empty()) {
      EXPECT_EQ(joined.error().chain_text().find(c.token), std::string::npos) << c.name << ": the token stays out";
    }
  }
}

}  // namespace
}  // namespace zirk::rtc::signal
