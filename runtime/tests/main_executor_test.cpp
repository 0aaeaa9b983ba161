/*
 * Runs tasks on a real GLib loop in a second thread and checks which thread they run on, which
 * threads count as being on the main executor, and that dropping a handle stops a task. The test's
 * own thread blocks on results while the loop's thread does the work. Tests that set the global
 * main executor clear it before they end.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "block_on.hpp"

#include "runtime/main_executor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace zirk::runtime {
namespace {

using boost::asio::awaitable;

// A GLib main loop on a thread of its own, as the window's loop runs on the main thread.
class GlibLoopThread {
 public:
  // `context_` is declared before `loop_`, so it is already initialised when the loop is made from
  // it.
  GlibLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<std::thread::id> running;
    auto id = running.get_future();
    thread_ = std::thread([this, running = std::move(running)]() mutable {
      g_main_context_push_thread_default(context_);
      running.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Blocks until the thread has reported its id, so `id()` is valid once the constructor
    // returns.
    id_ = id.get();
  }
  ~GlibLoopThread() {
    g_main_loop_quit(loop_);
    // The thread uses the loop and the context until it ends, so it is joined before either
    // reference is dropped.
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
  // The join runs on a worker while this thread blocks, which leaves the loop's thread free to run
  // the task.
  auto threads = test_support::block_on(handle.join());
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->first, loop.id());
  EXPECT_EQ(threads->second, loop.id());
  // The executor refers to `glib`, which is about to go; clearing it also lets another test start
  // with none set.
  set_main_executor({});
}

// What code that may block asks before it does: only the thread running the main executor's functions answers yes.
TEST(MainExecutor, OnlyTheThreadRunningTheMainExecutorIsOnIt) {
  EXPECT_FALSE(running_on_main_executor()) << "none set";
  GlibLoopThread loop;
  GlibContext glib(loop.context());
  set_main_executor(glib.get_executor());
  auto on_main = []() -> awaitable<bool> { co_return running_on_main_executor(); };
  EXPECT_TRUE(*test_support::block_on(spawn(main_executor(), on_main()).join())) << "the GLib loop's thread";
  EXPECT_FALSE(*test_support::block_on(spawn(executor(), on_main()).join())) << "a worker";
  EXPECT_FALSE(running_on_main_executor()) << "another thread";

  boost::asio::io_context io;
  set_main_executor(io.get_executor());
  bool inside = false;
  // Posting does not run the function here; it runs inside `run()`, the only time this thread
  // counts as being on the io_context.
  boost::asio::post(io, [&] { inside = running_on_main_executor(); });
  io.run();
  EXPECT_TRUE(inside) << "a test's io_context";
  EXPECT_FALSE(running_on_main_executor()) << "the io_context's thread outside run()";
  set_main_executor({});
}

TEST(MainExecutor, DroppedHandleStopsAMainThreadTask) {
  GlibLoopThread loop;
  GlibContext glib(loop.context());
  std::promise<void> started, unwound;
  auto task = [&]() -> awaitable<void> {
    // Lives in the coroutine's frame, so its destructor reports when the frame is destroyed.
    test_support::OnUnwind guard{&unwound};
    started.set_value();
    co_await sleep(std::chrono::hours(1));
  };
  {
    auto handle = spawn(glib.get_executor(), task());
    // Makes sure the guard exists before the handle goes; a task stopped before its body began
    // would never fulfil `unwound`.
    started.get_future().wait();
  }
  // The sleep lasts an hour, so a prompt return shows that dropping the handle ended it.
  unwound.get_future().wait();
}

}  // namespace
}  // namespace zirk::runtime
