#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reactive/node.hpp"
#include "reactive/scope.hpp"
#include "reactive/signal.hpp"

namespace zirk::app::avatar {

struct AvatarProps {
  // A Matrix user ID (it begins with "@") or a room ID; also the seed of the generated picture.
  std::string key;
  // The mxc URL of the picture when the caller knows it.
  std::optional<std::string> picture;
  // Size and shape classes appended to "avatar pic "; may be empty.
  std::string class_name;
  // The tooltip.
  std::string name;
  // Drawn inside the avatar after the picture, such as a badge.
  reactive::Node children;
  friend bool operator==(const AvatarProps&, const AvatarProps&) = default;
};

// The round picture of a user, room or server: the generated picture of `key` at once, replaced by the downloaded
// picture when the avatar loader delivers one. Looks up the signed-in session in the interface context; without one
// nothing is downloaded.
reactive::Node Avatar(reactive::Scope& scope, const AvatarProps& props);

// The Avatar component node.
reactive::Node avatar(AvatarProps props);

// The generated picture of `key` as a "data:image/png;base64," URL, computed at most once per key and thread.
std::string generated_picture(std::string_view key);

// Generated pictures by key, for the interface thread only (each thread has its own, empty at first).
std::optional<std::string> generated_picture_get(std::string_view key);
void generated_picture_put(std::string_view key, std::string data_url);

// Grows by one each time the signed-in user's picture changes, so that every resource reading the own avatar runs
// again.
extern const reactive::GlobalSignal<std::uint32_t> AVATAR_REVISION;

}  // namespace zirk::app::avatar
