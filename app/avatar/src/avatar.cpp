/*
 * Shows a picture for a key at once and swaps in a downloaded one when it arrives. Avatar runs the
 * loader as a resource and, as long as that yields no URL, uses generated_picture, which renders
 * and encodes the PNG on the first request for a key and then answers from a map. The map and the
 * loader's caches are per thread, so they need no lock.
 */
#include "app/avatar/avatar.hpp"

#include <unordered_map>
#include <utility>

#include "app/avatar/nightshot.hpp"
#include "base/base64.hpp"
#include "core/profile/profile.hpp"
#include "core/session/session.hpp"

namespace zirk::app::avatar {

namespace {

// With is_transparent here and std::equal_to<> in the map, find takes a string_view without
// building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

TextMap& generated_pictures() {
  thread_local TextMap pictures;
  return pictures;
}

// The avatar loader's caches of user pictures and downloaded images. Only the interface thread draws avatars, and
// the loader resumes on it, so it always finds this thread's caches.
core::profile::AvatarCaches& loader_caches() {
  thread_local core::profile::AvatarCaches caches;
  return caches;
}

}  // namespace

const reactive::GlobalSignal<std::uint32_t> AVATAR_REVISION{0};

std::optional<std::string> generated_picture_get(std::string_view key) {
  auto& pictures = generated_pictures();
  auto it = pictures.find(key);
  if (it == pictures.end()) return std::nullopt;
  return it->second;
}

void generated_picture_put(std::string_view key, std::string data_url) {
  generated_pictures().insert_or_assign(std::string(key), std::move(data_url));
}

std::string generated_picture(std::string_view key) {
  if (auto cached = generated_picture_get(key)) return *std::move(cached);
  std::string data_url = "data:image/png;base64," + base64::encode(render_nightshot(key));
  generated_picture_put(key, data_url);
  return data_url;
}

reactive::Node Avatar(reactive::Scope& scope, const AvatarProps& props) {
  auto session = scope.use_context<core::session::Session>();
  // The resource captures these two instead of props and calls them when it runs, so that it reads
  // the current values.
  auto key = scope.use_reactive(props.key);
  auto picture = scope.use_reactive(props.picture);
  auto loaded =
      scope.use_resource([=] { return core::profile::load_avatar(loader_caches(), key(), picture(), session); });
  const auto& downloaded = loaded();
  // Two kinds of empty lead to the generated picture: a resource without a result yet, and a
  // result that holds no URL.
  const std::string src = downloaded && *downloaded ? **downloaded : generated_picture(props.key);
  return reactive::el("div")
      .attr("class", "avatar pic " + props.class_name)
      .attr("title", props.name)
      .children({
          reactive::el("img").attr("class", "avatar-img").attr("src", src).attr("alt", ""),
          props.children,
      });
}

reactive::Node avatar(AvatarProps props) {
  return reactive::component(Avatar, std::move(props));
}

}  // namespace zirk::app::avatar
