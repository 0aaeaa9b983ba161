#pragma once

#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace zirk::runtime {

// A new channel that repeats `source`: it starts with the source's current value, and a forwarding task on the
// runtime sends that value once more and then every later one, each as one change (also an unchanged value). The
// task ends, closing the channel, when the source closes or, at the next value, when no receiver is left.
template <class T>
WatchReceiver<T> relay_watch(WatchReceiver<T> source) {
  const T current = *source.borrow();
  auto [sender, receiver] = watch_channel(current);
  auto forward = [](WatchReceiver<T> values, WatchSender<T> out) -> boost::asio::awaitable<void> {
    for (T value = *values.borrow();; value = *values.borrow()) {
      if (!out.send(std::move(value))) co_return;
      if (!co_await values.changed()) co_return;
    }
  };
  spawn(executor(), forward(std::move(source), std::move(sender))).detach();
  return receiver;
}

}  // namespace zirk::runtime
