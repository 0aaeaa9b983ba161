/*
 * Runs Media against a test homeserver and a real store in a temporary directory. A test builds a
 * Media, drives its coroutines to the end with run, and compares the bytes or the error chain.
 * Many tests also compare requests_served before and after a call, which tells a cache hit or an
 * early refusal from a request that went out. Media objects made in one test share the fixture's
 * client and store, so cached entries pass from one to the next.
 */
#include "matrix/media/media.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "homeserver/homeserver.hpp"
#include "matrix/http/client.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/store/store.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::matrix::media {
namespace {

namespace asio = boost::asio;

// The length comes from the string_view: a std::string keeps its inner NULs, while a plain literal
// would end at the first one.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Runs a coroutine to its end on `io`, including the hops to the blocking pool and back.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Holds the result without asking for a default constructor, which T may not have.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr error) {
        // Thrown from the completion handler, the exception leaves io.run() and reaches the test
        // instead of being lost.
        if (error) std::rethrow_exception(error);
      });
  // An io_context that ran out of work stays stopped, so without this the second run of a test
  // would return at once and leave out empty.
  io.restart();
  io.run();
  return std::move(*out);
}

// Every test gets its own server, user, store and directory, so request counts and cache contents
// start afresh.
class MediaTransferTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the server must run before a user can log in, and the login
  // gives the token that the client needs. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    auto user = server_.create_user("alice", "correct horse");
    ASSERT_TRUE(user);
    auto token = server_.login(*user);
    ASSERT_TRUE(token);
    auto client = http::Client::create(io_.get_executor());
    ASSERT_TRUE(client);
    http_ = std::make_shared<http::MatrixHttp>(*client, server_.base_url());
    http_->set_tokens(http::SessionTokens{*token, std::nullopt});

    // The low key derivation limits keep this step cheap, which counts because it is repeated for
    // each test.
    auto stores = store::open_stores(dir_.path() / "store", "test passphrase",
                                     store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}});
    ASSERT_TRUE(stores) << stores.error().chain_text();
    store_ = stores->media;
  }

  // Media objects local to the test body are gone by now, so this lets go of the store before its
  // directory is removed.
  void TearDown() override { store_.reset(); }

  // Each call gives a Media with its own State over the same client and store; only the options
  // differ.
  Media media(MediaOptions options = {}) { return Media(http_, store_, options); }

  // A failed upload is recorded and gives an empty URI, so the calling test goes on and may report
  // further failures that follow from this one.
  MxcUri upload(Media& media, std::string_view content, std::string content_type = "application/octet-stream") {
    auto uri = run(io_, media.upload(bytes_of(content), std::move(content_type), ""));
    EXPECT_TRUE(uri) << uri.error().chain_text();
    return uri ? *uri : MxcUri{};
  }

  homeserver::Homeserver server_;
  // Declared before http_, whose client uses this context's executor, so it is destroyed after it.
  // In the same way dir_ outlives store_.
  asio::io_context io_;
  std::shared_ptr<http::MatrixHttp> http_;
  zirk::testing::TempDir dir_{"zirk-media"};
  std::shared_ptr<store::Store> store_;
};

// Each API is used alone: the other one answers with an error for the whole test.
TEST_F(MediaTransferTest, UploadThenDownloadOnBothApis) {
  for (bool authenticated : {false, true}) {
    SCOPED_TRACE(authenticated);
    // The fault of the first round blocks the API that the second round needs.
    server_.clear_faults();
    // The prefix stops at /download, not at /v3, because uploads go to /_matrix/media/v3/upload in
    // both rounds.
    server_.inject_fault({.path_prefix = authenticated ? "/_matrix/media/v3/download" : "/_matrix/client/v1/media",
                          .count = 1000,
                          .status = 400,
                          .errcode = "M_WRONG_API"});
    auto m = media({.authenticated_media = authenticated});
    // The length is given because the NUL would otherwise end the text: 12 characters, the NUL and
    // 11 more make 24. A transfer that treats the body as a C string would lose the rest.
    const std::string content = std::string("report body \0 with a NUL", 24) + std::string(5000, 'x');
    auto uri = run(io_, m.upload(bytes_of(content), "text/plain; charset=utf-8", "report.txt"));
    ASSERT_TRUE(uri) << uri.error().chain_text();
    EXPECT_EQ(uri->server_name, "localhost");
    auto downloaded = run(io_, m.download(*uri));
    ASSERT_TRUE(downloaded) << downloaded.error().chain_text();
    EXPECT_EQ(*downloaded, bytes_of(content));
  }
}

