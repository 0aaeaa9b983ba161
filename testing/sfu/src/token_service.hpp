#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "matrix/http/client.hpp"
#include "sfu/test_sfu.hpp"

namespace zirk::sfu {

struct HttpReply {
  int status = 200;
  std::string body;
};

// `POST /sfu/get`: checks the Matrix OpenID token in `body` with the homeserver that issued it and answers the call
// server's URL with an access token for the Matrix room, or a Matrix-style error.
boost::asio::awaitable<HttpReply> issue_call_token(const SfuOptions& options, const matrix::http::Client& http,
                                                   std::string body, std::string ws_url);

}  // namespace zirk::sfu
