#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/notify/message_notification.hpp"
#include "core/session/session_tasks.hpp"
#include "core/verification/request_notice.hpp"
#include "matrix/client/client.hpp"
#include "runtime/broadcast.hpp"

namespace zirk::core::session {

inline constexpr std::size_t verification_channel_capacity = 16;
inline constexpr std::size_t notification_channel_capacity = 64;

// The signed-in session. Copies share the client, both channels and the first-sync flag; only the session start
// makes one.
struct Session {
  std::filesystem::path profile_path;
  matrix::client::Client client;
  runtime::BroadcastSender<verification::VerificationRequestNotice> verification_requests;
  runtime::BroadcastSender<notify::MessageNotification> notifications;
  // Set by the sync loop after each successful sync; the notification handler stays silent while it is false.
  std::shared_ptr<std::atomic<bool>> first_sync_done;
  // The store passphrase of this profile lives in its file rather than in the credential store.
  bool passphrase_in_file = false;
  // The session's long-lived tasks, stopped when the session ends so that nothing holds its stores open.
  std::shared_ptr<SessionTasks> tasks;

  // Two copies of one session are equal; sessions made apart never are.
  friend bool operator==(const Session& a, const Session& b) { return a.first_sync_done == b.first_sync_done; }
};

}  // namespace zirk::core::session
