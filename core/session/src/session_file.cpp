/*
 * Keeps a saved session in two places: session.json names the homeserver, user and device, while
 * the tokens go into the credential store under an entry derived from the profile path. Writing
 * stores the tokens first and then replaces the file; reading joins the two again. A file that
 * still holds tokens is rewritten without them when it is read. The file work blocks, so the
 * coroutines here run it through spawn_blocking.
 */
#include "core/session/session_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/json.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::session {

namespace {

constexpr std::size_t max_nesting = 128;

// Gives the text with its quotes and escapes, so a"b becomes "a\"b" and cannot break the JSON put
// together by hand below.
std::string json_string(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

// An absent key gets its own message; a value of the wrong type is left to the reader's error.
Result<std::string> required_string(const json::ObjectRef& object, std::string_view key) {
  if (!object.object().contains(key)) return Error("missing field `" + std::string(key) + "`");
  return std::string(ZIRK_TRY(json::get_string(object, key)));
}

// The tokens as the entry holds them: a small JSON object, so that both travel in one secret.
std::string token_secret(std::string_view access_token, const std::optional<std::string>& refresh_token) {
  boost::json::object secret{{"access_token", access_token}};
  // Without a refresh token the key is left out, and parse_token_secret reads that back as
  // nullopt.
  if (refresh_token) secret["refresh_token"] = *refresh_token;
  return boost::json::serialize(secret);
}

Result<std::pair<std::string, std::optional<std::string>>> parse_token_secret(std::string_view text) {
  // The secret's text is never put into an error: the reader's messages name only positions and keys.
  auto value = ZIRK_TRY(json::parse(text));
  auto object = ZIRK_TRY(json::as_object(value, ""));
  auto access = ZIRK_TRY(json::get_string(object, "access_token"));
  auto refresh = ZIRK_TRY(json::get_optional_string(object, "refresh_token"));
  return std::pair{std::string(access), refresh ? std::optional<std::string>(*refresh) : std::nullopt};
}

// Replaces the whole secret, so a call without a refresh token also drops the one stored before.
Status store_tokens(platform::CredentialStore& store, const std::filesystem::path& profile_dir,
                    std::string_view access_token, const std::optional<std::string>& refresh_token) {
  auto entry = ZIRK_TRY(session_token_entry(profile_dir));
  return store.write(entry, token_secret(access_token, refresh_token)).context("saving the session's tokens");
}

// One write may take only part of the bytes: if 60 of 100 are taken, the loop goes on with the
// other 40. An interrupted call is repeated.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return os_error(errno);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

Status write_file_blocking(platform::CredentialStore& store, const std::filesystem::path& path,
                           const SavedSession& session) {
  // The tokens go first: if this fails the file is untouched, whereas a new file without its
  // tokens could not be restored.
  ZIRK_TRY(store_tokens(store, path.parent_path(), session.access_token, session.refresh_token));
  const std::string bytes = serialize_stored_session(session.stored);
  std::filesystem::path temporary = path;
  // Turns session.json into session.json.tmp in the same directory, as a rename replaces a file in
  // one step only within one filesystem.
  temporary.replace_extension("json.tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno).context("opening " + temporary.string());
  Status written = write_all(fd, bytes);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (written && ::fsync(fd) != 0) written = os_error(errno);
  // Closes the descriptor even after a failure, but keeps the first error.
  if (::close(fd) != 0 && written) written = os_error(errno);
  if (!written) return written;
  // Readers see either the whole old file or the whole new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return os_error(errno).context("writing session.json");
  return {};
}

Result<std::optional<SavedSession>> read_file_blocking(platform::CredentialStore& store,
                                                       const std::filesystem::path& path) {
  auto bytes = ZIRK_TRY_CONTEXT("reading session.json", platform::read_file_if_present(path));
  // No file means no saved session, and the credential store is not asked.
  if (!bytes) return std::optional<SavedSession>();
  auto parsed = ZIRK_TRY_CONTEXT("parsing session.json", parse_stored_session(*bytes));
  SavedSession session{.stored = std::move(parsed.stored)};
  if (parsed.legacy_tokens) {
    session.access_token = std::move(parsed.legacy_tokens->first);
    session.refresh_token = std::move(parsed.legacy_tokens->second);
    // Moves the tokens out of the file: written to the entry first, then the file again without them.
    ZIRK_TRY(write_file_blocking(store, path, session));
    return std::optional<SavedSession>(std::move(session));
  }
  auto entry = ZIRK_TRY_CONTEXT("reading the session's tokens", session_token_entry(path.parent_path()));
  auto secret = ZIRK_TRY_CONTEXT("reading the session's tokens", store.read(entry));
  // An error rather than "no session": the file says there is one, but it cannot be used without
  // tokens.
  if (!secret) return Error("the session's tokens are missing from the keychain");
  auto tokens = ZIRK_TRY_CONTEXT("reading the session's tokens", parse_token_secret(*secret));
  session.access_token = std::move(tokens.first);
  session.refresh_token = std::move(tokens.second);
  return std::optional<SavedSession>(std::move(session));
}

}  // namespace

std::filesystem::path session_file_path(const std::filesystem::path& profile_dir) {
  return profile_dir / "session.json";
}

std::filesystem::path store_dir_path(const std::filesystem::path& profile_dir) {
  return profile_dir / "store";
}

Result<platform::CredentialEntry> session_token_entry(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  // The entry is named after the path, so different spellings must give one name: "p/../q" under
  // "/home/u" becomes "/home/u/q". This works on the text alone and follows no symbolic links. A
  // profile moved elsewhere gets another entry.
  std::filesystem::path absolute = std::filesystem::absolute(profile_dir, ec).lexically_normal();
  if (ec) return Error(ec.message()).context("making the profile path absolute").context("opening keychain entry");
  // A trailing slash survives normalising, so "/a/b/" is cut to "/a/b". The root has no relative
  // part and stays as it is.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return platform::CredentialEntry::open(secrets::app_service,
                                         "session-tokens/" + unicode::to_utf8_lossy(absolute.string()))
      .context("opening keychain entry");
}

// Writes no tokens, which is how parse_stored_session tells a current file from an older one.
std::string serialize_stored_session(const StoredSession& session) {
  std::string out = "{\n";
  out += "  \"homeserver\": " + json_string(session.homeserver) + ",\n";
  out += "  \"matrix_session\": {\n";
  out += "    \"user_id\": " + json_string(session.user_id) + ",\n";
  out += "    \"device_id\": " + json_string(session.device_id) + "\n";
  out += "  }\n";
  out += "}";
  return out;
}

Result<ParsedSessionFile> parse_stored_session(std::string_view bytes) {
  // Duplicate keys are refused, so a file cannot name two users or homeservers and have one picked
  // silently.
  const auto value = ZIRK_TRY(json::parse(bytes, {.max_depth = max_nesting, .reject_duplicate_keys = true}));
  auto top = ZIRK_TRY(json::as_object(value, ""));
  ParsedSessionFile parsed;
  parsed.stored.homeserver = ZIRK_TRY(required_string(top, "homeserver"));
  if (!top.object().contains("matrix_session")) return Error("missing field `matrix_session`");
  auto matrix_session = ZIRK_TRY(json::get_object(top, "matrix_session"));
  parsed.stored.user_id = ZIRK_TRY(required_string(matrix_session, "user_id"));
  parsed.stored.device_id = ZIRK_TRY(required_string(matrix_session, "device_id"));
  // An access token in the file marks the older form. Without one, a refresh token there is
  // ignored and the tokens come from the credential store.
  auto access_token = ZIRK_TRY(json::get_optional_string(matrix_session, "access_token"));
  if (access_token) {
    auto refresh_token = ZIRK_TRY(json::get_optional_string(matrix_session, "refresh_token"));
    parsed.legacy_tokens.emplace(std::string(*access_token),
                                 refresh_token ? std::optional<std::string>(*refresh_token) : std::nullopt);
  }
  return parsed;
}

// The path and session are taken by value, so they live in the coroutine's frame while the
// blocking lambda refers to them.
boost::asio::awaitable<Status> write_session_file(platform::CredentialStore& store, std::filesystem::path path,
                                                  SavedSession session) {
  co_return co_await runtime::spawn_blocking([&] { return write_file_blocking(store, path, session); });
}

boost::asio::awaitable<Result<std::optional<SavedSession>>> read_session_file(platform::CredentialStore& store,
                                                                              std::filesystem::path path) {
  co_return co_await runtime::spawn_blocking([&] { return read_file_blocking(store, path); });
}

// Leaves session.json alone, since a refresh changes only the tokens. It blocks, so a coroutine
// should call it through spawn_blocking, as keep_tokens does.
Status save_session_tokens(platform::CredentialStore& store, const std::filesystem::path& profile_dir,
                           const matrix::client::Session& session) {
  return store_tokens(store, profile_dir, session.access_token, session.refresh_token);
}

}  // namespace zirk::core::session
