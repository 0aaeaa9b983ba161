#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <type_traits>
#include <utility>

typedef struct _GMainContext GMainContext;

namespace zirk::runtime {

class GlibContext;

namespace detail {

struct GlibCallback {
  virtual ~GlibCallback() = default;
  virtual void run() = 0;
};

// Queues `callback` as an idle source of default priority, so it runs on the thread iterating `context`, after the
// events already pending there.
void post_to_glib(GMainContext* context, std::unique_ptr<GlibCallback> callback);

}  // namespace detail

// An Asio executor whose functions run from the loop of a GLib main context, on the thread that iterates it: the
// interface's tasks go here, next to the window's events. It never runs a function inline.
class GlibExecutor {
 public:
  GlibExecutor(GlibContext& context, GMainContext* native) noexcept : context_(&context), native_(native) {}

  template <class Function>
  void execute(Function&& function) const {
    struct Callback final : detail::GlibCallback {
      explicit Callback(Function&& f) : function(std::forward<Function>(f)) {}
      void run() override { function(); }
      std::decay_t<Function> function;
    };
    detail::post_to_glib(native_, std::make_unique<Callback>(std::forward<Function>(function)));
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  GlibExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  bool operator==(const GlibExecutor&) const noexcept = default;

  // The calling thread is the one iterating the GLib context now.
  bool running_in_this_thread() const noexcept;

 private:
  GlibContext* context_;
  // Posting goes straight to the GLib context and never touches the Asio one.
  GMainContext* native_;
};

// The Asio execution context of one GLib main context. It must outlive every executor and task that uses it.
class GlibContext : public boost::asio::execution_context {
 public:
  // Holds a reference to `context`; null means the process's default main context, the one GTK runs.
  explicit GlibContext(GMainContext* context = nullptr);
  GlibContext(const GlibContext&) = delete;
  GlibContext& operator=(const GlibContext&) = delete;
  ~GlibContext();

  GlibExecutor get_executor() noexcept { return GlibExecutor(*this, context_); }

 private:
  GMainContext* context_;
};

// The executor of interface tasks for the whole process: set once at start-up, to a GlibContext's executor in the
// program and to an io_context's executor in tests that run no GLib loop.
void set_main_executor(boost::asio::any_io_executor executor);
boost::asio::any_io_executor main_executor();
// The calling thread is running the main executor's functions now (false before one is set), so that code that may
// block can assert it is not holding up the interface.
bool running_on_main_executor();

}  // namespace zirk::runtime
