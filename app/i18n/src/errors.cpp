#include "app/i18n/errors.hpp"

#include <algorithm>

#include "app/i18n/translate.hpp"

namespace zirk::app::i18n {

namespace {

bool has_errcode(const Error& error, std::string_view errcode) {
  return error.matrix && error.matrix->errcode == errcode;
}

// What the homeserver wrote beside its error code; the only place its wording is read, for cases that have no code
// of their own.
bool server_says(const Error& error, std::string_view words) {
  return error.matrix && error.matrix->error.find(words) != std::string::npos;
}

bool has_context(const Error& error, std::string_view phrase) {
  return std::ranges::any_of(error.chain(),
                             [&](const std::string& link) { return link.find(phrase) != std::string::npos; });
}

// Failures on the way to the server and back, before any answer: the server could not be reached. A failure while
// reading an answer's body, or a cancelled request, is not.
bool unreachable(const Error& error) {
  switch (error.transport) {
    case TransportKind::dns:
    case TransportKind::connect:
    case TransportKind::tls:
    case TransportKind::timeout:
      return true;
    case TransportKind::none:
    case TransportKind::body:
    case TransportKind::cancelled:
      return false;
  }
  return false;
}

// The known situations, first match wins: an error that is both rate-limited and forbidden reads as rate-limited,
// and a forbidden login as a wrong password rather than a missing permission.
std::optional<std::string_view> known_sentence(const Error& error) {
  if (server_says(error, "cannot invite user that is joined")) return "They're already a member.";
  if (has_errcode(error, "M_LIMIT_EXCEEDED")) return "Too many attempts. Try again in a moment.";
  if (has_errcode(error, "M_UNKNOWN_TOKEN")) return "Your session has expired. Sign in again.";
  if (server_says(error, "Invalid username or password") || server_says(error, "Invalid password") ||
      (has_errcode(error, "M_FORBIDDEN") && has_context(error, "login failed"))) {
    return "Wrong username or password.";
  }
  if (has_errcode(error, "M_FORBIDDEN")) return "You don't have permission to do that.";
  if (has_errcode(error, "M_NOT_FOUND")) return "Not found on the server.";
  if (unreachable(error)) return "Can't reach the server. Check your connection and try again.";
  return std::nullopt;
}

constexpr std::string_view missing_suffix = " doesn't exist on this server";
constexpr std::string_view inviting_prefix = "inviting ";

}  // namespace

std::string localize_error_part(Language language, std::string_view part) {
  if (language == Language::En) return std::string(part);
  if (auto italian = lookup_translation(part)) return std::string(*italian);
  if (part.ends_with(missing_suffix)) {
    return tr(language, "{} doesn't exist on this server", {part.substr(0, part.size() - missing_suffix.size())});
  }
  if (part.starts_with(inviting_prefix)) return tr(language, "inviting {}", {part.substr(inviting_prefix.size())});
  return std::string(part);
}

std::string friendly_error(Language language, const Error& error) {
  if (auto sentence = known_sentence(error)) return tr_string(language, *sentence);
  std::string out;
  for (std::size_t i = 0; i < error.chain().size(); ++i) {
    if (i > 0) out.append(": ");
    out.append(localize_error_part(language, error.chain()[i]));
  }
  return out;
}

std::string friendly_error(const Error& error) {
  return friendly_error(ui_language(), error);
}

}  // namespace zirk::app::i18n
