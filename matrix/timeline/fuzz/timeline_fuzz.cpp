#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "matrix/room/account_state.hpp"
#include "matrix/sync/response.hpp"
#include "matrix/timeline/timeline.hpp"
#include "test_support/run_coroutine.hpp"

namespace {

using namespace zirk;
using namespace zirk::matrix;

constexpr const char* own_user = "@me:x";
using Diff = timeline::VectorDiff<timeline::TimelineItem>;

// The server's history: the sync chunk's events again, newest first, as a server that repeats itself would send.
class RepeatingHistory : public timeline::HistoryFetcher {
 public:
  explicit RepeatingHistory(std::vector<sync::Event> events) : events_(std::move(events)) {}

  boost::asio::awaitable<Result<timeline::HistoryPage>> messages_backward(std::string, std::optional<std::string>,
                                                                          std::uint16_t) override {
    timeline::HistoryPage page;
    page.events.assign(events_.rbegin(), events_.rend());
    co_return page;
  }

 private:
  std::vector<sync::Event> events_;
};

// Stands in for the crypto layer, which has a fuzz target of its own: an encrypted event whose content carries a
// "plaintext" object decrypts to it, any other stays undecryptable.
class EmbeddedPlaintextDecryptor : public timeline::Decryptor {
 public:
  Result<timeline::DecryptedEvent> decrypt(const sync::Event& encrypted) override {
    const auto* plaintext = encrypted.content().if_contains("plaintext");
    if (plaintext == nullptr || !plaintext->is_object()) return Error("no room key");
    return timeline::DecryptedEvent{plaintext->get_object(), {"sender key", "DEVICE", "session"}};
  }
};

void check_ids_unique(const std::vector<timeline::TimelineItem>& items) {
  std::set<std::string> ids;
  for (const auto& item : items)
    if (!ids.insert(item.id).second) std::abort();
}

void run_room(const std::string& room_id, const sync::JoinedRoom& joined, const room::Room& room) {
  boost::asio::io_context io;
  timeline::TimelineConfig config;
  config.room_id = room_id;
  config.own_user_id = own_user;
  config.fetcher = std::make_shared<RepeatingHistory>(joined.timeline.events);
  config.decryptor = std::make_shared<EmbeddedPlaintextDecryptor>();
  // Room for every batch one input can cause, so that the mirror below never lags.
  config.batch_capacity = std::size_t{1} << 20;
  // A room id the timeline refuses is an error it reports, not a fault.
  auto opened = timeline::TimelineController::open(std::move(config));
  if (!opened) return;
  auto timeline = *opened;
  auto subscription = timeline->subscribe();

  timeline->add_local_echo("txn1", "m.room.message", {{"msgtype", "m.text"}, {"body", "local"}});
  timeline->apply_sync(joined.timeline, room);
  for (const auto& event : joined.ephemeral)
    if (event.type() == "m.receipt") timeline->apply_receipts(event);
  if (!joined.timeline.events.empty()) {
    // The local echo's remote echo may be any event of the chunk; whichever it is, the list stays consistent.
    (void)timeline->mark_sent("txn1", joined.timeline.events.back().event_id());
    timeline->set_fully_read(joined.timeline.events.front().event_id());
  }
  (void)zirk::testing::run_coroutine(io, timeline->paginate_back(50));
  // The same chunk again stands for a repeated delivery.
  timeline->apply_sync(joined.timeline, room);
  timeline->retry_decryption();

  // A subscriber replaying the batches on its copy must end with the timeline's own list.
  auto mirror = std::move(subscription.items);
  while (auto item = subscription.batches.try_recv()) {
    const auto* batch = std::get_if<timeline::Batch>(&*item);
    if (batch == nullptr) std::abort();
    for (const auto& diff : *batch) {
      if (const auto* set = std::get_if<Diff::Set>(&diff.change); set != nullptr && set->index >= mirror.size())
        std::abort();
      if (const auto* remove = std::get_if<Diff::Remove>(&diff.change);
          remove != nullptr && remove->index >= mirror.size())
        std::abort();
      if (const auto* insert = std::get_if<Diff::Insert>(&diff.change);
          insert != nullptr && insert->index > mirror.size())
        std::abort();
      timeline::apply_diff(mirror, diff);
    }
  }
  const auto items = timeline->items();
  if (mirror != items) std::abort();
  check_ids_unique(items);
}

}  // namespace

// Arbitrary bytes as a /sync response; every joined room's timeline section goes through a room timeline with its
// receipts, a local echo, a page of history and decryption.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto response = sync::parse_response(body);
  if (!response) return 0;
  room::AccountState account(own_user);
  account.apply(*response);
  for (const auto& [room_id, joined] : response->join) {
    const auto* room = account.room(room_id);
    if (room == nullptr) std::abort();
    run_room(room_id, joined, *room);
  }
  return 0;
}
