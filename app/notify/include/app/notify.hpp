#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace zirk::app {

// Shows a desktop notification with `title` and `body` under the name "Zirk". The notification server's answer is a
// D-Bus round trip, so the call runs on the blocking pool and the task resumes once the server has answered. A
// failure is logged as a warning and the notification is dropped, never retried.
boost::asio::awaitable<void> show_notification(std::string title, std::string body);

}  // namespace zirk::app
