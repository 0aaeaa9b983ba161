#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/modals/host.hpp"
#include "base/result.hpp"
#include "reactive/page.hpp"
#include "reactive/tasks.hpp"

namespace zirk::app::modals {

// What a dialog body reads and starts its actions with: the host's copies taken at mount, its handlers and state.
struct HostContext {
  Session session;
  Modal modal;
  ModalHostProps props;
  ModalState state;
  reactive::Spawner spawner;
  reactive::Page page;
  // The signed-in user's picture URL once the profile is known.
  std::optional<std::string> own_avatar;
};

// Marks the dialog busy, clears its lines and runs `action` as a task of the host: when it ends the dialog is no
// longer busy and a failure becomes the error line.
void start_modal_action(const HostContext& host, boost::asio::awaitable<Status> action);

reactive::Node room_dialog_body(const HostContext& host);
reactive::Node account_dialog_body(const HostContext& host);
reactive::Node actions(const HostContext& host, std::string_view label, bool danger = false,
                       std::string_view cancel_label = {});

}  // namespace zirk::app::modals
