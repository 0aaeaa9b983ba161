#include "runtime/runtime.hpp"

#include <openssl/crypto.h>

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

  // Pool threads keep OpenSSL state of their own (error queues, random generators), which they free as they end.
  // OpenSSL's own clean-up at exit must therefore come after the pools have joined. Exit handlers run in reverse
  // order of registration, and this runtime's is registered when its constructor returns, after OpenSSL's. (With no
  // option asked for, OpenSSL returns before setting anything up.)
  Runtime() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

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
