/*
 * Loads the signed-in user's picture as a resource and draws it as the tab's avatar. Without a
 * session or services in the context the result is empty.
 */
#include "app/workspace/own_avatar.hpp"

#include <memory>

#include "app/avatar/avatar.hpp"
#include "app/workspace/services.hpp"
#include "core/session/session.hpp"

namespace zirk::app::workspace {

using reactive::Node;
using reactive::Scope;

reactive::Resource<std::optional<std::string>> use_own_avatar_url(Scope& scope) {
  auto session = scope.use_context<core::session::Session>();
  auto services = scope.use_context<std::shared_ptr<Services>>();
  return scope.use_resource([session, services]() -> boost::asio::awaitable<std::optional<std::string>> {
    // Read before the coroutine is created, so that the resource itself depends on the revision
    // and loads again when it changes.
    avatar::AVATAR_REVISION.read();
    // Session and services are parameters, which the coroutine frame keeps; captures would die
    // with this temporary lambda while the load is suspended.
    return [](auto session, auto services) -> boost::asio::awaitable<std::optional<std::string>> {
      if (!session || !services) co_return std::nullopt;
      auto load = (*services)->load_profile(*session);
      co_return co_await std::move(load);
    }(session, services);
  });
}

// A load still running and a profile without a picture both give nullopt.
std::optional<std::string> own_picture(const reactive::Resource<std::optional<std::string>>& resource) {
  const auto& value = resource();
  return value ? *value : std::nullopt;
}

Node TabAvatar(Scope& scope, const TabAvatarProps& props) {
  auto own_avatar = use_own_avatar_url(scope);
  return avatar::avatar(
      {.key = props.user_id, .picture = own_picture(own_avatar), .class_name = "tab-avatar", .name = ""});
}

}  // namespace zirk::app::workspace
