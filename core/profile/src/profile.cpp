/*
 * Resolves pictures to data URLs, downloads attachments and replaces the user's avatar. A picture
 * is found in two steps, from user ID to mxc URL and from URL to image, and each step looks in the
 * caller's caches before it uses the network. Downloads and avatar changes run in inner coroutines
 * that return plain errors, and the public functions add the context naming the failed step.
 * Picture lookups return none instead of an error.
 */
#include "core/profile/profile.hpp"

#include <array>
#include <utility>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "core/timeline/actions.hpp"
#include "matrix/api/api.hpp"
#include "matrix/api/ids.hpp"
#include "matrix/media/encrypted_file.hpp"
#include "matrix/media/mxc.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::profile {
namespace {

// Every thumbnail is fetched with this one size and method, which is why the URL alone is enough
// as the key of the image cache.
constexpr matrix::media::ThumbnailSize avatar_thumbnail{
    .width = 96, .height = 96, .method = matrix::media::ThumbnailMethod::crop};

// Compares only the first six characters, ignoring ASCII case: "IMAGE/png" passes, while "image"
// is too short and fails before any character is read.
bool is_image_type(std::string_view mime_type) {
  constexpr std::string_view image = "image/";
  if (mime_type.size() < image.size()) return false;
  for (std::size_t i = 0; i < image.size(); ++i) {
    const char c = mime_type[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != image[i]) return false;
  }
  return true;
}

// The profile's picture URL of `user_id`; none for any failure, which the callers remember as no picture.
boost::asio::awaitable<std::optional<std::string>> fetch_avatar_url(session::Session session, std::string user_id) {
  // A malformed ID ends here and costs no request.
  if (!matrix::api::is_valid_user_id(user_id)) co_return std::nullopt;
  auto profile = co_await session.client.get_profile(std::move(user_id));
  if (!profile) co_return std::nullopt;
  co_return profile->avatar_url;
}

// The URL is parsed first, so one that is not an mxc URI fails before the client is asked for its
// media interface.
boost::asio::awaitable<Result<Bytes>> fetch_thumbnail(session::Session session, std::string url) {
  ZIRK_CO_TRY(auto uri, matrix::media::parse_mxc_uri(url));
  ZIRK_CO_TRY(auto media, co_await session.client.media());
  co_return co_await media.thumbnail(std::move(uri), avatar_thumbnail);
}

boost::asio::awaitable<Result<Bytes>> fetch_media(session::Session session, matrix::timeline::MediaSource source,
                                                  std::optional<std::size_t> max_bytes) {
  ZIRK_CO_TRY(auto media, co_await session.client.media());
  // The encrypted description wins when a source has both a file and a URL. The size bound is
  // passed on in either case.
  if (source.file) {
    ZIRK_CO_TRY(auto file, matrix::media::parse_encrypted_file(json::ObjectRef(*source.file, "file")));
    co_return co_await media.download_encrypted(std::move(file), max_bytes);
  }
  if (!source.url) co_return Error("the attachment names no file");
  ZIRK_CO_TRY(auto uri, matrix::media::parse_mxc_uri(*source.url));
  co_return co_await media.download(std::move(uri), max_bytes);
}

// The upload has to precede the profile change, because the URI it returns is what the profile
// request sends.
boost::asio::awaitable<Status> upload_avatar(session::Session session, Bytes bytes, std::string mime_type) {
  const auto signed_in = session.client.session();
  if (!signed_in) co_return Error("not logged in");
  ZIRK_CO_TRY(auto media, co_await session.client.media());
  ZIRK_CO_TRY(auto uri, co_await media.upload(std::move(bytes), std::move(mime_type), ""));
  std::string url = uri.to_string();
  co_return co_await matrix::api::set_avatar_url(session.client.http(), signed_in->user_id, std::move(url));
}

}  // namespace

// The two levels of absence differ: no result means the user was never recorded, while a result
// with an empty `url` means the user is recorded as having no picture.
std::optional<KnownAvatarUrl> AvatarCaches::url(const std::string& user_id) const {
  const auto found = urls_.find(user_id);
  if (found == urls_.end()) return std::nullopt;
  return found->second;
}

void AvatarCaches::put_url(const std::string& user_id, std::optional<std::string> url) {
  urls_.insert_or_assign(user_id, KnownAvatarUrl{std::move(url)});
}

