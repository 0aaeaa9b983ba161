#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 standing in for a homeserver in the transport tests. It runs a thread
// per connection with blocking I/O: simple to reason about, and fast enough for a handful of requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/http/client.hpp"

namespace zirk::matrix::http::testing {

struct StubRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct StubReply {
  int status = 200;
  Headers headers;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Never answer: hold the connection until the server stops.
  bool hang = false;
  // Close the connection after answering without announcing it, as servers do with idle keep-alive connections.
  bool close_after = false;
};

struct StubTls {
  std::string cert_pem;
  std::string key_pem;
};

class StubHttpServer {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit StubHttpServer(Handler handler, std::optional<StubTls> tls = std::nullopt);
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  int connections() const;
  int requests() const;
  std::vector<StubRequest> received() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port();

}  // namespace zirk::matrix::http::testing
