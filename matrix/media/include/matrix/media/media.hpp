#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "matrix/media/cache.hpp"
#include "matrix/media/encrypted_file.hpp"
#include "matrix/media/mxc.hpp"

namespace zirk::matrix::http {
class MatrixHttp;
}

namespace zirk::matrix::media {

struct MediaOptions {
  // The server offers the authenticated media endpoints (Matrix v1.11 in /versions, or its unstable flag): use
  // /_matrix/client/v1/media, else the older /_matrix/media/v3.
  bool authenticated_media = false;
  // Files larger than this are refused before anything is sent.
  std::size_t max_upload_bytes = 64 * 1024 * 1024;
  // A download or thumbnail whose body grows past this ends with an error; the rest is not read.
  std::size_t max_download_bytes = 64 * 1024 * 1024;
  // Bound of the media store's cache.
  std::uint64_t cache_max_bytes = 512 * 1024 * 1024;
  // For one upload or download, from connecting to the last byte.
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
};

// Uploads and downloads of one homeserver's media repository, with downloads and thumbnails served from the media
// store's cache when they were fetched before. Encryption, decryption and the cache's file work run on the
// blocking pool; the awaiting task's executor only waits.
class Media {
 public:
  Media(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> media_store, MediaOptions options);

  // POST /_matrix/media/v3/upload. `content_type` must be a MIME type ("type/subtype", optional parameters);
  // `filename`, when not empty, is what the server offers downloaders.
  boost::asio::awaitable<Result<MxcUri>> upload(Bytes bytes, std::string content_type, std::string filename);

  // Encrypts under fresh secrets and uploads the ciphertext as application/octet-stream without a file name (the
  // name belongs in the encrypted event, not on the server).
  boost::asio::awaitable<Result<EncryptedFile>> upload_encrypted(Bytes bytes);

  // The whole file as the server holds it. `max_bytes`, when given, lowers the options' download bound for this one
  // file: a larger file ends with an error once its body passes the bound, and the rest is not read.
  boost::asio::awaitable<Result<Bytes>> download(MxcUri uri, std::optional<std::size_t> max_bytes = std::nullopt);
  // A thumbnail the server makes of an image; not animated.
  boost::asio::awaitable<Result<Bytes>> thumbnail(MxcUri uri, ThumbnailSize size);
  // Downloads the ciphertext (the cache keeps it encrypted) and returns the plaintext only when the ciphertext
  // matches the file's hash; otherwise "attachment hash mismatch".
  boost::asio::awaitable<Result<Bytes>> download_encrypted(EncryptedFile file,
                                                           std::optional<std::size_t> max_bytes = std::nullopt);

 private:
  // Shared with the transfers in flight, which hold it rather than the handle: a task may outlive the Media it was
  // started from.
  struct State {
    std::shared_ptr<http::MatrixHttp> http;
    MediaCache cache;
    MediaOptions options;
  };
  static boost::asio::awaitable<Result<MxcUri>> upload(std::shared_ptr<State> state, Bytes bytes,
                                                       std::string content_type, std::string filename);
  static boost::asio::awaitable<Result<EncryptedFile>> upload_encrypted(std::shared_ptr<State> state, Bytes bytes);
  static boost::asio::awaitable<Result<Bytes>> download_encrypted(std::shared_ptr<State> state, EncryptedFile file,
                                                                  std::optional<std::size_t> max_bytes);
  static boost::asio::awaitable<Result<Bytes>> fetch(std::shared_ptr<State> state, MxcUri uri,
                                                     std::optional<ThumbnailSize> thumbnail,
                                                     std::optional<std::size_t> max_bytes = std::nullopt);

  std::shared_ptr<State> state_;
};

// Whether `text` is a MIME type fit for a Content-Type header: a type and subtype of token characters, then
// parameters of printable ASCII only.
bool is_valid_content_type(std::string_view text);

}  // namespace zirk::matrix::media
