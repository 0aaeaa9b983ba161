/*
 * Checks that a callback holding a lifetime token can tell whether its owner still exists.
 * `Poster` queues callbacks on an io_context, and the test runs one before and one after
 * destroying it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "runtime/lifetime.hpp"

namespace zirk::runtime {
namespace {

// An owner that posts work about itself, as the component host posts its frames.
struct Poster {
  Poster(boost::asio::io_context& io, std::vector<int>& out) : io(io), out(out) {}
  void post(int n) {
    // The token is captured by value, so it can be asked after the owner is gone; `this` must not
    // be touched before it says alive.
    boost::asio::post(io, [this, n, token = lifetime.token()] {
      if (token.alive()) out.push_back(n);
    });
  }
  boost::asio::io_context& io;
  std::vector<int>& out;
  Lifetime lifetime;
};

TEST(Lifetime, CallbacksPostedByAnOwnerRunOnlyWhileItExists) {
  boost::asio::io_context io;
  std::vector<int> ran;
  auto owner = std::make_unique<Poster>(io, ran);
  auto kept = owner->lifetime.token();
  owner->post(1);
  io.run();
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_TRUE(kept.alive());

  owner->post(2);
  owner.reset();
  // The first `run()` ended for lack of work and left the context stopped; without this the second
  // would return at once and the check would prove nothing.
  io.restart();
  io.run();
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_FALSE(kept.alive());
}

}  // namespace
}  // namespace zirk::runtime
