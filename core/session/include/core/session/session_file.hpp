#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "matrix/client/client.hpp"
#include "platform/credentials.hpp"

// The session file `session.json`: which account and device a profile is signed in as, so that the next start can
// continue without the password. The session's tokens are secrets and live beside it in the credential store (service
// "org.zirk.app", account "session-tokens/" followed by the profile directory's absolute path), never in the file.
//
// The file is written to `session.json.tmp`, flushed to the disk and renamed into place, so a crash leaves either
// the old file or the new one whole.
namespace zirk::core::session {

// The session file's record.
struct StoredSession {
  // As the client serialises it after the login: a bare host ends in "/".
  std::string homeserver;
  std::string user_id;
  std::string device_id;

  bool operator==(const StoredSession&) const = default;
};

// The record with the session's tokens, as read back.
struct SavedSession {
  StoredSession stored;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

std::filesystem::path session_file_path(const std::filesystem::path& profile_dir);
std::filesystem::path store_dir_path(const std::filesystem::path& profile_dir);

// The entry of the session's tokens; building it touches no stored credential.
Result<platform::CredentialEntry> session_token_entry(const std::filesystem::path& profile_dir);

// The file's exact bytes: seven lines, two spaces per level, no final line break.
std::string serialize_stored_session(const StoredSession& session);
// Reads the file's bytes; keys it does not know are ignored, and a file of an older version may still hold the
// tokens ("access_token", "refresh_token" in "matrix_session"), which are returned in `legacy_tokens`.
struct ParsedSessionFile {
  StoredSession stored;
  std::optional<std::pair<std::string, std::optional<std::string>>> legacy_tokens;
};
Result<ParsedSessionFile> parse_stored_session(std::string_view bytes);

// Stores the tokens of `session` in its entry, then writes the record to `path` (the session file of the profile
// directory that holds it).
boost::asio::awaitable<Status> write_session_file(platform::CredentialStore& store, std::filesystem::path path,
                                                  SavedSession session);

// None when the file does not exist. A file that still holds its tokens has them moved into the credential store
// and is rewritten without them.
boost::asio::awaitable<Result<std::optional<SavedSession>>> read_session_file(platform::CredentialStore& store,
                                                                              std::filesystem::path path);

// Keeps the tokens of `session` current in the entry of the profile: after a refresh, the next start must continue
// with the new tokens, since the server has retired the old ones.
Status save_session_tokens(platform::CredentialStore& store, const std::filesystem::path& profile_dir,
                           const matrix::client::Session& session);

}  // namespace zirk::core::session
