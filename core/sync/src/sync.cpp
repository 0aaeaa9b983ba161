#include "core/sync/sync.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "core/sync/publish.hpp"
#include "core/sync/room_list.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace zirk::core::sync {

namespace {

using namespace std::chrono_literals;
using matrix::client::Client;
using matrix::client::SyncChanges;

// Optional only because a spawned coroutine's value must have a default.
boost::asio::awaitable<std::optional<Result<SyncChanges>>> sync_to_its_end(Client& client,
                                                                           std::chrono::milliseconds timeout) {
  co_return co_await client.sync_once({.timeout = timeout});
}

constexpr std::string_view log_target = "zirk_core::sync";
constexpr std::chrono::seconds first_retry_wait = 1s;
constexpr std::chrono::seconds longest_retry_wait = 30s;

bool is_rejected_token(const Error& error) {
  return error.matrix && error.matrix->errcode == "M_UNKNOWN_TOKEN";
}

struct Lists {
  std::vector<RoomSummary> rooms;
  std::vector<InviteSummary> invites;
};

// Joins the channels of every joined server, each child at most once while the loop lives.
boost::asio::awaitable<void> join_server_channels(const Client& client, std::set<std::string>& attempted) {
  auto servers = client.with_state([](const matrix::room::AccountState* account) {
    std::vector<std::string> ids;
    if (!account) return ids;
    for (const auto* room : account->rooms_in(matrix::room::RoomState::joined))
      if (room->is_space()) ids.push_back(room->room_id());
    return ids;
  });
  for (const std::string& server : servers)
    co_await join_channels_of_server(client, server, attempted);
}

boost::asio::awaitable<void> sync_loop(Client client, SyncSender sender,
                                       std::shared_ptr<std::atomic<bool>> first_sync_done, SyncOptions options) {
  // Summarizing reads the event cache: the blocking pool's work, not a worker's.
  RoomList room_list;
  auto lists = co_await runtime::spawn_blocking([&] {
    return Lists{room_list.rebuild(client), collect_invites(client)};
  });
  publish_rooms(sender, std::move(lists.rooms), std::move(lists.invites));

  std::chrono::seconds delay = first_retry_wait;
  std::chrono::milliseconds timeout = 0ms;
  std::set<std::string> attempted_channels;
  for (;;) {
    // Named first (runtime/COROUTINES.md, rule 2); the sync in flight is shielded from the loop's cancellation
    // (rule 7) and runs to its end.
    auto sync_once = boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor, sync_to_its_end(client, timeout),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    auto synced = std::move(*co_await std::move(sync_once));
    // A sync in flight runs to its end after the loop was stopped; what it met (a token the account deletion just
    // killed, say) is no longer the window's business.
    const boost::asio::cancellation_state stop = co_await boost::asio::this_coro::cancellation_state;
    if (stop.cancelled() != boost::asio::cancellation_type::none) co_return;
    if (synced) {
      first_sync_done->store(true);
      delay = first_retry_wait;
      timeout = options.long_poll;
      co_await join_server_channels(client, attempted_channels);
      lists = co_await runtime::spawn_blocking([&] {
        return Lists{room_list.update(client, *synced), collect_invites(client)};
      });
      log::debug(log_target, "sync ok", {{"rooms", lists.rooms.size()}});
      publish_synced(sender, std::move(lists.rooms), std::move(lists.invites));
    } else if (is_rejected_token(synced.error())) {
      log::warn(log_target, "access token rejected; stopping sync", {{"error", synced.error().chain_text()}});
      publish_session_expired(sender);
      co_return;
    } else {
      log::warn(log_target, fmt::format("sync failed, retrying in {}s", delay.count()),
                {{"error", synced.error().chain_text()}});
      publish_offline(sender, synced.error());
      co_await options.retry_wait(delay);
      delay = std::min(delay * 2, longest_retry_wait);
    }
    if (sender.is_closed()) co_return;
  }
}

}  // namespace

SyncHandle start_sync(Client client, std::shared_ptr<std::atomic<bool>> first_sync_done, SyncOptions options) {
  if (!options.retry_wait)
    options.retry_wait = [](std::chrono::seconds delay) -> boost::asio::awaitable<void> {
      return runtime::sleep(delay);
    };
  if (!options.spawn)
    options.spawn = [](boost::asio::awaitable<void> loop) {
      return runtime::spawn(runtime::executor(), std::move(loop));
    };
  auto spawn = options.spawn;
  auto [sender, receiver] = runtime::watch_channel(SyncState{});
  auto task = spawn(sync_loop(std::move(client), std::move(sender), std::move(first_sync_done), std::move(options)));
  return SyncHandle{std::move(task), std::move(receiver)};
}

}  // namespace zirk::core::sync
