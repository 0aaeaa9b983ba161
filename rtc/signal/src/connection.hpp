#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace zirk::rtc::signal {

// One WebSocket to the call server, carrying binary messages. Keeps Beast out of every other file. Reading and writing
// may run at the same time (one of each); everything runs on the executor it was opened with.
class Connection {
 public:
  // Opens `url` (wss, or ws only to a loopback address); `url` carries the access token, so errors never show it.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(boost::asio::any_io_executor executor,
                                                                          std::string url);
  ~Connection();

  // The next message, or an error once the socket fails or the server closes it.
  boost::asio::awaitable<Result<Bytes>> read();
  boost::asio::awaitable<Status> write(Bytes message);
  // Sends a close frame and waits for the server's, or for the socket to fail.
  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirk::rtc::signal
