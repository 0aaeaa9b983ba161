#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace zirk::sfu {

struct SfuOptions {
  // The key and secret that sign access tokens. Tests and the local setup use these; nothing else should.
  std::string api_key = "zirk-test-key";
  std::string api_secret = "zirk-test-secret-not-for-production";
  // The homeserver whose OpenID tokens the token service accepts (its base URL and server name); the token service
  // refuses every request while it is empty.
  std::string homeserver_url;
  std::string homeserver_name;
  // What the join response asks of clients, in seconds.
  std::int32_t ping_interval_s = 5;
  std::int32_t ping_timeout_s = 15;
  // How long a participant whose connection dropped stays in its room, waiting to resume.
  std::chrono::milliseconds resume_grace{10'000};
};

// A loopback call server: the signalling of the LiveKit protocol at `/rtc` (rooms, participants, tracks, mute, ping,
// resume) and the Matrix call token service at `/sfu/get`, on one port of 127.0.0.1.
class TestSfu {
 public:
  explicit TestSfu(SfuOptions options = {});
  ~TestSfu();
  TestSfu(const TestSfu&) = delete;
  TestSfu& operator=(const TestSfu&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port) and serves on background threads. A stopped server starts
  // again with no rooms, as a restarted one would.
  Status start(std::uint16_t port = 0);
  // Closes the listener and every connection without a word to the clients, as a crash would, and joins the threads.
  void stop();

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT", what clients connect to; "http://127.0.0.1:PORT", the token service's base URL.
  std::string ws_url() const;
  std::string http_url() const;

  // An access token for `identity` in `room`, signed with the server's secret.
  std::string mint_token(const std::string& identity, const std::string& room, const std::string& name = {},
                         std::chrono::seconds lifetime = std::chrono::hours(6)) const;

  // What tests stage and inspect.
  void set_answer_pings(bool answer);
  void send_raw(const std::string& identity, const Bytes& bytes);
  Status unpublish(const std::string& identity, const std::string& track_sid);
  std::vector<std::string> identities(const std::string& room) const;
  // Pings answered since the server started.
  std::size_t pongs_sent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::sfu
