/*
 * Sends one blocking HTTP request at a time over a loopback connection that is opened on first use
 * and kept for the next request. request() builds the message and attempt() connects if needed,
 * writes, reads and parses. The socket and the read buffer outlive a single exchange, and a failed
 * exchange discards the socket so that the next one starts on a new connection.
 */
#include "http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

namespace zirk::homeserver::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpClient::Impl {
  std::uint16_t port;
  asio::io_context io;
  // Empty means not connected, and the next attempt() then connects.
  std::optional<tcp::socket> socket;
  // Kept between reads because a read may take in bytes beyond the current message.
  boost::beast::flat_buffer buffer;

  Result<HttpResponse> attempt(const http::request<http::string_body>& message) {
    boost::system::error_code ec;
    if (!socket) {
      // Connected as a local first, so a failed connect leaves the member empty.
      tcp::socket fresh(io);
      fresh.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
      if (ec) return Error("connecting: " + ec.message());
      socket.emplace(std::move(fresh));
      // Leftover bytes from the previous connection would otherwise be parsed as the start of the
      // new response.
      buffer.clear();
    }
    http::write(*socket, message, ec);
    if (ec) {
      socket.reset();
      return Error("writing the request: " + ec.message());
    }
    http::response_parser<http::string_body> parser;
    // Raises the parser's default limit to 268,435,456 bytes, since a larger body would make the
    // read fail.
    parser.body_limit(256 * 1024 * 1024);
    http::read(*socket, buffer, parser, ec);
    if (ec) {
      socket.reset();
      return Error("reading the response: " + ec.message());
    }
    auto& reply = parser.get();
    HttpResponse response;
    response.status = static_cast<int>(reply.result_int());
    response.content_type = std::string(reply[http::field::content_type]);
    response.body = reply.body();
    boost::system::error_code json_ec;
    response.json = boost::json::parse(response.body, json_ec);
    if (json_ec) response.json = nullptr;
    // The server has announced that it will close this connection, so reusing it would fail the
    // next request.
    if (!reply.keep_alive()) socket.reset();
    return response;
  }
};

HttpClient::HttpClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
}

// Defined here because unique_ptr needs the complete Impl type to delete it.
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                                         const std::string& access_token, const std::string& content_type) {
  http::request<http::string_body> message{http::string_to_verb(method), target, 11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  if (!access_token.empty()) message.set(http::field::authorization, "Bearer " + access_token);
  if (!body.empty()) message.set(http::field::content_type, content_type);
  message.body() = body;
  // Sets the length header from the body, so it must come after the body is assigned.
  message.prepare_payload();
  // No retry: the server never closes an idle connection, so a failure is what the test is looking at.
  return impl_->attempt(message);
}

}  // namespace zirk::homeserver::test
