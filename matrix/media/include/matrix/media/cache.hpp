#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "matrix/media/mxc.hpp"

namespace zirk::matrix::store {
class Store;
}

namespace zirk::matrix::media {

enum class ThumbnailMethod { crop, scale };

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ThumbnailMethod method = ThumbnailMethod::scale;
};

// Media bytes as the homeserver served them (the ciphertext of encrypted attachments), kept in the media store
// under their mxc URI and, for thumbnails, the size asked for. The store stays within `max_bytes`: the entries used
// longest ago go first. Synchronous: callers run it on the blocking pool.
class MediaCache {
 public:
  MediaCache(std::shared_ptr<store::Store> store, std::uint64_t max_bytes);

  // A hit counts as a use.
  Result<std::optional<Bytes>> get(const MxcUri& uri, const std::optional<ThumbnailSize>& thumbnail);
  // Files larger than the whole cache are not kept.
  Status put(const MxcUri& uri, const std::optional<ThumbnailSize>& thumbnail, ByteView bytes);

 private:
  std::shared_ptr<store::Store> store_;
  std::uint64_t max_bytes_;
};

}  // namespace zirk::matrix::media
