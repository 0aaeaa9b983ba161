#include "runtime/runtime.hpp"

#include <algorithm>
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

}  // namespace zirk::runtime
