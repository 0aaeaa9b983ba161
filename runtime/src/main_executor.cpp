/*
 * Connects Boost.Asio executors to a GLib main context and keeps the process-wide main executor.
 * Posted work becomes a one-shot GLib source that owns its callback and runs on the thread
 * iterating the context. The main executor is a global copied in and out under a mutex, and an
 * empty one means none is set. The thread check unwraps that executor to its concrete type.
 */
#include "runtime/main_executor.hpp"

#include <glib.h>

#include <cassert>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace zirk::runtime {

namespace detail {

void post_to_glib(GMainContext* context, std::unique_ptr<GlibCallback> callback) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busier sources could keep posted work waiting.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source takes over the callback here; its destroy function deletes it whether it ran or the
  // source was dropped first.
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        static_cast<GlibCallback*>(data)->run();
        return G_SOURCE_REMOVE;
      },
      callback.release(), [](gpointer data) { delete static_cast<GlibCallback*>(data); });
  g_source_attach(source, context);
  // The context holds its own reference after the attach, so the source survives this.
  g_source_unref(source);
}

}  // namespace detail

boost::asio::execution_context& GlibExecutor::query(boost::asio::execution::context_t) const noexcept {
  return *context_;
}

bool GlibExecutor::running_in_this_thread() const noexcept {
  return g_main_context_is_owner(native_);
}

GlibContext::GlibContext(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

GlibContext::~GlibContext() {
  g_main_context_unref(context_);
}

namespace {

std::mutex main_executor_mutex;
boost::asio::any_io_executor main_executor_value;

}  // namespace

void set_main_executor(boost::asio::any_io_executor executor) {
  std::lock_guard lock(main_executor_mutex);
  main_executor_value = std::move(executor);
}

boost::asio::any_io_executor main_executor() {
  std::lock_guard lock(main_executor_mutex);
  assert(main_executor_value && "the main executor is set at start-up");
  return main_executor_value;
}

}  // namespace zirk::runtime

namespace zirk::runtime {

bool running_on_main_executor() {
  boost::asio::any_io_executor main;
  {
    // Copied so that the checks below run without holding the mutex.
    std::lock_guard lock(main_executor_mutex);
    main = main_executor_value;
  }
  if (!main) return false;
  if (const auto* glib = main.target<GlibExecutor>()) return glib->running_in_this_thread();
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = main.target<IoExecutor>()) return io->running_in_this_thread();
  using TrackedIoExecutor =
      decltype(boost::asio::prefer(std::declval<IoExecutor>(), boost::asio::execution::outstanding_work.tracked));
  // `target` matches the exact type only, and an io_context executor that tracks work has a type
  // of its own.
  if (const auto* io = main.target<TrackedIoExecutor>()) return io->running_in_this_thread();
  return false;
}

}  // namespace zirk::runtime