// A bound given for one download stops a larger file, fetched or cached, plain or encrypted, while the same file
// within the bound, or without one, still comes.
TEST_F(MediaTransferTest, ABoundForOneDownloadStopsALargerFile) {
  auto m = media({.authenticated_media = true});
  const std::string content(4096, 'p');
  auto plain = upload(m, content, "image/png");
  auto encrypted = run(io_, m.upload_encrypted(bytes_of(content)));
  ASSERT_TRUE(encrypted);
  // In the first pass nothing is cached when the bounded calls run, so the request itself must
  // stop them. The later calls of that pass fill the cache, and in the second pass the size of the
  // cached entry is what refuses 4095. A bound of 4096 equals the file's size and passes.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "from the server" : "from the cache");
    EXPECT_FALSE(run(io_, m.download(plain, 4095)));
    EXPECT_FALSE(run(io_, m.download_encrypted(*encrypted, 4095)));
    auto whole = run(io_, m.download(plain, 4096));
    ASSERT_TRUE(whole) << whole.error().chain_text();
    EXPECT_EQ(*whole, bytes_of(content));
    auto decrypted = run(io_, m.download_encrypted(*encrypted));
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, bytes_of(content));
  }
}

TEST_F(MediaTransferTest, Thumbnails) {
  auto m = media({.authenticated_media = true});
  const std::string png = "\x89PNG\r\n\x1a\n picture";
  auto picture = upload(m, png, "image/png");
  auto thumbnail = run(io_, m.thumbnail(picture, {.width = 96, .height = 96, .method = ThumbnailMethod::crop}));
  ASSERT_TRUE(thumbnail) << thumbnail.error().chain_text();
  // The test server hands back the original in place of a scaled picture.
  EXPECT_EQ(*thumbnail, bytes_of(png));

  // The server refuses to scale this one. Its status and error code must come through unchanged,
  // for callers that act on them.
  auto text = upload(m, "not a picture", "text/plain");
  auto refused = run(io_, m.thumbnail(text, {.width = 32, .height = 32, .method = ThumbnailMethod::scale}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 400);
  ASSERT_TRUE(refused.error().matrix);
  EXPECT_EQ(refused.error().matrix->errcode, "M_UNKNOWN");
}

TEST_F(MediaTransferTest, EncryptedRoundTripAndTamperedFileRefused) {
  auto m = media({.authenticated_media = true});
  const std::string secret = "the plans for the surprise party";
  auto file = run(io_, m.upload_encrypted(bytes_of(secret)));
  ASSERT_TRUE(file) << file.error().chain_text();

  // A plain download of the same URI shows what the server holds: the same length, as CTR adds
  // nothing, but different bytes. It also puts the ciphertext in the cache for the calls below.
  auto stored = run(io_, m.download(file->url));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), secret.size());
  EXPECT_NE(*stored, bytes_of(secret));

  auto plaintext = run(io_, m.download_encrypted(*file));
  ASSERT_TRUE(plaintext) << plaintext.error().chain_text();
  EXPECT_EQ(*plaintext, bytes_of(secret));

  // The server hands out other bytes under the name the event gives: a file of the same size, so only the hash
  // can tell.
  auto other = upload(m, std::string(secret.size(), 'z'));
  // The second file's URL with the first file's secrets stands for a server that answers with
  // other content.
  EncryptedFile swapped{other, file->secrets};
  auto refused = run(io_, m.download_encrypted(swapped));
  ASSERT_FALSE(refused);
  // The URI appears once: the decryption error gets its own context, and one from fetch is passed
  // on as it is.
  EXPECT_EQ(refused.error().chain_text(), "downloading " + other.to_string() + ": attachment hash mismatch");

  // A hash in the event that is not the ciphertext's is refused as well, also when the bytes come from the cache.
  EncryptedFile wrong_hash = *file;
  // The right ciphertext is cached by now, so this shows that a cache hit does not skip the hash.
  wrong_hash.secrets.sha256[0] ^= 1;
  auto also_refused = run(io_, m.download_encrypted(wrong_hash));
  ASSERT_FALSE(also_refused);
  EXPECT_EQ(also_refused.error().message(), "attachment hash mismatch");
}

// An awaitable does nothing until it is awaited, so when run starts the task, the Media is already
// destroyed. It works because the public members pass the shared state on at the call; a coroutine
// that reached the state through this would read a dead object.
TEST_F(MediaTransferTest, TransfersOutliveTheMediaTheyWereStartedFrom) {
  // Each Media below is a temporary, gone before its task starts.
  auto upload = media().upload_encrypted(bytes_of("kept alive"));
  auto file = run(io_, std::move(upload));
  ASSERT_TRUE(file) << file.error().chain_text();
  auto download = media().download_encrypted(*file);
  auto plaintext = run(io_, std::move(download));
  ASSERT_TRUE(plaintext) << plaintext.error().chain_text();
  EXPECT_EQ(*plaintext, bytes_of("kept alive"));
}

