#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/session/session.hpp"
#include "matrix/timeline/item.hpp"

// The signed-in user's own picture, pictures of users and rooms as data URLs the page shows inline, attachment
// downloads, and changing the user's picture.
//
// Threads: the operations run in the calling interface task; the client resumes them on the caller's executor, so
// an AvatarCaches of that thread is never touched from another one.
namespace zirk::core::profile {

// What is known of one user's picture.
struct KnownAvatarUrl {
  // None: the user has no picture (or their profile could not be read).
  std::optional<std::string> url;
  bool operator==(const KnownAvatarUrl&) const = default;
};

// The interface thread's picture caches: user ID to picture URL (an absence remembered too, so each user is asked
// for at most once per process) and picture URL to data URL. They only grow. One per interface thread; not thread
// safe.
class AvatarCaches {
 public:
  // None when the user is not in the map.
  std::optional<KnownAvatarUrl> url(const std::string& user_id) const;
  void put_url(const std::string& user_id, std::optional<std::string> url);
  std::optional<std::string> image(const std::string& url) const;
  void put_image(const std::string& url, std::string data_url);

 private:
  std::map<std::string, KnownAvatarUrl, std::less<>> urls_;
  std::map<std::string, std::string, std::less<>> images_;
};

// The signed-in user's picture URL (mxc://), or none when there is none, nobody is signed in or the request failed.
boost::asio::awaitable<std::optional<std::string>> load_profile(session::Session session);

// The picture of `key` (a user ID or a room ID) as a data URL, or none: the given `avatar_url`, else for a user ID
// the profile's "avatar_url" (looked up once per user and remembered in `caches`), fetched as a 96x96 cropped
// thumbnail once per URL. Without a session only what `caches` holds is returned. Failures give none.
boost::asio::awaitable<std::optional<std::string>> load_avatar(AvatarCaches& caches, std::string key,
                                                               std::optional<std::string> avatar_url,
                                                               std::optional<session::Session> session);

// "data:image/png;base64,..." when the bytes begin with the PNG signature's first four bytes, else image/jpeg.
std::string avatar_data_url(ByteView picture);

// An attachment's whole file; an encrypted one is decrypted (and its hash checked). Errors begin with "downloading
// media". With `max_bytes`, a larger file fails as soon as its body passes the bound, without reading the rest.
boost::asio::awaitable<Result<Bytes>> download_media(session::Session session, matrix::timeline::MediaSource source,
                                                     std::optional<std::size_t> max_bytes = std::nullopt);

// Uploads the picture at `path` and makes it the user's avatar. Fails with "reading the image" (the system's error),
// "choose an image file" when the extension's MIME type is not an image type, or "uploading the avatar". The file is
// left in place.
boost::asio::awaitable<Status> set_avatar(session::Session session, std::filesystem::path path);

}  // namespace zirk::core::profile
