#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "block_on.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace zirk::runtime {
namespace {

using boost::asio::awaitable;

// A GLib main loop on a thread of its own, as the window's loop runs on the main thread.
class GlibLoopThread {
 public:
  GlibLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<std::thread::id> running;
    auto id = running.get_future();
    thread_ = std::thread([this, running = std::move(running)]() mutable {
      g_main_context_push_thread_default(context_);
      running.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    id_ = id.get();
  }
  ~GlibLoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context() const { return context_; }
  std::thread::id id() const { return id_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id id_;
};

TEST(MainExecutor, TaskRunsOnTheThreadRunningTheGlibLoop) {
  GlibLoopThread loop;
  GlibContext glib(loop.context());
  set_main_executor(glib.get_executor());
  auto task = []() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto before = std::this_thread::get_id();
    // The timer fires on a worker; the task must come back to the loop's thread.
    co_await sleep(std::chrono::milliseconds(1));
    co_return std::pair(before, std::this_thread::get_id());
  };
  auto handle = spawn(main_executor(), task());
  auto threads = test_support::block_on(handle.join());
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->first, loop.id());
  EXPECT_EQ(threads->second, loop.id());
  set_main_executor({});
}

TEST(MainExecutor, DroppedHandleStopsAMainThreadTask) {
  GlibLoopThread loop;
  GlibContext glib(loop.context());
  std::promise<void> started, unwound;
  auto task = [&]() -> awaitable<void> {
    test_support::OnUnwind guard{&unwound};
    started.set_value();
    co_await sleep(std::chrono::hours(1));
  };
  {
    auto handle = spawn(glib.get_executor(), task());
    started.get_future().wait();
  }
  unwound.get_future().wait();
}

}  // namespace
}  // namespace zirk::runtime
