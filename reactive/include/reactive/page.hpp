#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace zirk::reactive {

class Host;

namespace detail {

// Script evaluations waiting for the page's answer.
class Bridge {
 public:
  using Done = boost::asio::any_completion_handler<void(Result<boost::json::value>)>;

  Bridge(boost::asio::any_io_executor executor, Host& host) : executor_(std::move(executor)), host_(host) {}
  void evaluate(std::string script, Done done);
  void run(std::string script);
  // Completes the evaluation `id`; unknown ids are ignored.
  void answer(std::uint64_t id, Result<boost::json::value> result);

 private:
  boost::asio::any_io_executor executor_;
  Host& host_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Done> pending_;
};

}  // namespace detail

// Evaluates scripts in the page. A script is the body of an async function: its `return` value, awaited, comes
// back as JSON.
class Page {
 public:
  explicit Page(std::weak_ptr<detail::Bridge> bridge) : bridge_(std::move(bridge)) {}

  boost::asio::awaitable<Result<boost::json::value>> eval(std::string script) const;
  // Evaluates without waiting for, or looking at, the result.
  void run(std::string script) const;

 private:
  std::weak_ptr<detail::Bridge> bridge_;
};

}  // namespace zirk::reactive
