/*
 * Builds a Matrix client and runs its operations as coroutines over one shared block of state.
 * Public methods are mostly thin wrappers that pass a copied handle to a static coroutine in
 * Shared, so the state stays alive while the work runs; store and crypto work goes to the blocking
 * pool through off_thread. The account state and the session have a mutex each. Login or restore
 * must set a session before a sync or a queued send can work; each sync then feeds the crypto
 * machine, the account state, the timelines and the handlers, in that order of dependence.
 */
#include "matrix/client/client.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/api/rooms.hpp"
#include "matrix/client/attachment.hpp"
#include "matrix/media/media.hpp"
#include "room_timelines.hpp"
#include "runtime/runtime.hpp"
#include "verification.hpp"

namespace zirk::matrix::client {

namespace {

constexpr std::string_view log_target = "zirk::matrix::client";

// co_spawn hands back a default-constructed value with an exception; Result has none.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

// Runs a body that reads and writes the store or runs the crypto machine on the blocking pool; the caller resumes on
// its own executor.
template <class T>
boost::asio::awaitable<T> off_thread(boost::asio::awaitable<T> body) {
  // The body is moved into the spawned coroutine, so whatever it refers to must be owned by its
  // own parameters: the caller's stack frame may have gone by the time the pool runs it.
  auto result = co_await boost::asio::co_spawn(runtime::blocking_executor(), optional_of(std::move(body)),
                                               boost::asio::use_awaitable);
  // An exception that escapes the body is rethrown at the co_await above, so the optional holds a
  // value whenever this line is reached.
  co_return std::move(*result);
}

}  // namespace

// The state that all handles of one client have in common. Callbacks kept by objects that this
// struct owns should hold it weakly when they are set from outside, since a strong pointer would
// form a cycle and the client would never be destroyed.
struct Client::Shared {
  Shared(boost::asio::any_io_executor executor, http::Client transport, std::string url, http::RetryPolicy policy,
         store::Stores opened, bool with_encryption, std::chrono::milliseconds timeout, SendQueueOptions queue_options)
      : executor(std::move(executor)),
        homeserver_url(std::move(url)),
        http(std::make_shared<http::MatrixHttp>(std::move(transport), homeserver_url, policy)),
        stores(std::move(opened)),
        encryption(with_encryption ? std::make_shared<Encryption>(http, stores.client) : nullptr),
        processor(stores.client, encryption),
        timelines(std::make_shared<detail::RoomTimelines>(
            http, stores.client, encryption,
            [this](const std::string& room_id, const std::function<void(const room::Room*)>& read) {
              // Lends the room to `read` under a shared lock, with null when there is no state or
              // no such room. The pointer must not be kept after the callback returns, and a
              // thread that already holds state_mutex must not come through here, because the
              // mutex is not recursive.
              std::shared_lock lock(state_mutex);
              const room::AccountState* state = processor.state();
              read(state ? state->room(room_id) : nullptr);
            })),
        send_queue_options(queue_options),
        session_changes(runtime::broadcast_channel<SessionChange>(session_change_capacity).first),
        request_timeout(timeout) {
    // The callback owns a copy of the sender and so needs nothing else of this struct. The result
    // of the send is dropped: a change that reaches no subscriber does not disturb the HTTP
    // client.
    http->on_token_event([sender = session_changes](SessionChange change) mutable { (void)sender.send(change); });
    // Runs inside SyncProcessor::process, which sync_once calls with state_mutex held exclusively.
    // That is why the account state is handed over as an argument instead of being read through
    // the locking room reader above.
    processor.set_applied_hook([this](const sync::Response& response, const room::AccountState& account) {
      timelines->apply(response, account);
    });
  }

  // As soon as keys are in, by sync or by import, the open timelines try again what they may open, and the unread
  // counts take in the events that decrypt now. Weak: the encryption may outlive the client.
  static void watch_room_keys(const std::shared_ptr<Shared>& shared) {
    // Static, and called after construction, because it needs the owning shared_ptr to make a weak
    // one from; the constructor has none yet.
    if (!shared->encryption) return;
    shared->encryption->set_room_keys_hook(
        [weak = std::weak_ptr<Shared>(shared)](const std::set<std::string>& session_ids) {
          auto self = weak.lock();
          if (!self) return;
          // The timelines go first, before the lock is taken: their room reader takes state_mutex
          // itself. For the same reason, whoever brings in keys and so triggers this hook must not
          // be holding state_mutex.
          self->timelines->retry_decryption(session_ids);
          std::unique_lock lock(self->state_mutex);
          // A failure here is only logged. The keys are already in, and the hook has no caller to
          // report an error to.
          if (auto counted = self->processor.retry_decryption(session_ids); !counted)
            log::warn(log_target, "counting decrypted events failed", {{"error", counted.error().chain_text()}});
        });
  }

  // The room's current state, or a record that it was ever encrypted: a server that resets the state cannot make us
  // send in the clear.
  bool is_room_encrypted(std::string_view room_id) const {
    {
      // The inner block ends the shared lock before the encryption is asked, so the lookup in its
      // records does not hold up a sync waiting to apply its response.
      std::shared_lock lock(state_mutex);
      const room::AccountState* state = processor.state();
      const room::Room* room = state ? state->room(room_id) : nullptr;
      if (room && room->is_encrypted()) return true;
    }
    return encryption && encryption->was_seen_encrypted(room_id);
  }

