#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/notify/message_notification.hpp"
#include "matrix/client/client.hpp"
#include "matrix/client/sync_processor.hpp"
#include "runtime/broadcast.hpp"

// Turning new room messages into notification records while the client processes each sync response.
namespace zirk::core::notify {

inline constexpr std::size_t body_limit = 160;

// Registers the handler with the client for the client's lifetime. It stays silent until `first_sync_done` is set
// (so the catch-up of the first sync never notifies), then sends one record for each message or undecryptable event
// from another user whose push actions include "notify". A record nobody receives is dropped.
void install_notification_handler(matrix::client::Client& client,
                                  runtime::BroadcastSender<MessageNotification> notifications,
                                  std::shared_ptr<std::atomic<bool>> first_sync_done);

// The record for one event the client reports, or none when the event gives no notification. Reads only the
// client's local state.
std::optional<MessageNotification> build_notification(const matrix::client::EventNotice& notice);

// `body` cut to its first body_limit Unicode scalar values followed by "…" when it is longer; never splits a
// character.
std::string truncate_body(std::string_view body);

}  // namespace zirk::core::notify
