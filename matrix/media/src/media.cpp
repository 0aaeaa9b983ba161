/*
 * Uploads and downloads Matrix media, with a cache in front of downloads and encryption or
 * decryption around transfers of encrypted files. Plain downloads, encrypted downloads and
 * thumbnails meet in fetch, which checks the URI, asks the cache, sends a request on a miss and
 * stores the reply; an encrypted upload passes its ciphertext to the plain upload. The public
 * members hand state_ to coroutines that take it by shared_ptr, so a started transfer keeps the
 * client, cache and options alive without the Media object. Cryptography and cache access go
 * through runtime::spawn_blocking.
 */
#include "matrix/media/media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/media/attachment.hpp"
#include "runtime/runtime.hpp"

namespace zirk::matrix::media {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "zirk::matrix::media";

// Accepts the token characters of the HTTP header grammar: no space, quote, slash, semicolon or
// non-ASCII byte. A NUL is refused too, since the string_view leaves out the literal's terminator.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string media_path(const MediaOptions& options, std::string_view kind, const MxcUri& uri) {
  std::string base = options.authenticated_media ? "/_matrix/client/v1/media/" : "/_matrix/media/v3/";
  return base + std::string(kind) + "/" + http::path_segment(uri.server_name) + "/" + http::path_segment(uri.media_id);
}

}  // namespace

// The text goes out with the upload request, so line breaks and other control characters must fail
// here: they could end a header line early. The parameters are checked by character only, not
// parsed.
bool is_valid_content_type(std::string_view text) {
  auto slash = text.find('/');
  auto end = text.find(';');
  // A slash after the first semicolon belongs to the parameters, so "a;b/c" has no subtype.
  if (slash == std::string_view::npos || (end != std::string_view::npos && end < slash)) return false;
  std::string_view type = text.substr(0, slash);
  // In "text/plain; charset=utf-8" the slash is at 4 and the semicolon at 10, which leaves 10 - 4
  // - 1 = 5 characters, "plain". Without a semicolon, npos takes the rest.
  std::string_view subtype = text.substr(slash + 1, end == std::string_view::npos ? end : end - slash - 1);
  auto all_token = [](std::string_view part) {
    // all_of is true for an empty range, so "text/" and "/plain" need the explicit test.
    return !part.empty() && std::all_of(part.begin(), part.end(), is_token_char);
  };
  if (!all_token(type) || !all_token(subtype)) return false;
  if (end == std::string_view::npos) return true;
  std::string_view parameters = text.substr(end);
  return std::all_of(parameters.begin(), parameters.end(),
                     [](char c) { return c == ' ' || c == '\t' || (c > 0x20 && c < 0x7f); });
}

Media::Media(std::shared_ptr<http::MatrixHttp> http, std::shared_ptr<store::Store> media_store, MediaOptions options)
    : state_(std::make_shared<State>(
          State{std::move(http), MediaCache(std::move(media_store), options.cache_max_bytes), options})) {}

asio::awaitable<Result<MxcUri>> Media::upload(Bytes bytes, std::string content_type, std::string filename) {
  return upload(state_, std::move(bytes), std::move(content_type), std::move(filename));
}

asio::awaitable<Result<MxcUri>> Media::upload(std::shared_ptr<State> state, Bytes bytes, std::string content_type,
                                              std::string filename) {
  // Built first because each error return below uses it as its context.
  const std::string phrase = filename.empty() ? std::string("uploading media") : fmt::format("uploading {}", filename);
  // A file of exactly max_upload_bytes passes. This check and the next return before a request is
  // built.
  if (bytes.size() > state->options.max_upload_bytes) {
    co_return Error(fmt::format("file too large to upload ({} bytes, the limit is {})", bytes.size(),
                                state->options.max_upload_bytes))
        .context(phrase);
  }
  if (!is_valid_content_type(content_type)) {
    co_return Error(fmt::format("invalid content type \"{}\"", content_type)).context(phrase);
  }
  // Uploads use this path whatever authenticated_media says; that option steers downloads and
  // thumbnails.
  http::MatrixRequest request{.method = http::Method::post, .path = "/_matrix/media/v3/upload"};
  if (!filename.empty()) request.query.emplace_back("filename", filename);
  request.raw_body = http::MatrixRequest::RawBody{std::move(content_type), std::string(bytes.begin(), bytes.end())};
  request.timeout = state->options.timeout;
  // Large buffers go before the await: the request owns its copy.
  bytes = Bytes();
  ZIRK_CO_TRY_CONTEXT(auto reply, phrase, co_await state->http->request(std::move(request)));
  // An answer that is not an object, lacks the member or holds a non-string there ends in the same
  // error.
  const auto* object = reply.if_object();
  const auto* uri = object ? object->if_contains("content_uri") : nullptr;
  if (!uri || !uri->is_string()) co_return Error("the server's answer has no content_uri").context(phrase);
  // The server's URI is held to the same syntax as one from an event, so a malformed one fails the
  // upload instead of reaching the caller.
  ZIRK_CO_TRY_CONTEXT(auto parsed, phrase, parse_mxc_uri(uri->get_string()));
  co_return std::move(parsed);
}

asio::awaitable<Result<EncryptedFile>> Media::upload_encrypted(Bytes bytes) {
  return upload_encrypted(state_, std::move(bytes));
}