TEST_F(MediaTransferTest, CacheHitsSkipTheNetwork) {
  auto picture = [&] {
    auto m = media();
    return upload(m, "\x89PNG a picture", "image/png");
  }();
  {
    auto m = media();
    // Counted after the upload, so the differences below are downloads alone.
    const auto before = server_.requests_served();
    ASSERT_TRUE(run(io_, m.download(picture)));
    EXPECT_EQ(server_.requests_served(), before + 1);
    // Uploading does not fill the cache; the first download did, so this second one adds no
    // request.
    ASSERT_TRUE(run(io_, m.download(picture)));
    EXPECT_EQ(server_.requests_served(), before + 1);
    // Each thumbnail size is its own entry.
    ThumbnailSize small{.width = 32, .height = 32, .method = ThumbnailMethod::crop};
    ASSERT_TRUE(run(io_, m.thumbnail(picture, small)));
    EXPECT_EQ(server_.requests_served(), before + 2);
    ASSERT_TRUE(run(io_, m.thumbnail(picture, small)));
    // Same width and height but another method. The call before it is a hit, so the one added
    // request belongs to this one, and the method must be part of the cache key.
    ASSERT_TRUE(run(io_, m.thumbnail(picture, {.width = 32, .height = 32, .method = ThumbnailMethod::scale})));
    EXPECT_EQ(server_.requests_served(), before + 3);
  }
  // The cache lives in the store, not in the object.
  auto m = media();
  const auto before = server_.requests_served();
  auto again = run(io_, m.download(picture));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, bytes_of("\x89PNG a picture"));
  EXPECT_EQ(server_.requests_served(), before);
}

// The cache only saves requests: entries that no longer open are fetched again and replaced.
TEST_F(MediaTransferTest, DamagedCacheFallsBackToTheNetwork) {
  auto m = media();
  auto uri = upload(m, "kept in the cache");
  // Fills the cache, so that there is an entry to damage.
  ASSERT_TRUE(run(io_, m.download(uri)));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "store" / "media.sqlite3").c_str(), &db), SQLITE_OK);
  // Keeps each row and its length but zeroes the value, so the entry is still found and fails only
  // when it is opened.
  EXPECT_EQ(sqlite3_exec(db, "UPDATE kv SET value = zeroblob(length(value))", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto before = server_.requests_served();
  auto again = run(io_, m.download(uri));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, bytes_of("kept in the cache"));
  // One request replaces the damaged entry, and the download after it needs none, which shows that
  // the new bytes were written back.
  EXPECT_EQ(server_.requests_served(), before + 1);
  ASSERT_TRUE(run(io_, m.download(uri)));
  EXPECT_EQ(server_.requests_served(), before + 1);
}

TEST_F(MediaTransferTest, CacheEvictsLeastRecentlyUsed) {
  // Room for two of the files below with their sealing overhead, not three.
  auto m = media({.cache_max_bytes = 2500});
  auto a = upload(m, std::string(1000, 'a'));
  auto b = upload(m, std::string(1000, 'b'));
  auto c = upload(m, std::string(1000, 'c'));
  // Gives the number of requests one download took: 0 for a cache hit, 1 for a fetch.
  auto requests_for = [&](const MxcUri& uri) {
    const auto before = server_.requests_served();
    auto bytes = run(io_, m.download(uri));
    EXPECT_TRUE(bytes) << bytes.error().chain_text();
    return server_.requests_served() - before;
  };
  EXPECT_EQ(requests_for(a), 1u);
  EXPECT_EQ(requests_for(b), 1u);
  // Besides being a hit, this read makes a more recent than b, which decides what the next fetch
  // pushes out.
  EXPECT_EQ(requests_for(a), 0u);
  // c pushes out b, the one used longest ago.
  EXPECT_EQ(requests_for(c), 1u);
  // a and c are asked for before b, because fetching b again evicts in its turn and would spoil
  // the other two answers.
  EXPECT_EQ(requests_for(a), 0u);
  EXPECT_EQ(requests_for(c), 0u);
  EXPECT_EQ(requests_for(b), 1u);

  // A file larger than the whole cache is served but not kept, and pushes nothing out.
  auto large = upload(m, std::string(3000, 'l'));
  // 3000 bytes exceed the limit of 2500 on their own. Both calls cost a request, and b is still a
  // hit afterwards.
  EXPECT_EQ(requests_for(large), 1u);
  EXPECT_EQ(requests_for(large), 1u);
  EXPECT_EQ(requests_for(b), 0u);
}

