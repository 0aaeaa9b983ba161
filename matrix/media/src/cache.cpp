/*
 * Stores and finds media bytes in one namespace of the store, grouped by mxc URI and keyed by
 * variant. Reads and writes both mark the entry as used, and that order of use decides what
 * eviction removes. Store errors reach the caller with context added, while a miss is a success
 * with an empty optional.
 */
#include "matrix/media/cache.hpp"

#include <fmt/format.h>

#include <string>

#include "base/try.hpp"
#include "matrix/store/store.hpp"

namespace zirk::matrix::media {

namespace {

constexpr std::string_view cache_namespace = "media_cache";

// The group is the mxc URI, so that every size of one file sits together; the key names the size.
std::string variant_key(const std::optional<ThumbnailSize>& thumbnail) {
  if (!thumbnail) return "file";
  // A 320 by 240 crop gives "thumbnail 320x240 crop", so the same size scaled is a separate entry.
  return fmt::format("thumbnail {}x{} {}", thumbnail->width, thumbnail->height,
                     thumbnail->method == ThumbnailMethod::crop ? "crop" : "scale");
}

}  // namespace

MediaCache::MediaCache(std::shared_ptr<store::Store> store, std::uint64_t max_bytes)
    : store_(std::move(store)), max_bytes_(max_bytes) {}

Result<std::optional<Bytes>> MediaCache::get(const MxcUri& uri, const std::optional<ThumbnailSize>& thumbnail) {
  const std::string group = uri.to_string();
  const std::string key = variant_key(thumbnail);
  std::optional<Bytes> found;
  // Even a lookup needs a writer, because a hit updates the entry's last use.
  auto status = store_->write([&](store::Writer& writer) -> Status {
    auto value = ZIRK_TRY(writer.get(cache_namespace, group, key));
    if (!value) return {};
    found.emplace(value->begin(), value->end());
    ZIRK_TRY(writer.touch(cache_namespace, group, key));
    return {};
  });
  if (!status) return std::move(status).error().context("reading the media cache");
  return found;
}

Status MediaCache::put(const MxcUri& uri, const std::optional<ThumbnailSize>& thumbnail, ByteView bytes) {
  // Skipped as a success: storing it could never fit the bound.
  if (bytes.size() > max_bytes_) return {};
  const std::string group = uri.to_string();
  const std::string key = variant_key(thumbnail);
  const std::string_view value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto status = store_->write([&](store::Writer& writer) -> Status {
    if (auto put = writer.put(cache_namespace, group, key, value); !put) return put;
    ZIRK_TRY(writer.touch(cache_namespace, group, key));
    // Evicting after the touch makes the new entry the most recently used, so older ones go first.
    ZIRK_TRY(writer.evict(cache_namespace, max_bytes_));
    return {};
  });
  return std::move(status).context("writing the media cache");
}

}  // namespace zirk::matrix::media
