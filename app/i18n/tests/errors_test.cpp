/*
 * Checks how an Error becomes the text shown to a user, in English and in Italian. Two helpers
 * build errors with a server cause or a transport cause, and table-driven tests pass each one to
 * friendly_error once per language. The first table holds situations that get a fixed sentence.
 * The second holds errors that fall through to their own chain, with the context phrase put in
 * front of the message. The last test covers localize_error_part, which translates one phrase at a
 * time.
 */
#include "app/i18n/errors.hpp"

#include <gtest/gtest.h>

namespace zirk::app::i18n {
namespace {

// The server's code ends up in two places: in the message text and in the structured cause. With
// "M_FORBIDDEN", "Nope" and the context "login failed", the chain reads "login failed:
// M_FORBIDDEN: Nope". The status is 403 whatever the code, so differing results in the tables come
// from the code, text and contexts, not from the status.
Error matrix_error(std::string errcode, std::string text, std::vector<std::string> contexts = {}) {
  Error error(errcode + ": " + text);
  error.http_status = 403;
  // Both strings are moved from here, so the message above has to be composed first.
  error.matrix = MatrixCause{.errcode = std::move(errcode), .error = std::move(text)};
  for (auto& phrase : contexts)
    error.context(std::move(phrase));
  return error;
}

// Leaves the server cause unset, so the transport kind alone decides the outcome. The fixed
// context is what the chain cases expect in front of the message, as in "sending the message:
// truncated body".
Error transport_error(TransportKind kind, std::string message) {
  Error error(std::move(message));
  error.transport = kind;
  error.context("sending the message");
  return error;
}

// One row of a table: an error and its expected text in each language. The name goes into the
// failure trace, because the loops would otherwise not tell which row failed.
struct FriendlyCase {
  const char* name;
  Error error;
  std::string english;
  std::string italian;
};

TEST(FriendlyErrorTest, KnownSituationsFirstMatchWins) {
  const std::string wrong_password_en = "Wrong username or password.";
  const std::string wrong_password_it = "Nome utente o password errati.";
  const std::string forbidden_en = "You don't have permission to do that.";
  const std::string forbidden_it = "Non hai il permesso di farlo.";
  const std::string unreachable_en = "Can't reach the server. Check your connection and try again.";
  const std::string unreachable_it = "Impossibile raggiungere il server. Controlla la connessione e riprova.";

  // Fits several situations at once: its code is the rate limit, one context is "login failed" and
  // another mentions M_FORBIDDEN. The table expects the rate limit sentence, which pins the order
  // of the checks.
  Error limited_and_forbidden = matrix_error("M_LIMIT_EXCEEDED", "Too many requests", {"login failed"});
  limited_and_forbidden.context("M_FORBIDDEN seen earlier");

  // Several rows share M_FORBIDDEN and differ in text or context. Being joined already gives the
  // member sentence, "Invalid password" gives the wrong-password sentence even under "deleting
  // device", and "Nope" gives it only under "login failed". Elsewhere "Nope" is a plain lack of
  // permission.
  const FriendlyCase cases[] = {
      {"already joined", matrix_error("M_FORBIDDEN", "cannot invite user that is joined", {"inviting @bob:x"}),
       "They're already a member.", "È già un membro."},
      {"rate limited", matrix_error("M_LIMIT_EXCEEDED", "Too many requests"),
       "Too many attempts. Try again in a moment.", "Troppi tentativi. Riprova tra un momento."},
      {"rate limit before forbidden login", limited_and_forbidden, "Too many attempts. Try again in a moment.",
       "Troppi tentativi. Riprova tra un momento."},
      {"unknown token", matrix_error("M_UNKNOWN_TOKEN", "Invalid access token passed."),
       "Your session has expired. Sign in again.", "La sessione è scaduta. Accedi di nuovo."},
      {"server's wrong-password text", matrix_error("M_FORBIDDEN", "Invalid username or password"), wrong_password_en,
       wrong_password_it},
      {"server's invalid password text", matrix_error("M_FORBIDDEN", "Invalid password", {"deleting device"}),
       wrong_password_en, wrong_password_it},
      {"forbidden under login failed", matrix_error("M_FORBIDDEN", "Nope", {"login failed"}), wrong_password_en,
       wrong_password_it},
      {"forbidden elsewhere", matrix_error("M_FORBIDDEN", "Nope", {"creating the channel"}), forbidden_en,
       forbidden_it},
      {"not found", matrix_error("M_NOT_FOUND", "Room not found"), "Not found on the server.",
       "Non trovato sul server."},
      {"dns", transport_error(TransportKind::dns, "resolving example.org"), unreachable_en, unreachable_it},
      {"connect", transport_error(TransportKind::connect, "Connection refused"), unreachable_en, unreachable_it},
      {"tls", transport_error(TransportKind::tls, "certificate verify failed"), unreachable_en, unreachable_it},
      {"timeout", transport_error(TransportKind::timeout, "timed out"), unreachable_en, unreachable_it},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(friendly_error(Language::En, c.error), c.english);
    EXPECT_EQ(friendly_error(Language::It, c.error), c.italian);
  }
}

// The transport kinds body and cancelled belong here, unlike dns, connect, tls and timeout, which
// get the unreachable sentence.
TEST(FriendlyErrorTest, OtherErrorsShowTheirChain) {
  // In Italian the phrases of a chain are translated one by one and an unknown phrase stays as it
  // is, so "creating the channel: M_FORBIDDEN" changes in its first half only. An empty context
  // still brings its separator, which gives ": boom".
  const FriendlyCase cases[] = {
      // Codes match exactly, never in other letter case.
      {"small-letter code", matrix_error("m_forbidden", "Nope", {"login failed"}), "login failed: m_forbidden: Nope",
       "login failed: m_forbidden: Nope"},
      // A code that only appears in the text is not the server's code.
      {"code only in text", Error("M_FORBIDDEN").context("creating the channel"), "creating the channel: M_FORBIDDEN",
       "creazione del canale: M_FORBIDDEN"},
      {"body read failure", transport_error(TransportKind::body, "truncated body"),
       "sending the message: truncated body", "invio del messaggio: truncated body"},
      {"cancelled", transport_error(TransportKind::cancelled, "operation aborted"),
       "sending the message: operation aborted", "invio del messaggio: operation aborted"},
      {"other server code", matrix_error("M_UNKNOWN", "Internal error"), "M_UNKNOWN: Internal error",
       "M_UNKNOWN: Internal error"},
      {"one phrase", Error("disk full"), "disk full", "disk full"},
      {"invite of a missing user",
       Error("@bob:example.org doesn't exist on this server").context("inviting @bob:example.org"),
       "inviting @bob:example.org: @bob:example.org doesn't exist on this server",
       "invito di @bob:example.org: @bob:example.org non esiste su questo server"},
      {"empty first phrase", Error("boom").context(""), ": boom", ": boom"},
      // The call's camera and screen-capture errors have no Italian form.
      {"camera", Error("the camera isn't supported on this platform yet"),
       "the camera isn't supported on this platform yet", "the camera isn't supported on this platform yet"},
      {"screen capture", Error("screen capture isn't available (check the Screen Recording permission)"),
       "screen capture isn't available (check the Screen Recording permission)",
       "screen capture isn't available (check the Screen Recording permission)"},
      {"capture thread", Error("screen capture stopped"), "screen capture stopped", "screen capture stopped"},
      {"publishing", Error("publishing the screen: no connection"), "publishing the screen: no connection",
       "publishing the screen: no connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(friendly_error(Language::En, c.error), c.english);
    EXPECT_EQ(friendly_error(Language::It, c.error), c.italian);
  }
}

TEST(FriendlyErrorTest, LocalizesKnownPhrases) {
  // The space is part of the pattern. "inviting " matches as a beginning and " doesn't exist on
  // this server" as an ending, with the rest carried over unchanged, so "inviting" and "doesn't
  // exist on this server" without their space come back as they went in. Letter case counts too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sending the message", "invio del messaggio"},
      {"that's you", "Sei tu"},
      {" doesn't exist on this server", " non esiste su questo server"},
      {"x doesn't exist on this server", "x non esiste su questo server"},
      {"inviting ", "invito di "},
      {"inviting {}", "invito di {}"},
      {"inviting", "inviting"},
      {"Inviting bob", "Inviting bob"},
      {"doesn't exist on this server", "doesn't exist on this server"},
      {"something else", "something else"},
  };
  for (const auto& [part, italian] : cases) {
    EXPECT_EQ(localize_error_part(Language::It, part), italian) << part;
    // English has to return the input itself, even for phrases that have an Italian form.
    EXPECT_EQ(localize_error_part(Language::En, part), part) << part;
  }
}

}  // namespace
}  // namespace zirk::app::i18n
