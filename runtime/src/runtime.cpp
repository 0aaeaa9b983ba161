#include "runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace zirk::runtime {

namespace {

class Runtime {
 public:
  static Runtime& instance() {
    static Runtime runtime;
    return runtime;
  }

  boost::asio::thread_pool workers{std::max(1u, std::thread::hardware_concurrency())};
  // File work mostly waits on the disk: enough threads to keep several requests in flight, without taking a core
  // from every worker.
  boost::asio::thread_pool blocking{std::max(4u, std::thread::hardware_concurrency() / 2)};
};

}  // namespace

boost::asio::any_io_executor executor() {
  return Runtime::instance().workers.get_executor();
}

boost::asio::any_io_executor blocking_executor() {
  return Runtime::instance().blocking.get_executor();
}

namespace detail {

boost::asio::any_io_executor handoff_executor(const boost::asio::any_io_executor& executor) {
  // Every strand here is a strand of an any_io_executor: the runtime's own tasks and the HTTP client's operations.
  const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>();
  const auto& under = strand != nullptr ? strand->get_inner_executor() : executor;
  return boost::asio::prefer(under, boost::asio::execution::outstanding_work.untracked);
}

}  // namespace detail

}  // namespace zirk::runtime
