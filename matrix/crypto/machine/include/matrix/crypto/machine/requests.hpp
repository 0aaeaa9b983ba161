#pragma once

#include <string>

#include <boost/json/object.hpp>

// Requests the crypto machine asks its caller to send. The caller sends each one and hands the server's response
// back through `OlmMachine::mark_request_as_sent` with the request's id.
namespace zirk::matrix::crypto {

enum class RequestKind {
  keys_upload,            // POST /_matrix/client/v3/keys/upload
  keys_query,             // POST /_matrix/client/v3/keys/query
  keys_claim,             // POST /_matrix/client/v3/keys/claim
  to_device,              // PUT /_matrix/client/v3/sendToDevice/{event_type}/{id}
  device_signing_upload,  // POST /_matrix/client/v3/keys/device_signing/upload, under user-interactive auth
  signatures_upload,      // POST /_matrix/client/v3/keys/signatures/upload
};

struct OutgoingRequest {
  // Unique per request; for to-device messages it is also the transaction id, so a resend is not delivered twice.
  std::string id;
  RequestKind kind = RequestKind::keys_upload;
  // The to-device event type; empty for the other kinds.
  std::string event_type;
  boost::json::object body;
};

}  // namespace zirk::matrix::crypto