// Pins the whole error chain: the URI, the method and path, then the server's code and text. The
// path differs between the two APIs, the rest does not.
TEST_F(MediaTransferTest, MissingMediaGivesTheMatrixError) {
  for (bool authenticated : {false, true}) {
    auto m = media({.authenticated_media = authenticated});
    auto missing = run(io_, m.download(MxcUri{"localhost", "nothere"}));
    ASSERT_FALSE(missing);
    const std::string path = authenticated ? "/_matrix/client/v1/media/download/localhost/nothere"
                                           : "/_matrix/media/v3/download/localhost/nothere";
    EXPECT_EQ(missing.error().chain_text(),
              "downloading mxc://localhost/nothere: GET " + path + ": M_NOT_FOUND: Unknown media (HTTP 404)");
    EXPECT_EQ(missing.error().http_status, 404);
    ASSERT_TRUE(missing.error().matrix);
    EXPECT_EQ(missing.error().matrix->errcode, "M_NOT_FOUND");
  }
  // A failure is not remembered: the next attempt asks again.
  auto m = media();
  const auto before = server_.requests_served();
  EXPECT_FALSE(run(io_, m.download(MxcUri{"localhost", "nothere"})));
  EXPECT_EQ(server_.requests_served(), before + 1);

  // A URI put together by hand is checked like a parsed one before it becomes a path.
  auto traversal = run(io_, m.download(MxcUri{"localhost", ".."}));
  ASSERT_FALSE(traversal);
  EXPECT_TRUE(traversal.error().chain_text().starts_with("downloading mxc://localhost/..: invalid mxc URI"))
      << traversal.error().chain_text();
  EXPECT_EQ(server_.requests_served(), before + 1);
}

// The limits are inclusive: 1000 bytes pass both ways and 1001 fail both ways. A large upload is
// refused before it is sent, a large download while its body is read.
TEST_F(MediaTransferTest, SizeLimits) {
  auto m = media({.max_upload_bytes = 1000, .max_download_bytes = 1000});
  const auto before = server_.requests_served();
  auto too_large = run(io_, m.upload(Bytes(1001, 7), "application/octet-stream", "big.bin"));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().chain_text(),
            "uploading big.bin: file too large to upload (1001 bytes, the limit is 1000)");
  EXPECT_EQ(server_.requests_served(), before);

  auto fits = upload(m, std::string(1000, 'f'));
  EXPECT_TRUE(run(io_, m.download(fits)));
  // A Media with default options puts the larger file on the server, which m could not do itself.
  auto unlimited = media();
  auto uri = run(io_, unlimited.upload(Bytes(1001, 7), "application/octet-stream", ""));
  ASSERT_TRUE(uri);
  // The upload left nothing in the cache, so this goes to the server, and the limit handed to the
  // request is what ends it, as a transport error of the body.
  auto refused = run(io_, m.download(*uri));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().transport, TransportKind::body);
}

// The refused texts cover a missing slash, empty halves, spaces inside a token, a line break after
// the subtype, a slash that comes only after the semicolon, a control character in the parameters
// and a non-ASCII letter.
TEST(ContentType, Validation) {
  for (std::string_view valid : {"text/plain", "image/png", "application/vnd.api+json", "text/plain; charset=utf-8",
                                 "multipart/mixed; boundary=\"a b\""}) {
    EXPECT_TRUE(is_valid_content_type(valid)) << valid;
  }
  for (std::string_view invalid : {"", "text", "text/", "/plain", "text plain/x", "text/pl ain", "text/plain\r\nX: y",
                                   "a;b/c", "text/plain; \x01", "tëxt/plain"}) {
    EXPECT_FALSE(is_valid_content_type(invalid)) << invalid;
  }
}

// Ties the check to upload: the line break would have begun a header of its own, and the unchanged
// count shows that nothing was sent.
TEST_F(MediaTransferTest, InvalidContentTypeRefusedBeforeSending) {
  auto m = media();
  const auto before = server_.requests_served();
  auto refused = run(io_, m.upload(bytes_of("x"), "text/plain\r\nX-Injected: 1", "a.txt"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "uploading a.txt: invalid content type \"text/plain\r\nX-Injected: 1\"");
  EXPECT_EQ(server_.requests_served(), before);
}

}  // namespace
}  // namespace zirk::matrix::media
