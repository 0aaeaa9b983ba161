#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "matrix/media/media.hpp"

namespace zirk::matrix::client {

// Uploads an attachment for an event of a room and returns the content fields that point at it: `file` (the
// encrypted form, its key and hash) in an encrypted room, where the server must not see the bytes, else `url`.
boost::asio::awaitable<Result<boost::json::object>> upload_attachment(media::Media& media, bool encrypted_room,
                                                                      Bytes bytes, std::string content_type,
                                                                      std::string filename);

}  // namespace zirk::matrix::client