  // What an event for `room_id` is encrypted with: the room's m.room.encryption content (empty when the state has
  // none left: the settings recorded when the room was seen encrypted apply) and who gets its keys; none in a room
  // never seen encrypted.
  struct RoomEncryption {
    boost::json::object settings;
    std::vector<std::string> recipients;
  };
  std::optional<RoomEncryption> room_encryption(const std::string& room_id) const {
    // Read before state_mutex is taken, so that the two are not nested. The record is enough by
    // itself: with no m.room.encryption event in the state but a record of one, the result is
    // still set, with an empty settings object.
    const bool seen_encrypted = encryption && encryption->was_seen_encrypted(room_id);
    std::shared_lock lock(state_mutex);
    const room::AccountState* state = processor.state();
    const room::Room* room = state ? state->room(room_id) : nullptr;
    const sync::Event* event = room ? room->state_event("m.room.encryption", "") : nullptr;
    if (!event && !seen_encrypted) return std::nullopt;
    // Settings and recipients are built as values while the lock is held, since `event` and `room`
    // point into state that the next sync may change. A room recorded as encrypted but absent from
    // the state gets an empty recipient list.
    return RoomEncryption{event ? event->content() : boost::json::object(),
                          room ? Encryption::recipients(*room) : std::vector<std::string>()};
  }

  // The bodies of Client's coroutines. Each holds a handle of its own rather than the Client it was called on, which
  // may be a temporary gone before the task runs.
  static boost::asio::awaitable<Status> login_password(Client self, std::string user, std::string password,
                                                       std::optional<std::string> initial_device_display_name);
  // The server's versions, read once.
  static boost::asio::awaitable<Result<api::Versions>> server_versions(std::shared_ptr<Shared> shared);
  // Takes a weak handle, unlike its neighbours: the HTTP client, which Shared owns, keeps the
  // function that calls this, and a strong handle there would keep Shared alive for good.
  static boost::asio::awaitable<Result<std::string>> refresh_path(std::weak_ptr<Shared> weak);
  static boost::asio::awaitable<Status> forget_room(Client self, std::string room_id);
  static boost::asio::awaitable<Result<api::WhoAmI>> whoami(Client self);
  static boost::asio::awaitable<Status> logout(Client self);
  static boost::asio::awaitable<Result<bool>> supports_authenticated_media(Client self);
  static boost::asio::awaitable<Result<SyncChanges>> sync_once(Client self, SyncSettings settings);
  // Hands the to-device events of a response to the handlers.
  void deliver_to_device(const std::vector<crypto::ToDeviceEvent>& events) const;
  static boost::asio::awaitable<Result<RoomEventToSend>> encrypt_room_event(Client self, std::string room_id,
                                                                            std::string type,
                                                                            boost::json::object content);
  static boost::asio::awaitable<Result<std::string>> send_message(Client self, std::string room_id,
                                                                  boost::json::object content);
  static boost::asio::awaitable<Status> redact(Client self, std::string room_id, std::string event_id,
                                               std::optional<std::string> reason);
  static boost::asio::awaitable<Status> send_read_receipt(Client self, std::string room_id);
  static boost::asio::awaitable<Result<boost::json::object>> upload(Client self, std::string room_id, Bytes bytes,
                                                                    std::string content_type, std::string filename);
  static boost::asio::awaitable<Result<Bytes>> download(Client self, media::MxcUri uri);
  static boost::asio::awaitable<Result<media::Media>> media(Client self);

  // Members are initialised in the order they are declared, whatever the constructor's list says.
  // The HTTP client reads homeserver_url, the encryption takes the HTTP client and the stores, and
  // the processor and timelines take the encryption, so moving one of these declarations above
  // what it depends on would read an uninitialised member.
  boost::asio::any_io_executor executor;
  std::string homeserver_url;
  std::shared_ptr<http::MatrixHttp> http;
  store::Stores stores;
  std::shared_ptr<Encryption> encryption;

  // Guards the processor with its account state, and the to-device handlers: shared for reading,
  // exclusive for changes. The coroutines here release it before any co_await, and must go on
  // doing so, because they may resume on another thread and a mutex has to be unlocked by the
  // thread that locked it.
  mutable std::shared_mutex state_mutex;
  SyncProcessor processor;

  // Guards the two IDs, the cached versions and the send queue. The queue is opened under it, and
  // the queue's encryptor takes state_mutex when asked about a room, so taking this mutex while
  // holding state_mutex would invert that order and could deadlock.
  mutable std::mutex session_mutex;
  // Set and cleared together with device_id; session() tests only this one before it dereferences
  // both.
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  // Outlives a logout, since it describes the homeserver, which is fixed for the client's
  // lifetime, and not the session.
  std::optional<api::Versions> versions;

  std::shared_ptr<detail::RoomTimelines> timelines;
  SendQueueOptions send_queue_options;
  // Opened with the session, since its stored echoes go to timelines of the account; guarded by session_mutex.
  std::shared_ptr<SendQueue> send_queue;

  // Few and rare: a receiver only lags when it stopped reading.
  static constexpr std::size_t session_change_capacity = 16;
  // Each call of Client::session_changes subscribes a new receiver to this sender; the HTTP
  // client's token events feed a copy of it.
  runtime::BroadcastSender<SessionChange> session_changes;