// Returns a copy, so the caller's string does not depend on the map entry.
std::optional<std::string> AvatarCaches::image(const std::string& url) const {
  const auto found = images_.find(url);
  if (found == images_.end()) return std::nullopt;
  return found->second;
}

void AvatarCaches::put_image(const std::string& url, std::string data_url) {
  images_.insert_or_assign(url, std::move(data_url));
}

boost::asio::awaitable<std::optional<std::string>> load_profile(session::Session session) {
  const auto signed_in = session.client.session();
  if (!signed_in) co_return std::nullopt;
  auto url = co_await matrix::api::get_avatar_url(session.client.http(), signed_in->user_id);
  if (!url) co_return std::nullopt;
  co_return std::move(*url);
}

// `caches` is held by reference while the coroutine is suspended, so it must outlive the whole
// operation. The other arguments are taken by value and live in the coroutine's frame.
boost::asio::awaitable<std::optional<std::string>> load_avatar(AvatarCaches& caches, std::string key,
                                                               std::optional<std::string> avatar_url,
                                                               std::optional<session::Session> session) {
  std::string url;
  if (avatar_url) {
    // A URL given by the caller skips the user lookup and is not recorded as that user's picture.
    url = std::move(*avatar_url);
  } else {
    // Only user IDs begin with '@', so a room ID without a URL ends here. The empty check must
    // come first, since front() on an empty string is undefined.
    if (key.empty() || key.front() != '@') co_return std::nullopt;
    if (auto known = caches.url(key)) {
      if (!known->url) co_return std::nullopt;
      url = std::move(*known->url);
    } else {
      if (!session) co_return std::nullopt;
      auto fetched = co_await fetch_avatar_url(*session, key);
      // Stored before the result is tested, so that an absence is remembered too and the next call
      // stops at the cache.
      caches.put_url(key, fetched);
      if (!fetched) co_return std::nullopt;
      url = std::move(*fetched);
    }
  }
  // Looked up before the session is checked, so pictures already loaded still show when nobody is
  // signed in.
  if (auto image = caches.image(url)) co_return image;
  if (!session) co_return std::nullopt;
  // A failed download is not remembered, so the next call tries again.
  auto picture = co_await fetch_thumbnail(*session, url);
  if (!picture) co_return std::nullopt;
  std::string data_url = avatar_data_url(*picture);
  caches.put_image(url, data_url);
  co_return data_url;
}

// The size is tested before the comparison, which would otherwise read past a picture shorter than
// four bytes. Whatever is not PNG, even empty input, is labelled JPEG.
std::string avatar_data_url(ByteView picture) {
  constexpr std::array<std::uint8_t, 4> png_start{0x89, 0x50, 0x4E, 0x47};
  const bool png =
      picture.size() >= png_start.size() && std::equal(png_start.begin(), png_start.end(), picture.begin());
  return std::string("data:") + (png ? "image/png" : "image/jpeg") + ";base64," + base64::encode(picture);
}

boost::asio::awaitable<Result<Bytes>> download_media(session::Session session, matrix::timeline::MediaSource source,
                                                     std::optional<std::size_t> max_bytes) {
  auto bytes = co_await fetch_media(std::move(session), std::move(source), max_bytes);
  // One context covers each way the inner coroutine can fail; a successful result passes through
  // unchanged.
  co_return std::move(bytes).context("downloading media");
}

boost::asio::awaitable<Status> set_avatar(session::Session session, std::filesystem::path path) {
  // A named callable (runtime/COROUTINES.md, rule 2).
  auto read = [&path] { return file::read_file(path); };
  // The callable refers to `path`, which stays valid because this coroutine's frame waits here
  // until the read has finished.
  auto bytes = co_await runtime::spawn_blocking(std::move(read));
  if (!bytes) co_return std::move(bytes).error().context("reading the image");
  // The type comes from the file's name, not its content. Because the read comes first, an
  // unreadable file reports the read error whatever its extension is.
  std::string mime_type = timeline::mime_type_for_path(path.string());
  if (!is_image_type(mime_type)) co_return Error("choose an image file");
  auto uploaded = co_await upload_avatar(std::move(session), std::move(*bytes), std::move(mime_type));
  co_return std::move(uploaded).context("uploading the avatar");
}

}  // namespace zirk::core::profile
