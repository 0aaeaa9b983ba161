/*
 * Uploads an attachment's bytes and returns the JSON fields an event's content uses to refer to
 * them: `file` for an encrypted room, `url` for a plain one.
 */
#include "matrix/client/attachment.hpp"
#include "base/try.hpp"

#include <utility>

namespace zirk::matrix::client {

boost::asio::awaitable<Result<boost::json::object>> upload_attachment(media::Media& media, bool encrypted_room,
                                                                      Bytes bytes, std::string content_type,
                                                                      std::string filename) {
  boost::json::object fields;
  if (encrypted_room) {
    // Only the bytes go to this upload; the content type and filename stay behind, whereas the
    // plain branch sends both.
    ZIRK_CO_TRY_CONTEXT(auto file, "uploading an encrypted attachment",
                        co_await media.upload_encrypted(std::move(bytes)));
    fields["file"] = media::to_json(file);
  } else {
    ZIRK_CO_TRY_CONTEXT(auto uri, "uploading an attachment",
                        co_await media.upload(std::move(bytes), std::move(content_type), std::move(filename)));
    fields["url"] = uri.to_string();
  }
  co_return fields;
}

}  // namespace zirk::matrix::client
