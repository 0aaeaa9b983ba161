#pragma once

// What the native sides of the JS peer tests share: failing a step with its error chain, reporting progress on
// standard error, and running the whole conversation to its end within a bounded time.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "matrix/http/client.hpp"
#include "matrix/http/matrix_http.hpp"

namespace zirk::peer {

// Fails the run with a message; the test's output shows where it stopped.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T take(Result<T> result, const std::string& what) {
  if (!result) throw Failure(what + ": " + result.error().chain_text());
  return std::move(*result);
}

template <class T>
void check(const Result<T>& status, const std::string& what) {
  if (!status) throw Failure(what + ": " + status.error().chain_text());
}

inline void report(const std::string& text) {
  std::cerr << "zirk: " << text << std::endl;
}

// Files the two sides hand each other in their shared work folder.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written whole or not at all: the other side polls for the name.
inline void hand_over(const std::string& name, const std::string& text) {
  {
    std::ofstream out(name + ".partial", std::ios::binary);
    out << text;
    if (!out) throw Failure("writing " + name);
  }
  std::filesystem::rename(name + ".partial", name);
}

inline boost::asio::awaitable<std::string> wait_for_file(const std::string& name) {
  using namespace std::chrono_literals;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (auto deadline = std::chrono::steady_clock::now() + 100s; std::chrono::steady_clock::now() < deadline;) {
    if (auto text = read_file(name)) co_return *text;
    timer.expires_after(50ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  throw Failure("timed out waiting for " + name);
}

// Runs `conversation` on `io` and gives the process's exit code: 0 when every step passed, 1 when one failed or the
// run took longer than two minutes.
inline int run_conversation(boost::asio::io_context& io, boost::asio::awaitable<void> conversation) {
  int exit_code = 1;
  boost::asio::co_spawn(io, std::move(conversation), [&](std::exception_ptr error) {
    io.stop();
    if (!error) {
      report("all steps passed");
      exit_code = 0;
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      report(std::string("failed: ") + e.what());
    }
  });
  io.run_for(std::chrono::minutes(2));
  return exit_code;
}

// The main of a native program that speaks as bob: `conversation(http, password)` against the base URL given as the
// only argument, with bob's password from BOB_PASSWORD.
template <class Conversation>
int bob_main(int argc, char** argv, std::string_view program, Conversation conversation) {
  const char* password = std::getenv("BOB_PASSWORD");
  if (argc != 2 || !password) {
    std::cerr << "usage: BOB_PASSWORD=... " << program << " BASE_URL\n";
    return 2;
  }
  boost::asio::io_context io;
  auto client = matrix::http::Client::create(io.get_executor());
  if (!client) {
    std::cerr << "zirk: " << client.error().chain_text() << "\n";
    return 1;
  }
  matrix::http::MatrixHttp http(*client, argv[1]);
  return run_conversation(io, conversation(http, password));
}

}  // namespace zirk::peer
