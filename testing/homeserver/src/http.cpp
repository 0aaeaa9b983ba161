/*
 * Turns HTTP requests into checked values and errors into Matrix-style JSON responses. A handler
 * first passes the request through json_body, then reads fields from the resulting object with
 * get_string or the opt_ readers. These report failures as an Error built by api_error, which
 * carries a status and an errcode. The HS_TRY and HS_CHECK macros hand such an Error to
 * error_response and return from the handler, so the readers themselves never build a Response. No
 * state is kept between calls.
 */
#include "http.hpp"

namespace zirk::homeserver {

// A repeated name yields a single value here; a caller that needs all of them has to read `query`
// itself.
std::optional<std::string> Request::query_param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// An absent header and an empty one both come back as an empty string.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Response json_response(int status, const boost::json::value& body) {
  Response response;
  response.status = status;
  response.body = boost::json::serialize(body);
  return response;
}

Response ok(const boost::json::value& body) {
  return json_response(200, body);
}

Error api_error(int status, std::string errcode, std::string message) {
  // This must copy `message`, because the text is needed again below, where it is moved into the
  // Matrix cause.
  Error error(message);
  error.http_status = status;
  error.matrix = MatrixCause{.errcode = std::move(errcode), .error = std::move(message)};
  return error;
}

Response error_response(const Error& error) {
  boost::json::object body;
  int status = error.http_status.value_or(500);
  // The stored authentication JSON becomes the base of the body, and the errcode fields are then
  // added on top. With an empty errcode it goes out without them.
  if (error.matrix && !error.matrix->uia_json.empty()) {
    body = boost::json::parse(error.matrix->uia_json).as_object();
  }
  if (error.matrix) {
    if (!error.matrix->errcode.empty()) {
      body["errcode"] = error.matrix->errcode;
      body["error"] = error.matrix->error;
    }
    if (error.matrix->retry_after_ms) body["retry_after_ms"] = *error.matrix->retry_after_ms;
    if (error.matrix->errcode == "M_UNKNOWN_TOKEN") body["soft_logout"] = error.matrix->soft_logout;
  } else {
    body["errcode"] = "M_UNKNOWN";
    // An error without a Matrix cause still gets an errcode, with its whole chain of causes as
    // text; its status is 500 unless one was set.
    body["error"] = error.chain_text();
  }
  return json_response(status, body);
}

Result<boost::json::object> json_body(const Request& request) {
  // An empty body counts as {}, so a missing required field is reported by the handler's own
  // checks, not as bad JSON.
  if (request.body.empty()) return boost::json::object();
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(request.body, ec);
  if (ec) return api_error(400, "M_NOT_JSON", "Content not JSON.");
  if (!value.is_object()) return api_error(400, "M_BAD_JSON", "Content must be a JSON object.");
  return std::move(value.as_object());
}

namespace {
Error bad_type(std::string_view key, std::string_view type) {
  return api_error(400, "M_BAD_JSON", "'" + std::string(key) + "' must be " + std::string(type));
}
}  // namespace

// Unlike the opt_ readers, an explicit null is a type error here, not a missing field.
Result<std::string> get_string(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return api_error(400, "M_MISSING_PARAM", "Missing '" + std::string(key) + "'");
  if (!it->value().is_string()) return bad_type(key, "a string");
  return std::string(it->value().as_string());
}

Result<std::optional<std::string>> opt_string(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string()) return bad_type(key, "a string");
  return std::optional<std::string>(std::string(it->value().as_string()));
}

Result<std::optional<boost::json::object>> opt_object(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::optional<boost::json::object>();
  if (!it->value().is_object()) return bad_type(key, "an object");
  return std::optional<boost::json::object>(it->value().as_object());
}

Result<std::optional<bool>> opt_bool(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::optional<bool>();
  if (!it->value().is_bool()) return bad_type(key, "a boolean");
  return std::optional<bool>(it->value().as_bool());
}

Result<std::optional<std::int64_t>> opt_int(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::optional<std::int64_t>();
  if (it->value().is_int64()) return std::optional<std::int64_t>(it->value().as_int64());
  // Unsigned values are accepted up to INT64_MAX, so the cast cannot overflow. A number written as
  // 5.0 parses as a double and is refused.
  if (it->value().is_uint64() && it->value().as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(it->value().as_uint64()));
  }
  return bad_type(key, "an integer");
}

Result<std::optional<boost::json::array>> opt_array(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::optional<boost::json::array>();
  if (!it->value().is_array()) return bad_type(key, "an array");
  return std::optional<boost::json::array>(it->value().as_array());
}

// Absent, null and [] all give an empty vector, so callers cannot tell them apart. One item that
// is not a string rejects the whole array.
Result<std::vector<std::string>> opt_string_array(const boost::json::object& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return bad_type(key, "an array of strings");
  for (const auto& item : it->value().as_array()) {
    if (!item.is_string()) return bad_type(key, "an array of strings");
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace zirk::homeserver
