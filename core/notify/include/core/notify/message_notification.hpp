#pragma once

#include <string>

namespace zirk::core::notify {

// One new message that deserves a desktop notification, as the session's notification channel carries it.
struct MessageNotification {
  std::string room_id;
  std::string room_name;
  std::string sender_name;
  // The message text, or a fixed label for media and undecryptable messages; cut to 160 characters and "…".
  std::string body;
  bool is_direct = false;
  // One of the event's push actions sets the "sound" tweak.
  bool play_sound = false;

  bool operator==(const MessageNotification&) const = default;
};

}  // namespace zirk::core::notify
