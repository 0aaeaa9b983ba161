/*
 * Runs the same three-step addition as a plain function and as a coroutine, and checks that the
 * macros of both forms either yield the value or return early with the error. A shared table picks
 * the step that fails, and a global counter, reset before each case, shows whether the context
 * phrase was evaluated. The last test checks that added context keeps the fields of the original
 * error.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/try.hpp"

namespace zirk {
namespace {

// The pointer is move-only, so the macros have to move the value out of the `Result`; a copy would
// not compile.
Result<std::unique_ptr<int>> make_number(bool ok, int value) {
  if (!ok) return Error("no number");
  return std::make_unique<int>(value);
}

Status check(bool ok) {
  if (!ok) return Error("check failed");
  return {};
}

int phrases_built = 0;

std::string counted_phrase(std::string phrase) {
  ++phrases_built;
  return phrase;
}

Result<int> add(bool first_ok, bool check_ok, bool second_ok) {
  auto first = ZIRK_TRY(make_number(first_ok, 2));
  ZIRK_TRY(check(check_ok));
  auto second = ZIRK_TRY_CONTEXT(counted_phrase("making the second number"), make_number(second_ok, 3));
  return *first + *second;
}

boost::asio::awaitable<Result<std::unique_ptr<int>>> make_number_later(bool ok, int value) {
  co_return make_number(ok, value);
}

boost::asio::awaitable<Result<int>> add_later(bool first_ok, bool check_ok, bool second_ok) {
  ZIRK_CO_TRY(auto first, co_await make_number_later(first_ok, 2));
  ZIRK_CO_TRY_STATUS(check(check_ok));
  ZIRK_CO_TRY_CONTEXT(std::unique_ptr<int> second, counted_phrase("making the second number"),
                      co_await make_number_later(second_ok, 3));
  co_return *first + *second;
}

// The lambda refers to `task` and `outcome` in this frame, which holds because `io.run()` returns
// only when the coroutine has no work left. `outcome` starts as an error, so a task that never
// finished could not pass for a success.
Result<int> run(boost::asio::awaitable<Result<int>> task) {
  boost::asio::io_context io;
  Result<int> outcome = Error("not run");
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { outcome = co_await std::move(task); }, boost::asio::detached);
  io.run();
  return outcome;
}

struct Case {
  bool first_ok, check_ok, second_ok;
  std::string chain;  // empty for success
  int phrases;
};

const Case cases[] = {
    {true, true, true, "", 0},
    {false, true, true, "no number", 0},
    {true, false, true, "check failed", 0},
    {true, true, false, "making the second number: no number", 1},
};

// A failed ASSERT leaves only this helper, so the caller still compares the phrase count.
void expect_outcome(const Case& c, const Result<int>& result) {
  if (c.chain.empty()) {
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 5);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), c.chain);
  }
}

TEST(TryTest, ReturnsValueOrPropagatesErrorWithContextBuiltOnlyOnFailure) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    phrases_built = 0;
    expect_outcome(c, add(c.first_ok, c.check_ok, c.second_ok));
    EXPECT_EQ(phrases_built, c.phrases);
  }
}

TEST(TryTest, CoroutineFormsBehaveTheSame) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    phrases_built = 0;
    expect_outcome(c, run(add_later(c.first_ok, c.check_ok, c.second_ok)));
    EXPECT_EQ(phrases_built, c.phrases);
  }
}

TEST(TryTest, KeepsTheStructuredCause) {
  // The failed `Status` carries no value, yet its error has to become that of a `Result<int>`.
  auto failing = []() -> Result<int> {
    ZIRK_TRY(Status(Error("server said no")));
    return 1;
  };
  auto inner = []() -> Status {
    Error error("server said no");
    error.http_status = 429;
    return error;
  };
  auto outer = [&]() -> Status {
    ZIRK_TRY_CONTEXT("sending", inner());
    return {};
  };
  EXPECT_EQ(failing().error().message(), "server said no");
  auto result = outer();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "sending: server said no");
  EXPECT_EQ(result.error().http_status, 429);
}

}  // namespace
}  // namespace zirk