  // Guarded by state_mutex.
  std::vector<ToDeviceHandler> to_device_handlers;

  // True while a sync_once is between its start and its return, so that two syncs cannot both
  // start from the same token or change the state under each other's handlers.
  std::atomic<bool> syncing{false};
  std::chrono::milliseconds request_timeout;
};

// The send queue's encryption: the client's own, with the room's settings and recipients as the syncs left them; a
// client without encryption refuses to send into an encrypted room.
class Client::SendEncryptor final : public RoomEventEncryptor {
 public:
  explicit SendEncryptor(const std::shared_ptr<Shared>& shared) : shared_(shared), encryption_(shared->encryption) {}

  bool is_encrypted(const std::string& room_id) override {
    auto shared = shared_.lock();
    return shared && shared->is_room_encrypted(room_id);
  }

  boost::asio::awaitable<Result<OutgoingEvent>> encrypt(std::string room_id, OutgoingEvent event) override {
    return off_thread(encrypt_off_thread(shared_, encryption_, std::move(room_id), std::move(event)));
  }

 private:
  // Static, with everything passed by value, so the work on the blocking pool does not depend on
  // this encryptor still existing.
  static boost::asio::awaitable<Result<OutgoingEvent>> encrypt_off_thread(std::weak_ptr<Shared> weak,
                                                                          std::shared_ptr<Encryption> encryption,
                                                                          std::string room_id, OutgoingEvent event) {
    std::optional<Shared::RoomEncryption> target;
    // The strong handle lasts for this statement only. The settings and recipients are copied out,
    // and the longer encryption step below then runs without keeping the client alive.
    if (auto shared = weak.lock()) target = shared->room_encryption(room_id);
    // The queue asks for encryption only once it has decided to encrypt, so missing settings are
    // an error here. Client::encrypt_room_event differs: there the same result means a plain room,
    // and the event comes back unchanged.
    if (!target)
      co_return Error("encrypting the event for " + room_id + ": the room's encryption settings are unknown");
    // Without encryption nothing goes into an encrypted room: never in the clear.
    if (!encryption) co_return Error("encrypting the event for " + room_id + ": encryption is not enabled");
    // Recipients and settings are those of the last applied sync at this moment, not those of the
    // time the event was queued, so someone who joined in between is included.
    auto encrypted =
        co_await encryption->encrypt_room_event(room_id, std::move(target->recipients), std::move(target->settings),
                                                std::move(event.event_type), std::move(event.content));
    if (!encrypted) co_return std::move(encrypted).error();
    co_return OutgoingEvent{std::move(encrypted->type), std::move(encrypted->content)};
  }

