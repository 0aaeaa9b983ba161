#pragma once

// The server's own view of an HTTP exchange, so route handlers never see Beast.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/result.hpp"

namespace zirk::homeserver {

// The largest request body the server reads (media uploads included).
inline constexpr std::size_t max_request_body_bytes = 64 * 1024 * 1024;

struct Request {
  std::string method;
  std::string path;
  // Percent-decoded path segments.
  std::vector<std::string> segments;
  // Percent-decoded query parameters; a repeated name keeps every value in order.
  std::multimap<std::string, std::string> query;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string access_token;
  std::string remote_address;

  std::optional<std::string> query_param(const std::string& name) const;
  std::string header(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Response json_response(int status, const boost::json::value& body);
Response ok(const boost::json::value& body = boost::json::object());

// A Matrix error as an Error whose causes carry the HTTP status, errcode and message (and any extra fields).
Error api_error(int status, std::string errcode, std::string message);
Response error_response(const Error& error);

// Turns a Result into its value or returns its error as the handler's response.
#define HS_TRY(name, expr)                                          \
  auto name##_result = (expr);                                      \
  if (!name##_result) return error_response(name##_result.error()); \
  auto name = std::move(*name##_result)

#define HS_CHECK(expr)                                                \
  do {                                                                \
    auto check_status_ = (expr);                                      \
    if (!check_status_) return error_response(check_status_.error()); \
  } while (0)

// Strict reading of request bodies.
Result<boost::json::object> json_body(const Request& request);
Result<std::string> get_string(const boost::json::object& object, std::string_view key);
Result<std::optional<std::string>> opt_string(const boost::json::object& object, std::string_view key);
Result<std::optional<boost::json::object>> opt_object(const boost::json::object& object, std::string_view key);
Result<std::optional<bool>> opt_bool(const boost::json::object& object, std::string_view key);
Result<std::optional<std::int64_t>> opt_int(const boost::json::object& object, std::string_view key);
Result<std::optional<boost::json::array>> opt_array(const boost::json::object& object, std::string_view key);
Result<std::vector<std::string>> opt_string_array(const boost::json::object& object, std::string_view key);

}  // namespace zirk::homeserver
