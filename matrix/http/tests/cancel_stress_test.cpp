// Cancelling requests in flight from other threads, in every way a caller can, many times over. Under ASan a
// cancellation racing the request's completion shows as a use-after-free; each case ends by itself in about a
// second whatever the machine's speed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "matrix/http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "stub_http_server.hpp"

namespace zirk::matrix::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::StubHttpServer;
using testing::StubReply;
using testing::StubRequest;

constexpr int rounds = 40;
constexpr int requests_per_round = 16;
constexpr auto time_budget = 1500ms;

// Answers at once or after up to 2 ms, so completions land all around the cancellations.
StubHttpServer make_slow_server() {
  return StubHttpServer([](const StubRequest&) {
    thread_local std::minstd_rand random(std::random_device{}());
    const auto delay = std::chrono::microseconds(random() % 4 == 0 ? 0 : random() % 2000);
    std::this_thread::sleep_for(delay);
    return StubReply{.body = "{}"};
  });
}

Request get(const std::string& url) {
  Request request;
  request.url = url;
  request.timeout = 10s;
  return request;
}

std::chrono::microseconds random_pause(std::minstd_rand& random) {
  return std::chrono::microseconds(random() % 3000);
}

// A request that ended either got its answer or was cancelled; its own 10 s deadline never comes near.
void expect_answered_or_cancelled(const Result<Response>& outcome) {
  if (outcome) {
    EXPECT_EQ(outcome->status, 200);
  } else {
    EXPECT_EQ(outcome.error().transport, TransportKind::cancelled) << outcome.error().chain_text();
    EXPECT_EQ(outcome.error().chain_text(), "GET /slow: request cancelled");
  }
}

// Counts a task as running until its coroutine frame is gone, however it ended.
class Running {
 public:
  explicit Running(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  Running(Running&& other) noexcept = default;
  ~Running() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

void wait_until_none(const std::atomic<int>& running) {
  while (running > 0)
    std::this_thread::sleep_for(1ms);
}

// Runs `task` on the worker pool and blocks this thread until it ends.
template <class T>
T run_task(asio::awaitable<T> task) {
  std::optional<T> out;
  std::atomic<bool> done{false};
  asio::co_spawn(
      asio::make_strand(runtime::executor()),
      [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(t)); }(
                                                        std::move(task), out),
      [&done](std::exception_ptr) { done = true; });
  while (!done)
    std::this_thread::sleep_for(1ms);
  return std::move(*out);
}

TEST(HttpCancelStress, JoinHandleDroppedWhileRequestInFlight) {
  auto server = make_slow_server();
  auto client = Client::create(runtime::executor()).value();
  const std::string url = server.base_url() + "/slow";
  std::minstd_rand random(std::random_device{}());
  auto running = std::make_shared<std::atomic<int>>(0);
  const auto deadline = std::chrono::steady_clock::now() + time_budget;
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    std::vector<runtime::JoinHandle<void>> handles;
    for (int i = 0; i < requests_per_round; ++i) {
      handles.push_back(runtime::spawn(
          runtime::executor(), [](Client c, std::string u, [[maybe_unused]] Running guard) -> asio::awaitable<void> {
            expect_answered_or_cancelled(co_await c.send(get(u)));
          }(client, url, Running(running))));
    }
    for (auto& handle : handles) {
      std::this_thread::sleep_for(random_pause(random) / requests_per_round);
      auto dropped = std::move(handle);
    }
  }
  wait_until_none(*running);
  // The client still works after all that.
  auto last = run_task(client.send(get(url)));
  ASSERT_TRUE(last) << last.error().chain_text();
  EXPECT_EQ(last->status, 200);
}

TEST(HttpCancelStress, CancellationSignalOfEveryTypeFromAnotherThread) {
  auto server = make_slow_server();
  auto client = Client::create(runtime::executor()).value();
  const std::string url = server.base_url() + "/slow";
  std::minstd_rand random(std::random_device{}());
  const std::array types{asio::cancellation_type::terminal, asio::cancellation_type::partial,
                         asio::cancellation_type::total};
  auto running = std::make_shared<std::atomic<int>>(0);
  const auto deadline = std::chrono::steady_clock::now() + time_budget;
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    for (int i = 0; i < requests_per_round; ++i) {
      // Each caller owns its strand and signal; the signal is emitted on that strand, as Asio requires.
      auto strand = asio::make_strand(runtime::executor());
      auto signal = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(
          strand,
          [](Client c, std::string u, [[maybe_unused]] Running guard) -> asio::awaitable<void> {
            co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
            co_await asio::this_coro::throw_if_cancelled(false);
            expect_answered_or_cancelled(co_await c.send(get(u)));
          }(client, url, Running(running)),
          asio::bind_cancellation_slot(signal->slot(), [signal, strand](std::exception_ptr error) {
            EXPECT_FALSE(error);
            // The coroutine unwinds after this handler and its cancellation state lives in `signal`.
            asio::post(strand, [signal] {});
          }));
      std::this_thread::sleep_for(random_pause(random) / requests_per_round);
      const auto type = types[random() % types.size()];
      asio::post(strand, [signal, type] { signal->emit(type); });
    }
  }
  wait_until_none(*running);
}

TEST(HttpCancelStress, TimeoutExpiresAroundRequest) {
  auto server = make_slow_server();
  auto client = Client::create(runtime::executor()).value();
  const std::string url = server.base_url() + "/slow";
  std::minstd_rand random(std::random_device{}());
  auto running = std::make_shared<std::atomic<int>>(0);
  const auto deadline = std::chrono::steady_clock::now() + time_budget;
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    std::vector<runtime::JoinHandle<void>> handles;
    for (int i = 0; i < requests_per_round; ++i) {
      handles.push_back(runtime::spawn(runtime::executor(),
                                       [](Client c, std::string u, std::chrono::microseconds limit,
                                          [[maybe_unused]] Running guard) -> asio::awaitable<void> {
                                         auto outcome = co_await runtime::timeout(limit, c.send(get(u)));
                                         if (outcome) expect_answered_or_cancelled(*outcome);
                                       }(client, url, random_pause(random), Running(running))));
    }
    wait_until_none(*running);
  }
}

TEST(HttpCancelStress, ContextDestroyedWithRequestsPending) {
  auto server = make_slow_server();
  const std::string url = server.base_url() + "/slow";
  std::minstd_rand random(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + time_budget;
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    std::optional<Client> client;
    {
      asio::io_context io;
      client = Client::create(io.get_executor()).value();
      // One answered request first, so the client has a pooled connection on this context.
      asio::co_spawn(
          io, [](Client c, std::string u) -> asio::awaitable<void> { (void)co_await c.send(get(u)); }(*client, url),
          asio::detached);
      io.run();
      io.restart();
      for (int i = 0; i < requests_per_round; ++i) {
        asio::co_spawn(
            io, [](Client c, std::string u) -> asio::awaitable<void> { (void)co_await c.send(get(u)); }(*client, url),
            asio::detached);
      }
      std::thread runner([&io] { io.run(); });
      std::this_thread::sleep_for(random_pause(random));
      io.stop();
      runner.join();
    }
    // The client, with whatever connections it pooled, outlives its context.
  }
}

}  // namespace
}  // namespace zirk::matrix::http
