/*
 * Tests saving and loading a session that is kept in two places: the homeserver, user ID and
 * device ID go into a JSON file in a temporary profile folder, and the tokens go into the
 * platform's secret service under an entry derived from that folder. The fixture runs the write
 * and read coroutines to completion on its own io_context, and the tests then compare the file's
 * text, the keychain entry or the error chain. Old, broken or incomplete states are put on disk
 * directly, without the writer.
 */
#include "core/session/session_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "test_support/run_coroutine.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::core::session {
namespace {

// Gives an empty string for a file that cannot be opened, so a check that some text is absent
// means something only after another check has shown that the file has content.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed before the
// next statement reads the path.
void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SessionFile : public ::testing::Test {
 protected:
  Status write(const SavedSession& session) {
    return testing::run_coroutine(io_, write_session_file(platform::secret_service(), path_, session));
  }
  // The result tells a failure apart from success, and the optional inside tells a missing session
  // apart from a loaded one, so callers check both layers.
  Result<std::optional<SavedSession>> read() {
    return testing::run_coroutine(io_, read_session_file(platform::secret_service(), path_));
  }
  // Looks the entry up without the session reader, so it shows what really reached the keychain.
  // Callers turn an absent secret into an empty string, in which their search for a token then
  // fails.
  std::optional<std::string> token_secret() {
    auto entry = session_token_entry(dir_.path());
    EXPECT_TRUE(entry);
    auto secret = platform::secret_service().read(*entry);
    EXPECT_TRUE(secret);
    return secret ? *secret : std::nullopt;
  }

  boost::asio::io_context io_;
  testing::TempDir dir_{"zirk-session-file"};
  // Built from `dir_`, which must therefore be declared before it. A test may point it elsewhere,
  // while `token_secret` keeps using the folder itself.
  std::filesystem::path path_ = session_file_path(dir_.path());
  // The IDs hold a quote, a backslash, a line break, a non-ASCII letter and a control character,
  // so one write covers what JSON must escape and what it may leave alone.
  SavedSession session_{.stored = {.homeserver = "http://127.0.0.1:8008/",
                                   .user_id = "@al\"ice\\:localhost",
                                   .device_id = "DEV\n\u00e9\x01"},
                        .access_token = "syt_access",
                        .refresh_token = "syr_refresh"};
};

TEST_F(SessionFile, IsWrittenByteExactWithTheTokensInTheKeychainAndReadsBackEqual) {
  ASSERT_TRUE(write(session_));
  // The accented letter is expected as its own UTF-8 bytes, while the control character becomes
  // the six characters of a JSON escape. No line break follows the last brace.
  EXPECT_EQ(contents(path_),
            "{\n"
            "  \"homeserver\": \"http://127.0.0.1:8008/\",\n"
            "  \"matrix_session\": {\n"
            "    \"user_id\": \"@al\\\"ice\\\\:localhost\",\n"
            "    \"device_id\": \"DEV\\n\u00e9\\u0001\"\n"
            "  }\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json.tmp"));
  EXPECT_EQ(contents(path_).find("syt_access"), std::string::npos);
  EXPECT_NE(token_secret().value_or("").find("syt_access"), std::string::npos);

  auto back = read();
  ASSERT_TRUE(back) << back.error().chain_text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->stored, session_.stored);
  EXPECT_EQ((*back)->access_token, "syt_access");
  EXPECT_EQ((*back)->refresh_token, "syr_refresh");
}

TEST_F(SessionFile, ReplacesAnOldFileWholeAndReusesALeftoverTemporaryFile) {
  // The old file has 4098 bytes and the leftover 8192, both longer than the new text, so a writer
  // that did not truncate would leave a tail that the comparison below finds.
  put(path_, std::string(4096, ' ') + "{}");
  put(dir_.path() / "session.json.tmp", std::string(8192, 'x'));
  SavedSession shorter = session_;
  shorter.refresh_token.reset();
  ASSERT_TRUE(write(shorter));
  EXPECT_EQ(contents(path_), serialize_stored_session(shorter.stored));
  auto back = read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->refresh_token, std::nullopt);
}

TEST_F(SessionFile, AMissingFileIsNoSessionButAMissingTokenEntryIsAnError) {
  auto none = read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The file is valid, but nothing has stored tokens for this folder. That must not pass for being
  // signed out, which is what the missing file above means.
  put(path_, serialize_stored_session({.homeserver = "https://example.org/", .user_id = "@a:b", .device_id = "D"}));
  auto missing = read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "the session's tokens are missing from the keychain");
}

