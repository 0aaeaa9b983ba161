#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirk::reactive {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request the page made under its own origin.
struct Request {
  std::string method;
  // Path and optional query, as the page sent it (not percent-decoded).
  std::string uri;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Answers one request, now or later; copies share the one answer, and only the first `respond` counts.
class Responder {
 public:
  explicit Responder(std::function<void(Response)> send);
  // False when the request was answered already.
  bool respond(Response response) const;
  bool answered() const;

 private:
  struct State {
    std::function<void(Response)> send;
    bool answered = false;
  };
  std::shared_ptr<State> state_;
};

using RequestHandler = std::function<void(const Request&, Responder)>;

// The first segment of the URI's path, taken without percent decoding: "zirk-media" for "/zirk-media/a?b".
std::string_view first_path_segment(std::string_view uri);

}  // namespace zirk::reactive
