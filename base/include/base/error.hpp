#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirk {

// How a request failed below the HTTP layer, so callers can tell an unreachable server from a slow one without
// reading message text.
enum class TransportKind { none, dns, connect, tls, timeout, body, cancelled };

// What a Matrix homeserver said about a failed request.
struct MatrixCause {
  std::string errcode;
  std::string error;
  std::optional<std::int64_t> retry_after_ms;
  bool soft_logout = false;
  // The user-interactive authentication body (flows, params, session, completed) as JSON text, when the server
  // asked for more authentication.
  std::string uia_json;
};

// An error: a chain of context phrases, outermost first, ending in the innermost message, plus the structured causes
// that callers branch on.
class Error {
 public:
  explicit Error(std::string message);

  // Adds an outer context phrase: the caller's view of what was being done.
  Error& context(std::string phrase) &;
  Error&& context(std::string phrase) &&;

  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost phrase: what actually went wrong.
  const std::string& message() const { return chain_.back(); }
  // The chain joined with ": ", outermost first.
  std::string chain_text() const;

  std::optional<int> http_status;
  std::optional<MatrixCause> matrix;
  TransportKind transport = TransportKind::none;
  std::optional<int> os_errno;

 private:
  std::vector<std::string> chain_;
};

// An error for a failed operating-system call: the system's text for `code`, with `os_errno` set so that callers can
// branch on the code.
Error os_error(int code);

}  // namespace zirk