  // Weak: the client owns the queue that owns this.
  std::weak_ptr<Shared> shared_;
  std::shared_ptr<Encryption> encryption_;
};

// The setters only record values and return the builder for chaining; a missing URL or folder is
// not reported until build.
ClientBuilder& ClientBuilder::homeserver_url(std::string url) {
  homeserver_url_ = std::move(url);
  return *this;
}

ClientBuilder& ClientBuilder::store(std::filesystem::path dir, std::string passphrase, store::OpenOptions options) {
  store_dir_ = std::move(dir);
  passphrase_ = std::move(passphrase);
  store_options_ = options;
  return *this;
}

// Adds to the list, unlike the other setters, which replace the earlier value: two calls leave two
// certificates in use.
ClientBuilder& ClientBuilder::extra_ca_pem(std::string pem) {
  extra_ca_pem_.push_back(std::move(pem));
  return *this;
}

ClientBuilder& ClientBuilder::request_timeout(std::chrono::milliseconds timeout) {
  request_timeout_ = timeout;
  return *this;
}

ClientBuilder& ClientBuilder::retry_policy(http::RetryPolicy policy) {
  retry_policy_ = policy;
  return *this;
}

ClientBuilder& ClientBuilder::encryption(bool enabled) {
  encryption_ = enabled;
  return *this;
}

ClientBuilder& ClientBuilder::send_queue_options(SendQueueOptions options) {
  send_queue_options_ = options;
  return *this;
}

ClientBuilder& ClientBuilder::user_agent(std::string user_agent) {
  user_agent_ = std::move(user_agent);
  return *this;
}

// Makes a client without a session: it opens the stores, loads the saved state and connects the
// callbacks, but needs login_password or restore_session before it can sync. Blocks the calling
// thread while it does so, which is why login_password on the builder runs it on the blocking
// pool.
Result<Client> ClientBuilder::build(boost::asio::any_io_executor executor) {
  if (homeserver_url_.empty()) return Error("no homeserver URL");
  if (store_dir_.empty()) return Error("no store folder");
  // Loading the system's trust store and deriving the stores' key each take tens of milliseconds and need nothing of
  // each other, so the transport is made on a thread of its own while the stores open.
  auto making_transport = std::async(std::launch::async, [&] {
    return http::Client::create(executor,
                                http::ClientOptions{.extra_ca_pem = extra_ca_pem_, .user_agent = user_agent_});
  });
  auto opened = store::open_stores(store_dir_, passphrase_, store_options_);
  // Joins the other thread before anything else happens. Its lambda refers to `executor` and to
  // this builder's fields, so `executor` may be moved from only after this line. When both halves
  // fail, the transport's error is the one returned.
  auto transport = making_transport.get();
  if (!transport) return std::move(transport).error().context("creating the HTTP client");
  auto stores = ZIRK_TRY_CONTEXT("opening the stores", std::move(opened));
  auto shared =
      std::make_shared<Client::Shared>(std::move(executor), std::move(*transport), homeserver_url_, retry_policy_,
                                       std::move(stores), encryption_, request_timeout_, send_queue_options_);
  // The stored state is read before any callback is connected and before a handle exists outside
  // this function, so no lock is needed.
  ZIRK_TRY(shared->processor.load());
  Client::Shared::watch_room_keys(shared);
  // Set here and not in the constructor because it needs a weak pointer to the finished object. If
  // the client has gone when the path is asked for, refresh_path answers with an error.
  shared->http->set_refresh_path_source(
      [weak = std::weak_ptr<Client::Shared>(shared)] { return Client::Shared::refresh_path(weak); });
  if (shared->encryption) {
    shared->encryption->set_room_event_sender(
        [weak = std::weak_ptr<Client::Shared>(shared)](std::string room_id, std::string type,
                                                       boost::json::object content, std::string txn_id) {
          // Locked when a send is asked for, not when the callback is set. With the client gone,
          // send_room_event receives nullopt in place of a client and has to deal with that case
          // itself.
          auto alive = weak.lock();
          return detail::send_room_event(alive ? std::optional<Client>(Client(std::move(alive))) : std::nullopt,
                                         std::move(room_id), std::move(type), std::move(content), std::move(txn_id));
        });
    // Registered before the client is returned, so verification events in the very first sync
    // already find their handler.
    shared->processor.add_event_handler(detail::verification_event_handler(shared->encryption));
  }
  return Client(std::move(shared));
}

// Passes a copy of the builder to a static coroutine, so a builder that is a temporary may be gone
// before the work starts.
boost::asio::awaitable<Result<Client>> ClientBuilder::login_password(
    boost::asio::any_io_executor executor, std::string user, std::string password,
    std::optional<std::string> initial_device_display_name) {
  // Opening a store derives its key (Argon2id) and reads it.
  return off_thread(login_on_new_store(*this, std::move(executor), std::move(user), std::move(password),
                                       std::move(initial_device_display_name)));
}

// Creates a store and logs in on it as one step: on success the folder holds the new account, on
// failure the new store is removed and the folder is put back as it was found. That removal is why
// only a missing or empty folder is accepted.
boost::asio::awaitable<Result<Client>> ClientBuilder::login_on_new_store(
    ClientBuilder builder, boost::asio::any_io_executor executor, std::string user, std::string password,
    std::optional<std::string> initial_device_display_name) {
  const std::filesystem::path dir = builder.store_dir_;
  if (dir.empty()) co_return Error("no store folder");
  std::error_code ec;
  // Remembered for the cleanup. A folder that was missing stays missing after a failed login; one
  // that was there and empty is made again.
  const bool existed = std::filesystem::exists(dir, ec);
  bool empty = true;
  // Asked only of a folder that exists, since is_empty reports an error for a missing path. For a
  // missing folder `empty` keeps its initial true and the login goes on.
  if (!ec && existed) empty = std::filesystem::is_empty(dir, ec);
  if (ec) co_return os_error(ec.value()).context("logging in: looking at the store folder");
  if (!empty) co_return Error("logging in: the store folder is not empty");
  // Carries the error out of the block below. The client has to be destroyed at the end of that
  // block, before the stores are removed, so the failure paths cannot return from inside it.
  Error failure("");
  {
    auto client = builder.build(std::move(executor));
    if (!client) {
      failure = std::move(client).error();
    } else {
      auto status =
          co_await client->login_password(std::move(user), std::move(password), std::move(initial_device_display_name));
      if (status) co_return std::move(*client);
      failure = std::move(status).error();
    }
  }
  // The client is gone, and with it the stores it opened.
  Status removed = store::remove_stores(dir);
  if (removed && existed) {
    // Restores the folder that was there before, with access for its owner only. `ec` is tested
    // after each call, so the permissions are not touched when the folder could not be made.
    std::filesystem::create_directory(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) removed = os_error(ec.value());
  }
  if (!removed)
    log::warn(log_target, "removing the store of a failed login failed", {{"error", removed.error().chain_text()}});
  // The caller gets the reason the login failed, even if the cleanup failed too; that second error
  // goes to the log only.
  co_return failure;
}

const std::string& Client::homeserver_url() const {
  return shared_->homeserver_url;
}

http::MatrixHttp& Client::http() const {
  return *shared_->http;
}

std::shared_mutex& Client::state_mutex() const {
  return shared_->state_mutex;
}

// Takes no lock. The caller must hold state_mutex(), at least shared, for as long as it uses the
// pointer, which is null while there is no account state.
const room::AccountState* Client::state() const {
  return shared_->processor.state();
}

boost::asio::awaitable<Status> Client::login_password(std::string user, std::string password,
                                                      std::optional<std::string> initial_device_display_name) {
  return off_thread(
      Shared::login_password(*this, std::move(user), std::move(password), std::move(initial_device_display_name)));
}

// Covers two cases. Without a session it registers a new device and goes through restore_session;
// with one it logs in again on the same device and replaces only the tokens, leaving the state,
// the encryption and the send queue running.
boost::asio::awaitable<Status> Client::Shared::login_password(Client self, std::string user, std::string password,
                                                              std::optional<std::string> initial_device_display_name) {
  const std::optional<Session> current = self.session();
  api::PasswordLogin login{.user = std::move(user), .password = std::move(password), .refresh_token = true};
  // Naming the current device asks the server to continue it. A new device would not match the
  // identity keys and the state in the store. The display name matters only when a device is
  // created.
  if (current)
    login.device_id = current->device_id;
  else
    login.initial_device_display_name = std::move(initial_device_display_name);
  ZIRK_CO_TRY(auto response, co_await api::login_password(*self.shared_->http, std::move(login)));
  if (current) {
    // Checked before the tokens are stored: tokens of another user or device, combined with this
    // store's keys, would mix two identities.
    if (response.user_id != current->user_id || response.device_id != current->device_id)
      co_return Error("the server logged in " + response.user_id + " on device " + response.device_id +
                      " instead of continuing the session");
    std::lock_guard lock(self.shared_->session_mutex);
    self.shared_->http->set_tokens(
        http::SessionTokens{std::move(response.access_token), std::move(response.refresh_token)});
    co_return Status{};
  }
  Session session{.user_id = response.user_id,
                  .device_id = response.device_id,
                  .access_token = response.access_token,
                  .refresh_token = response.refresh_token};
  // Goes the same way as a session saved earlier, so a fresh login and a restart set up the client
  // identically.
  if (auto restored = self.restore_session(std::move(session)); !restored) co_return restored;
  // The new device's keys are published at once, so that others can encrypt for it before its first sync.
  if (self.shared_->encryption)
    co_return (co_await self.shared_->encryption->send_outgoing_requests()).context("logging in");
  co_return Status{};
}

// The steps run from the one most likely to refuse to the ones that make the session visible. A
// store that belongs to another account fails in start_account, before IDs or tokens are set, so
// session() still reports none. The state lock is released before session_mutex is taken.
Status Client::restore_session(Session session) {
  if (session.user_id.empty() || session.device_id.empty() || session.access_token.empty())
    return Error("the session lacks a user ID, device ID or access token");
  {
    std::unique_lock lock(shared_->state_mutex);
    if (auto started = shared_->processor.start_account(session.user_id); !started) return started;
  }
  if (shared_->encryption) {
    if (auto started = shared_->encryption->start(session.user_id, session.device_id); !started) return started;
  }
  std::lock_guard lock(shared_->session_mutex);
  shared_->user_id = session.user_id;
  shared_->device_id = session.device_id;
  shared_->http->set_tokens(http::SessionTokens{std::move(session.access_token), std::move(session.refresh_token)});
  shared_->timelines->set_own_user(session.user_id);
  // The queue is opened once per client. Restoring again, for example after a logout, keeps the
  // existing queue and whatever it holds.
  if (!shared_->send_queue) {
    // Opening may start the queue's tasks inline; they never take session_mutex, so holding it here is safe.
    auto queue =
        ZIRK_TRY_CONTEXT("opening the send queue",
                         SendQueue::open(shared_->executor, shared_->http, shared_->stores.client, shared_->timelines,
                                         shared_->send_queue_options, std::make_shared<SendEncryptor>(shared_)));
    shared_->send_queue = std::move(queue);
  }
  return {};
}

// Tokens are read from the HTTP client on each call, not from a copy kept here, because a refresh
// replaces them there. A caller that saves the session should therefore ask again after a session
// change.
std::optional<Session> Client::session() const {
  std::lock_guard lock(shared_->session_mutex);
  auto tokens = shared_->http->tokens();
  if (!shared_->user_id || !tokens) return std::nullopt;
  return Session{*shared_->user_id, *shared_->device_id, std::move(tokens->access_token),
                 std::move(tokens->refresh_token)};
}

runtime::BroadcastReceiver<SessionChange> Client::session_changes() {
  return shared_->session_changes.subscribe();
}

boost::asio::awaitable<Result<api::WhoAmI>> Client::whoami() {
  return Shared::whoami(*this);
}

boost::asio::awaitable<Result<api::WhoAmI>> Client::Shared::whoami(Client self) {
  co_return co_await api::whoami(*self.shared_->http);
}

boost::asio::awaitable<Status> Client::logout() {
  return Shared::logout(*this);
}

// The server is told first. If that request fails, the local session is left as it was and the
// logout can be tried again. On success the IDs and tokens go, while the stores and the loaded
// account state stay.
boost::asio::awaitable<Status> Client::Shared::logout(Client self) {
  if (!self.session()) co_return Error("not logged in");
  auto status = co_await api::logout(*self.shared_->http);
  if (!status) co_return status;
  std::lock_guard lock(self.shared_->session_mutex);
  self.shared_->user_id.reset();
  self.shared_->device_id.reset();
  self.shared_->http->set_tokens(std::nullopt);
  co_return Status{};
}

boost::asio::awaitable<Result<bool>> Client::supports_authenticated_media() {
  return Shared::supports_authenticated_media(*this);
}

boost::asio::awaitable<Result<bool>> Client::Shared::supports_authenticated_media(Client self) {
  ZIRK_CO_TRY(auto versions, co_await Shared::server_versions(self.shared_));
  co_return versions.supports_authenticated_media();
}

// The lock is not held during the request, so two first callers may both ask the server. The first
// answer to be stored is kept and the later one dropped, and both callers return the stored value.
// A failed request stores nothing, so the next call asks again.
boost::asio::awaitable<Result<api::Versions>> Client::Shared::server_versions(std::shared_ptr<Shared> shared) {
  {
    std::lock_guard lock(shared->session_mutex);
    if (shared->versions) co_return *shared->versions;
  }
  ZIRK_CO_TRY(auto versions, co_await api::get_versions(*shared->http));
  std::lock_guard lock(shared->session_mutex);
  if (!shared->versions) shared->versions = std::move(versions);
  co_return *shared->versions;
}

boost::asio::awaitable<Result<std::string>> Client::Shared::refresh_path(std::weak_ptr<Shared> weak) {
  auto shared = weak.lock();
  if (!shared) co_return Error("the client is gone");
  // The strong handle is moved into the call, which keeps the client's state alive until the
  // versions have arrived.
  ZIRK_CO_TRY(auto versions, co_await Shared::server_versions(std::move(shared)));
  co_return versions.refresh_path();
}

boost::asio::awaitable<Result<SyncChanges>> Client::sync_once(SyncSettings settings) {
  return off_thread(Shared::sync_once(*this, std::move(settings)));
}

// One round of syncing. Device lists are caught up first, then the response is fetched, its keys
// are taken in, the state is applied and saved, the handlers run, and the crypto follow-up comes
// last. The order matters: timeline events can be decrypted during processing only if the keys in
// the same response were received before.
boost::asio::awaitable<Result<SyncChanges>> Client::Shared::sync_once(Client self, SyncSettings settings) {
  if (!self.session()) co_return Error("syncing: not logged in");
  // The exchange tests and sets in one step, so of two simultaneous calls exactly one sees false
  // and goes on. The other fails at once and does not wait.
  if (self.shared_->syncing.exchange(true)) co_return Error("syncing: another sync is running");
  // Clears the flag on each way out, including the early error returns and an exception. It is
  // created only after the flag was won, so a refused call cannot clear the flag of the running
  // sync.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{self.shared_->syncing};

  api::SyncRequest request{.filter = std::move(settings.filter),
                           .timeout = settings.timeout,
                           .full_state = settings.full_state,
                           .set_presence = std::move(settings.set_presence)};
  // Before the first sync the token is empty and `since` stays unset, which asks the server for an
  // initial sync.
  if (std::string since = self.sync_token(); !since.empty()) request.since = std::move(since);
  // A plain pointer is enough, because `self` holds the shared state, and with it the encryption,
  // until this coroutine ends.
  Encryption* encryption = self.shared_->encryption.get();
  if (encryption && !encryption->caught_up()) {
    std::vector<std::string> tracked;
    {
      std::shared_lock lock(self.shared_->state_mutex);
      if (const room::AccountState* state = self.shared_->processor.state()) {
        // The stored state may hold encrypted rooms from before they were recorded.
        if (auto remembered = encryption->remember_encrypted_rooms(*state); !remembered)
          co_return std::move(remembered).error().context("syncing");
        // Copied out under the lock, because the catch-up below waits on the network and the lock
        // must not be held across that.
        tracked = encryption->users_to_track(*state);
      }
    }
    // Uses the same token the sync is about to start from, and so has to run before `request` is
    // moved away. With no token yet it passes an empty string.
    auto caught_up = co_await encryption->catch_up_device_lists(request.since.value_or(""), std::move(tracked));
    if (!caught_up) co_return std::move(caught_up).error().context("syncing");
  }
  ZIRK_CO_TRY_CONTEXT(auto response, "syncing",
                      co_await api::sync(*self.shared_->http, std::move(request), self.shared_->request_timeout));
  std::vector<crypto::ToDeviceEvent> to_device;
  if (encryption) {
    // Runs before the response is applied and without state_mutex, which the room-keys hook takes.
    // On failure the response is not applied and the saved token does not move, so the next sync
    // asks from the same point and receives these to-device events again.
    ZIRK_CO_TRY_CONTEXT(auto received, "syncing", co_await encryption->receive_sync(response));
    to_device = std::move(received);
  } else {
    // Without encryption there is nothing to decrypt, so the events reach the handlers in the form
    // the server sent them.
    for (const sync::Event& event : response.to_device)
      to_device.push_back(
          crypto::ToDeviceEvent{.sender = event.sender(), .type = event.type(), .content = event.content()});
  }
  std::vector<std::string> tracked;
  std::optional<ProcessedSync> processed;
  {
    std::unique_lock lock(self.shared_->state_mutex);
    // Applies and saves in one step under the exclusive lock. An error returns here, before any
    // handler has heard of the response.
    ZIRK_CO_TRY_CONTEXT(auto applied, "syncing", self.shared_->processor.process(response));
    processed = std::move(applied);
    if (encryption) {
      // Before anything can be sent on the new state.
      const room::AccountState& state = *self.shared_->processor.state();
      if (auto remembered = encryption->remember_encrypted_rooms(state); !remembered)
        co_return std::move(remembered).error().context("syncing");
      // Collected from the new state while it is still locked, then used by after_sync once the
      // lock is released.
      tracked = encryption->users_to_track(state);
    }
  }
  // Outside the lock, so that handlers may read the client. The state they see holds still: only a sync changes it,
  // and this one holds the syncing flag.
  processed->notices.deliver();
  // Comes after the notices, so a to-device handler that looks at a room sees the state this
  // response left, and the event handlers have already run.
  self.shared_->deliver_to_device(to_device);
  if (encryption) {
    // The keys of this sync reach the timelines before it returns, so they show what the keys decrypt by then.
    auto after = co_await encryption->after_sync(std::move(tracked), response.next_batch);
    if (!after) co_return std::move(after).error().context("syncing");
  }
  co_return std::move(processed->changes);
}

// Calls a copy of the handler list with no lock held. A handler may thus call
// add_to_device_handler, which needs the lock exclusively; the one it adds is first called at the
// next delivery.
void Client::Shared::deliver_to_device(const std::vector<crypto::ToDeviceEvent>& events) const {
  if (events.empty()) return;
  std::vector<ToDeviceHandler> handlers;
  {
    std::shared_lock lock(state_mutex);
    handlers = to_device_handlers;
  }
  for (const auto& event : events)
    for (const auto& handler : handlers)
      handler(event);
}

void Client::add_event_handler(EventHandler handler) {
  std::unique_lock lock(shared_->state_mutex);
  shared_->processor.add_event_handler(std::move(handler));
}

void Client::add_account_data_handler(AccountDataHandler handler) {
  std::unique_lock lock(shared_->state_mutex);
  shared_->processor.add_account_data_handler(std::move(handler));
}

void Client::add_to_device_handler(ToDeviceHandler handler) {
  std::unique_lock lock(shared_->state_mutex);
  shared_->to_device_handlers.push_back(std::move(handler));
}

std::shared_ptr<Encryption> Client::encryption() const {
  return shared_->encryption;
}

// Only checks that the room is known at this moment. The members are read afresh each time the
// stream asks for them, so later joins and leaves are taken into account.
Result<RoomIdentityStatus> Client::room_identity_status(std::string_view room_id) const {
  if (!shared_->encryption) return Error("end-to-end encryption is not enabled");
  if (!with_state([&](const room::AccountState* state) { return state && state->room(room_id); }))
    return Error("room not found");
  // Weak: the stream must not keep the client alive.
  auto members = [weak = std::weak_ptr<Shared>(shared_), room_id = std::string(room_id)] {
    std::vector<std::string> users;
    auto shared = weak.lock();
    if (!shared) return users;
    std::shared_lock lock(shared->state_mutex);
    const room::AccountState* state = shared->processor.state();
    const room::Room* room = state ? state->room(room_id) : nullptr;
    if (room) users = Encryption::recipients(*room);
    return users;
  };
  return RoomIdentityStatus(shared_->encryption, std::move(members));
}

boost::asio::awaitable<Status> Client::forget_room(std::string room_id) {
  return off_thread(Shared::forget_room(*this, std::move(room_id)));
}

// The server decides first: if it refuses, nothing local changes. The timelines then drop the room
// before state_mutex is taken, since their room reader uses that mutex too, and at last the
// processor removes it from the state and the store.
boost::asio::awaitable<Status> Client::Shared::forget_room(Client self, std::string room_id) {
  auto forgotten = co_await api::forget_room(*self.shared_->http, room_id);
  if (!forgotten) co_return forgotten;
  self.shared_->timelines->forget(room_id);
  std::unique_lock lock(self.shared_->state_mutex);
  co_return self.shared_->processor.forget_room(room_id).context("forgetting " + room_id);
}

bool Client::is_room_encrypted(std::string_view room_id) const {
  return shared_->is_room_encrypted(room_id);
}

boost::asio::awaitable<Result<RoomEventToSend>> Client::encrypt_room_event(std::string room_id, std::string type,
                                                                           boost::json::object content) {
  return off_thread(Shared::encrypt_room_event(*this, std::move(room_id), std::move(type), std::move(content)));
}

boost::asio::awaitable<Result<RoomEventToSend>> Client::Shared::encrypt_room_event(Client self, std::string room_id,
                                                                                   std::string type,
                                                                                   boost::json::object content) {
  auto target = self.shared_->room_encryption(room_id);
  // A room never seen encrypted gets its type and content back unchanged. This is the only path
  // that returns them in the clear; an encrypted room without encryption enabled is an error on
  // the next line.
  if (!target) co_return RoomEventToSend{std::move(type), std::move(content)};
  if (!self.shared_->encryption) co_return Error("encrypting an event for " + room_id + ": encryption is not enabled");
  co_return co_await self.shared_->encryption->encrypt_room_event(std::move(room_id), std::move(target->recipients),
                                                                  std::move(target->settings), std::move(type),
                                                                  std::move(content));
}

boost::asio::awaitable<Result<std::shared_ptr<timeline::Timeline>>> Client::timeline(std::string room_id) {
  return runtime::spawn_blocking(
      [timelines = shared_->timelines, room_id = std::move(room_id)]() -> Result<std::shared_ptr<timeline::Timeline>> {
        auto opened = ZIRK_TRY(timelines->get(room_id));
        return std::shared_ptr<timeline::Timeline>(std::move(opened));
      });
}

std::size_t Client::loaded_timeline_count() const {
  return shared_->timelines->loaded_count();
}

// Walks the cached events of a room backwards on the calling thread, decrypting each one as it
// comes. An event that cannot be decrypted is still visited, in its encrypted form, so `visit`
// must expect m.room.encrypted. The value `visit` returns is handed on to the walk.
Status Client::visit_cached_events(std::string_view room_id,
                                   const std::function<bool(const boost::json::value&)>& visit) const {
  const auto& encryption = shared_->encryption;
  return timeline::TimelineController::visit_cache_backwards(*shared_->stores.client, room_id,
                                                             [&](const sync::Event& event) {
                                                               if (encryption && event.type() == "m.room.encrypted")
                                                                 if (auto clear = encryption->decrypt(room_id, event))
                                                                   return visit(clear->event);
                                                               return visit(event.json());
                                                             });
}

// Null until a session has been set for the first time; the senders below report that as not being
// logged in.
std::shared_ptr<SendQueue> Client::send_queue() const {
  std::lock_guard lock(shared_->session_mutex);
  return shared_->send_queue;
}

boost::asio::awaitable<Result<std::string>> Client::send_message(std::string room_id, boost::json::object content) {
  return off_thread(Shared::send_message(*this, std::move(room_id), std::move(content)));
}

// Passes the content to the queue in the clear and under its plain type. Whether it has to be
// encrypted is settled in the queue, through SendEncryptor.
boost::asio::awaitable<Result<std::string>> Client::Shared::send_message(Client self, std::string room_id,
                                                                         boost::json::object content) {
  auto queue = self.send_queue();
  if (!queue) co_return Error("sending a message: not logged in");
  std::string event_type = "m.room.message";
  co_return co_await queue->enqueue(std::move(room_id), std::move(event_type), std::move(content));
}

boost::asio::awaitable<Status> Client::redact(std::string room_id, std::string event_id,
                                              std::optional<std::string> reason) {
  return off_thread(Shared::redact(*this, std::move(room_id), std::move(event_id), std::move(reason)));
}

boost::asio::awaitable<Status> Client::Shared::redact(Client self, std::string room_id, std::string event_id,
                                                      std::optional<std::string> reason) {
  auto queue = self.send_queue();
  if (!queue) co_return Error("redacting the event: not logged in");
  co_return co_await queue->redact(std::move(room_id), std::move(event_id), std::move(reason));
}

boost::asio::awaitable<Status> Client::send_read_receipt(std::string room_id) {
  return off_thread(Shared::send_read_receipt(*this, std::move(room_id)));
}

boost::asio::awaitable<Status> Client::Shared::send_read_receipt(Client self, std::string room_id) {
  auto queue = self.send_queue();
  if (!queue) co_return Error("sending read receipt: not logged in");
  auto newest = self.shared_->timelines->newest_event(room_id);
  // With no event known in the room there is nothing to acknowledge, which counts as success and
  // not as an error.
  if (!newest) co_return Status{};
  // Gives the queue the position of the receipt the account already has before asking for the new
  // one, so that it knows both. For instance, with a receipt at position 7 and the newest event at
  // 9, it is told 7 and then asked to send for 9.
  if (auto own = self.shared_->timelines->own_receipt(room_id)) queue->note_read_receipt(room_id, own->position);
  co_return co_await queue->send_read_receipt(std::move(room_id), std::move(newest->event_id), newest->position);
}

// Not moved to the blocking pool, unlike the sends above: the coroutine runs on the caller's
// executor.
boost::asio::awaitable<Result<boost::json::object>> Client::upload(std::string room_id, Bytes bytes,
                                                                   std::string content_type, std::string filename) {
  return Shared::upload(*this, std::move(room_id), std::move(bytes), std::move(content_type), std::move(filename));
}

boost::asio::awaitable<Result<boost::json::object>> Client::Shared::upload(Client self, std::string room_id,
                                                                           Bytes bytes, std::string content_type,
                                                                           std::string filename) {
  ZIRK_CO_TRY_CONTEXT(auto media, "uploading media", co_await self.media());
  // Uses the same test as sending does, so a room that was ever recorded as encrypted gets an
  // encrypted upload even if its current state no longer says so.
  co_return co_await upload_attachment(media, self.is_room_encrypted(room_id), std::move(bytes),
                                       std::move(content_type), std::move(filename));
}

boost::asio::awaitable<Result<Bytes>> Client::download(media::MxcUri uri) {
  return Shared::download(*this, std::move(uri));
}

boost::asio::awaitable<Result<Bytes>> Client::Shared::download(Client self, media::MxcUri uri) {
  ZIRK_CO_TRY_CONTEXT(auto media, "downloading media", co_await self.media());
  co_return co_await media.download(std::move(uri));
}

boost::asio::awaitable<Result<media::Media>> Client::media() {
  return Shared::media(*this);
}

// Makes a new Media on each call around the shared HTTP client and media store. The server's
// versions decide whether the authenticated endpoints are used; they are cached after the first
// success, so later calls make no extra request.
boost::asio::awaitable<Result<media::Media>> Client::Shared::media(Client self) {
  ZIRK_CO_TRY(auto authenticated, co_await self.supports_authenticated_media());
  media::MediaOptions options;
  options.authenticated_media = authenticated;
  co_return media::Media(self.shared_->http, self.shared_->stores.media, options);
}

// Takes state_mutex itself, so it must not be called with that lock held; sync_once calls it
// before taking the lock. Empty before the first sync.
std::string Client::sync_token() const {
  std::shared_lock lock(shared_->state_mutex);
  return shared_->processor.next_batch();
}

}  // namespace zirk::matrix::client
