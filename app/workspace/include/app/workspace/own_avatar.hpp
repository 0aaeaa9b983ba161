#pragma once

#include <optional>
#include <string>

#include "reactive/node.hpp"
#include "reactive/scope.hpp"

// The signed-in user's own picture, shared by the You page, the user panel and the "You" tab.
namespace zirk::app::workspace {

// The own avatar URL for this component: runs again after every picture change; none while it runs, without a
// session in the context, or when the account has none.
reactive::Resource<std::optional<std::string>> use_own_avatar_url(reactive::Scope& scope);

// The picture the own-avatar resource yielded, none while it runs.
std::optional<std::string> own_picture(const reactive::Resource<std::optional<std::string>>& resource);

struct TabAvatarProps {
  std::string user_id;
  bool operator==(const TabAvatarProps&) const = default;
};
reactive::Node TabAvatar(reactive::Scope& scope, const TabAvatarProps& props);

}  // namespace zirk::app::workspace