TEST_F(SessionFile, ParsesWhatTheReaderAllowsAndRefusesTheRest) {
  // The too deeply nested case hides its 129 arrays under an unknown key, which is otherwise
  // ignored, so the depth alone is the reason to refuse it.
  const std::string valid = serialize_stored_session(session_.stored);
  const struct {
    const char* name;
    std::string text;
    const char* error;  // a part of the reader's message, or none when it parses
  } cases[] = {
      {"trailing line break", valid + "\n", nullptr},
      {"trailing spaces and tabs", valid + " \t\r\n ", nullptr},
      {"unknown key", R"({"homeserver":"h","extra":[1],"matrix_session":{"user_id":"u","device_id":"d","x":1}})",
       nullptr},
      {"text after the object", valid + "x", ""},
      {"empty file", "", ""},
      {"not an object", "[]", ""},
      {"missing homeserver", R"({"matrix_session":{"user_id":"u","device_id":"d"}})", "missing field `homeserver`"},
      {"missing matrix_session", R"({"homeserver":"h"})", "missing field `matrix_session`"},
      {"missing device_id", R"({"homeserver":"h","matrix_session":{"user_id":"u"}})", "missing field `device_id`"},
      {"duplicate key", R"({"homeserver":"h","homeserver":"h","matrix_session":{"user_id":"u","device_id":"d"}})",
       "duplicate"},
      {"wrong type", R"({"homeserver":1,"matrix_session":{"user_id":"u","device_id":"d"}})", "homeserver"},
      {"nested deeper than 128",
       R"({"homeserver":"h","x":)" + std::string(129, '[') + std::string(129, ']') +
           R"(,"matrix_session":{"user_id":"u","device_id":"d"}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path_, c.text);
    auto parsed = parse_stored_session(c.text);
    auto read_back = read();
    // A text that parses is judged by the parser alone: no tokens were stored in this test, so the
    // full read has no session to give back.
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << parsed.error().chain_text();
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().chain_text().find(c.error), std::string::npos) << parsed.error().chain_text();
    ASSERT_FALSE(read_back);
    // The chain starts with the outermost context, here the step the reader was in; the parser's
    // own message comes after it.
    EXPECT_EQ(read_back.error().chain().front(), "parsing session.json");
  }
}

TEST_F(SessionFile, AnOlderFileHasItsTokensMovedIntoTheKeychainOnFirstRead) {
  put(path_, R"({
  "homeserver": "http://127.0.0.1:8008/",
  "matrix_session": {
    "user_id": "@alice:localhost",
    "device_id": "OLD",
    "access_token": "syt_legacy",
    "refresh_token": "syr_legacy"
  }
})");
  auto back = read();
  ASSERT_TRUE(back && back->has_value()) << (back ? "none" : back.error().chain_text());
  EXPECT_EQ((*back)->access_token, "syt_legacy");
  EXPECT_EQ((*back)->refresh_token, "syr_legacy");
  // The read has rewritten the file in the current form. Equality with the serialized IDs also
  // proves that neither token is left in it.
  EXPECT_EQ(contents(path_),
            serialize_stored_session(
                {.homeserver = "http://127.0.0.1:8008/", .user_id = "@alice:localhost", .device_id = "OLD"}));
  EXPECT_NE(token_secret().value_or("").find("syt_legacy"), std::string::npos);
}

TEST_F(SessionFile, WriteFailuresNameTheirStep) {
  // The folder `gone` is never created, so the write already fails at opening its temporary file
  // beside the target, and the error carries the system's error number.
  path_ = dir_.path() / "gone" / "session.json";
  auto unopenable = write(session_);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().chain().front(), "opening " + (dir_.path() / "gone" / "session.json.tmp").string());
  EXPECT_TRUE(unopenable.error().os_errno.has_value());

  path_ = session_file_path(dir_.path());
  // A directory under the final name lets the temporary file be written but makes the rename over
  // it fail. The temporary file then stays behind, and a later write can reuse it.
  std::filesystem::create_directories(path_ / "occupied");
  auto unrenamable = write(session_);
  ASSERT_FALSE(unrenamable);
  EXPECT_EQ(unrenamable.error().chain().front(), "writing session.json");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "session.json.tmp"));
}

TEST_F(SessionFile, AnUnreadableFileIsAReadError) {
  // A directory exists but has no bytes to read, so this must be an error and not the "no session"
  // answer of a missing file.
  std::filesystem::create_directories(path_);
  auto failed = read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "reading session.json");
}

}  // namespace
}  // namespace zirk::core::session