// Encrypts first, then uploads the ciphertext as application/octet-stream with an empty filename,
// so neither a name nor the real type is sent. The size limit is applied inside upload, after the
// encryption work. The secrets go back to the caller in the EncryptedFile and are not part of the
// request.
asio::awaitable<Result<EncryptedFile>> Media::upload_encrypted(std::shared_ptr<State> state, Bytes bytes) {
  // Named before the await (runtime/COROUTINES.md, rule 2).
  auto encrypt = [plaintext = std::move(bytes)] { return encrypt_attachment(plaintext); };
  ZIRK_CO_TRY_CONTEXT(auto encrypted, "uploading encrypted media",
                      co_await runtime::spawn_blocking(std::move(encrypt)));
  ZIRK_CO_TRY_CONTEXT(auto uri, "uploading encrypted media",
                      co_await upload(state, std::move(encrypted.ciphertext), "application/octet-stream", ""));
  co_return EncryptedFile{std::move(uri), encrypted.secrets};
}

asio::awaitable<Result<Bytes>> Media::download(MxcUri uri, std::optional<std::size_t> max_bytes) {
  return fetch(state_, std::move(uri), std::nullopt, max_bytes);
}

asio::awaitable<Result<Bytes>> Media::thumbnail(MxcUri uri, ThumbnailSize size) {
  return fetch(state_, std::move(uri), size);
}

asio::awaitable<Result<Bytes>> Media::download_encrypted(EncryptedFile file, std::optional<std::size_t> max_bytes) {
  return download_encrypted(state_, std::move(file), max_bytes);
}

// The cache holds the ciphertext, as fetch knows nothing of encryption. A cached file is therefore
// decrypted, and its hash checked, on every call.
asio::awaitable<Result<Bytes>> Media::download_encrypted(std::shared_ptr<State> state, EncryptedFile file,
                                                         std::optional<std::size_t> max_bytes) {
  // AES-CTR keeps the length: the ciphertext's bound is the file's.
  auto ciphertext = co_await fetch(state, file.url, std::nullopt, max_bytes);
  // fetch has already put "downloading <uri>" around its error; adding the context here would say
  // it twice.
  if (!ciphertext) co_return std::move(ciphertext).error();
  // file is a parameter kept in the coroutine frame, which waits for the task, so the reference
  // holds. The ciphertext is moved in to spare a copy of a large buffer.
  auto decrypt = [&file, ciphertext = std::move(*ciphertext)] { return decrypt_attachment(ciphertext, file); };
  ZIRK_CO_TRY_CONTEXT(auto plaintext, fmt::format("downloading {}", file.url.to_string()),
                      co_await runtime::spawn_blocking(std::move(decrypt)));
  co_return std::move(plaintext);
}

asio::awaitable<Result<Bytes>> Media::fetch(std::shared_ptr<State> state, MxcUri uri,
                                            std::optional<ThumbnailSize> thumbnail,
                                            std::optional<std::size_t> max_bytes) {
  // A caller can lower the configured limit but not raise it: max_bytes 4096 with
  // max_download_bytes 1000 gives 1000.
  const std::size_t limit =
      max_bytes ? std::min(*max_bytes, state->options.max_download_bytes) : state->options.max_download_bytes;
  const std::string phrase = fmt::format("downloading {}", uri.to_string());
  // A URI put together by hand rather than parsed could walk out of the media path.
  if (auto checked = parse_mxc_uri(uri.to_string()); !checked) co_return std::move(checked).error().context(phrase);
  auto lookup = [&] { return state->cache.get(uri, thumbnail); };
  auto cached = co_await runtime::spawn_blocking(std::move(lookup));
  // The outer result tells whether the cache could be read, the inner optional whether it had the
  // entry. An empty optional is a plain miss and is not logged.
  if (cached && *cached) {
    // The entry may have been stored by a call with a higher bound, so its size is compared with
    // this call's limit as well.
    if ((**cached).size() > limit) co_return Error(fmt::format("larger than {} bytes", limit)).context(phrase);
    co_return std::move(**cached);
  }
  // The cache only saves a request: a damaged cache must not stop the download.
  if (!cached) log::warn(log_target, "media cache unreadable", {{"error", cached.error().chain_text()}});

  // The authenticated flag and the path from media_path must come from the same option, as the two
  // APIs have different paths.
  http::MatrixRequest request{.method = http::Method::get};
  request.authenticated = state->options.authenticated_media;
  request.timeout = state->options.timeout;
  request.max_response_bytes = limit;
  if (thumbnail) {
    request.path = media_path(state->options, "thumbnail", uri);
    request.query.emplace_back("width", std::to_string(thumbnail->width));
    request.query.emplace_back("height", std::to_string(thumbnail->height));
    request.query.emplace_back("method", thumbnail->method == ThumbnailMethod::crop ? "crop" : "scale");
  } else {
    request.path = media_path(state->options, "download", uri);
  }
  ZIRK_CO_TRY_CONTEXT(auto response, phrase, co_await state->http->request_raw(std::move(request)));
  Bytes bytes(response.body.begin(), response.body.end());
  // Frees the response's copy before the cache write, so that a large file is not held twice while
  // it waits.
  response.body = std::string();
  // Reached only after a successful request, so failures are not cached. A failed write is logged
  // and the bytes are still returned.
  auto keep = [&] { return state->cache.put(uri, thumbnail, bytes); };
  auto stored = co_await runtime::spawn_blocking(std::move(keep));
  if (!stored) log::warn(log_target, "media cache not written", {{"error", stored.error().chain_text()}});
  co_return bytes;
}

}  // namespace zirk::matrix::media
