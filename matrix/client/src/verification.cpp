/*
 * Runs interactive device and user verification over to-device messages and over room events. A
 * user action goes through run_verification_step, which changes the crypto machine, sends its
 * outgoing requests and then the room messages it has queued. send_verification_messages also
 * broadcasts the changes of the flows and notes when our own user was verified, after which the
 * other devices are asked for secrets. Locks are taken in the order driver_mutex_, then
 * machine_mutex_, and the latter is released before each suspension.
 */
#include "verification.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/http/matrix_http.hpp"

namespace zirk::matrix::client {
namespace {

constexpr std::string_view log_target = "encryption";

}  // namespace

namespace detail {

EventHandler verification_event_handler(std::weak_ptr<Encryption> encryption) {
  // Holds the Encryption weakly, so that a registered handler does not keep it alive. The lock
  // lasts for one event, and events that come before it has started or after it is gone are
  // dropped.
  return [encryption = std::move(encryption)](const EventNotice& notice) {
    if (notice.membership != room::RoomState::joined || !notice.event.is_object()) return;
    if (auto alive = encryption.lock(); alive && alive->started())
      alive->receive_verification_room_event(notice.room_id, notice.event.get_object());
  };
}

boost::asio::awaitable<Result<std::string>> send_room_event(std::optional<Client> client, std::string room_id,
                                                            std::string type, boost::json::object content,
                                                            std::string txn_id) {
  const std::string doing = "sending a verification event into " + room_id;
  if (!client) co_return Error("the client is gone").context(doing);
  ZIRK_CO_TRY_CONTEXT(auto event, doing,
                      co_await client->encrypt_room_event(room_id, std::move(type), std::move(content)));
  // Uses the type and content that encrypt_room_event returned, which in an encrypted room differ
  // from those passed in. A repeat with the same transaction ID is recognised by the server as the
  // same event, which is what allows retry_safe.
  http::MatrixRequest request{
      .method = http::Method::put,
      .path = http::room_path(room_id) + "/send/" + http::path_segment(event.type) + "/" + http::path_segment(txn_id),
      .body = boost::json::value(std::move(event.content)),
      .retry_safe = true};
  ZIRK_CO_TRY_CONTEXT(auto answer, doing, co_await client->http().request(std::move(request)));
  const auto* object = answer.if_object();
  const auto* event_id = object ? object->if_contains("event_id") : nullptr;
  // The event ID is needed to mark the message as sent, and names the flow of a request made in a
  // room, so an answer without one counts as a failure.
  if (!event_id || !event_id->is_string() || event_id->get_string().empty())
    co_return Error("the server's answer has no event_id").context(doing);
  co_return std::string(event_id->get_string());
}

}  // namespace detail

void Encryption::set_room_event_sender(RoomEventSender sender) {
  std::lock_guard lock(sender_mutex_);
  room_event_sender_ = std::move(sender);
}

void Encryption::receive_verification_room_event(std::string_view room_id, const boost::json::object& event) {
  std::lock_guard lock(machine_mutex_);
  // Just hands the event in. What the machine wants to answer waits for the next
  // send_verification_messages.
  if (machine_) machine_->receive_verification_room_event(room_id, event);
}

runtime::BroadcastReceiver<crypto::VerificationInfo> Encryption::verification_changes() {
  return verification_sender_.subscribe();
}

std::optional<crypto::VerificationInfo> Encryption::verification(std::string_view user_id,
                                                                 std::string_view flow_id) const {
  std::lock_guard lock(machine_mutex_);
  if (!machine_) return std::nullopt;
  return machine_->verification(user_id, flow_id);
}

boost::asio::awaitable<Status> Encryption::send_verification_messages(std::map<std::string, std::string>* sent) {
  // One sender at a time: the mutex guards unsent_room_messages_ across the suspensions below and
  // keeps two calls from mixing their messages.
  auto guard = co_await room_messages_mutex_.lock();
  // What failed last time goes first, with its transaction id, so the server takes it once.
  std::vector<crypto::RoomMessageRequest> messages = std::exchange(unsent_room_messages_, {});
  {
    std::lock_guard lock(machine_mutex_);
    for (auto& message : machine_->outgoing_room_messages())
      messages.push_back(std::move(message));
  }
  // Copied under its lock, so that set_room_event_sender can replace it while this call is waiting
  // for the server.
  RoomEventSender sender;
  {
    std::lock_guard lock(sender_mutex_);
    sender = room_event_sender_;
  }
  // Starts out as success, so `if (first_error)` below means that nothing has failed yet, and
  // later errors do not replace the first.
  Status first_error;
  for (auto& message : messages) {
    if (!sender) {
      first_error = Error("this client cannot send room events");
      break;
    }
    auto event_id = co_await sender(message.room_id, message.event_type, message.content, message.id);
    if (!event_id) {
      if (first_error) first_error = std::move(event_id).error();
      // Kept for the next call, and the loop goes on: with three messages of which the second
      // fails, the first and third are still sent and marked.
      unsent_room_messages_.push_back(std::move(message));
      continue;
    }
    // Taken after the sending has finished and released at the end of this round, so it is not
    // held while the next message is sent.
    std::lock_guard lock(machine_mutex_);
    if (auto marked = machine_->mark_room_message_sent(message.id, *event_id); !marked && first_error)
      first_error = std::move(marked);
    if (sent) sent->emplace(message.id, *event_id);
  }
  std::vector<crypto::VerificationInfo> changes;
  {
    std::lock_guard lock(machine_mutex_);
    // Collected after the loop, so changes that came from marking messages as sent are included.
    // They are broadcast even if some messages failed.
    changes = machine_->take_verification_changes();
  }
  std::vector<std::string> verified_users;
  for (auto& change : changes) {
    if (change.is_done()) {
      verified_users.push_back(change.other_user_id);
      // Remembered in a flag because the secrets are requested later, by
      // request_secrets_after_self_verification.
      if (change.is_self) self_verified_ = true;
    }
    (void)verification_sender_.send(std::move(change));
  }
  note_trust_changes(std::move(verified_users));
  co_return std::move(first_error).context("sending verification messages");
}

boost::asio::awaitable<Status> Encryption::run_verification_step(std::function<Status(crypto::OlmMachine&)> step) {
  if (!machine_) co_return Error("encryption is not set up");
  {
    auto guard = co_await driver_mutex_.lock();
    Status done;
    {
      std::lock_guard lock(machine_mutex_);
      // If the step fails, its error is returned and nothing is sent.
      done = step(*machine_);
    }
    if (!done) co_return done;
    // Outgoing requests go first, and a failure there leaves the room messages for a later call.
    // The driver's lock is released before the room messages are sent.
    auto sent = co_await driver_->send_outgoing_requests();
    if (!sent) co_return sent;
  }
  auto sent = co_await send_verification_messages();
  co_await request_secrets_after_self_verification();
  co_return sent;
}

boost::asio::awaitable<void> Encryption::request_secrets_after_self_verification() {
  // The exchange clears the flag as it reads it, so one finished self-verification leads to one
  // request, even when two steps end at the same time. A failed request is logged and does not
  // turn the verification itself into a failure.
  if (!self_verified_.exchange(false)) co_return;
  // Our other device trusts this one now: it answers a request for the secrets we lack.
  if (auto requested = co_await request_secrets(); !requested)
    log::warn(log_target, "asking our devices for secrets failed", {{"error", requested.error().chain_text()}});
}

boost::asio::awaitable<Result<std::string>> Encryption::request_verification(std::string user_id,
                                                                             std::vector<std::string> device_ids) {
  if (!machine_) co_return Error("encryption is not set up");
  {
    // The user's devices must be known to ask them.
    auto guard = co_await driver_mutex_.lock();
    Status tracked;
    {
      std::lock_guard lock(machine_mutex_);
      tracked = machine_->update_tracked_users({user_id});
    }
    if (tracked) tracked = co_await driver_->send_outgoing_requests();
    if (!tracked) co_return std::move(tracked).error().context("requesting a verification");
  }
  // The guard above is released by now, which is necessary because run_verification_step locks
  // driver_mutex_ itself.
  std::string flow_id;
  // The step refers to locals of this coroutine. They stay alive because the call is awaited right
  // here; the other steps below rely on the same.
  auto done = co_await run_verification_step([&](crypto::OlmMachine& machine) -> Status {
    auto made = ZIRK_TRY(machine.request_verification(user_id, std::move(device_ids)));
    flow_id = std::move(made);
    return {};
  });
  if (!done) co_return std::move(done).error();
  co_return flow_id;
}

boost::asio::awaitable<Result<std::string>> Encryption::request_verification_in_room(std::string room_id,
                                                                                     std::string user_id) {
  if (!machine_) co_return Error("encryption is not set up");
  Result<std::string> request_id = std::string();
  {
    std::lock_guard lock(machine_mutex_);
    request_id = machine_->request_verification_in_room(room_id, user_id);
  }
  if (!request_id) co_return std::move(request_id).error();
  // The machine's request ID is the message's ID. The flow is known by the event ID the server
  // assigns, so `sent` is used to translate one into the other.
  std::map<std::string, std::string> sent;
  auto done = co_await send_verification_messages(&sent);
  auto event_id = sent.find(*request_id);
  // Success depends on our own message alone. If an older queued message failed but this one went
  // out, `done` holds an error and the event ID is still returned.
  if (event_id == sent.end()) {
    if (!done) co_return std::move(done).error().context("requesting a verification");
    co_return Error("the request was not sent").context("requesting a verification");
  }
  co_return event_id->second;
}

boost::asio::awaitable<Status> Encryption::accept_verification(std::string user_id, std::string flow_id) {
  co_return co_await run_verification_step(
      [&](crypto::OlmMachine& machine) { return machine.accept_verification(user_id, flow_id); });
}

boost::asio::awaitable<Result<bool>> Encryption::start_sas(std::string user_id, std::string flow_id) {
  bool started = false;
  auto done = co_await run_verification_step([&](crypto::OlmMachine& machine) -> Status {
    auto made = ZIRK_TRY(machine.start_sas(user_id, flow_id));
    // Carries the machine's own answer out of the step, whose Status has room for success or error
    // but not for the bool.
    started = made;
    return {};
  });
  if (!done) co_return std::move(done).error();
  co_return started;
}

boost::asio::awaitable<Status> Encryption::accept_sas(std::string user_id, std::string flow_id) {
  co_return co_await run_verification_step(
      [&](crypto::OlmMachine& machine) { return machine.accept_sas(user_id, flow_id); });
}

boost::asio::awaitable<Status> Encryption::confirm_sas(std::string user_id, std::string flow_id) {
  co_return co_await run_verification_step(
      [&](crypto::OlmMachine& machine) { return machine.confirm_sas(user_id, flow_id); });
}

boost::asio::awaitable<Status> Encryption::cancel_verification(std::string user_id, std::string flow_id,
                                                               std::string code) {
  co_return co_await run_verification_step(
      [&](crypto::OlmMachine& machine) { return machine.cancel_verification(user_id, flow_id, code); });
}

}  // namespace zirk::matrix::client
