#pragma once

// A small synchronous HTTP/1.1 client over one keep-alive loopback connection, for driving the homeserver in tests.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace zirk::homeserver::test {

struct HttpResponse {
  int status = 0;
  std::string content_type;
  std::string body;
  // The body parsed as JSON, or null when it is not JSON.
  boost::json::value json;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();

  Result<HttpResponse> request(const std::string& method, const std::string& target, const std::string& body = {},
                               const std::string& access_token = {},
                               const std::string& content_type = "application/json");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::homeserver::test
