#include "matrix/client/attachment.hpp"

#include <utility>

namespace zirk::matrix::client {

boost::asio::awaitable<Result<boost::json::object>> upload_attachment(media::Media& media, bool encrypted_room,
                                                                      Bytes bytes, std::string content_type,
                                                                      std::string filename) {
  boost::json::object fields;
  if (encrypted_room) {
    auto file = co_await media.upload_encrypted(std::move(bytes));
    if (!file) co_return std::move(file).error().context("uploading an encrypted attachment");
    fields["file"] = media::to_json(*file);
  } else {
    auto uri = co_await media.upload(std::move(bytes), std::move(content_type), std::move(filename));
    if (!uri) co_return std::move(uri).error().context("uploading an attachment");
    fields["url"] = uri->to_string();
  }
  co_return fields;
}

}  // namespace zirk::matrix::client
