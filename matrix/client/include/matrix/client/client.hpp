#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "matrix/api/api.hpp"
#include "matrix/api/rooms.hpp"
#include "matrix/client/encryption.hpp"
#include "matrix/client/identity_status.hpp"
#include "matrix/client/sync_processor.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/media/media.hpp"
#include "matrix/media/mxc.hpp"
#include "matrix/send_queue/send_queue.hpp"
#include "matrix/store/store.hpp"
#include "matrix/timeline/timeline.hpp"

namespace zirk::matrix::client {

using send_queue::LocalEchoSink;
using send_queue::OutgoingEvent;
using send_queue::RoomEventEncryptor;
using send_queue::SendQueue;
using send_queue::SendQueueOptions;

// A signed-in session: what is needed to continue it without a password. The tokens are secrets: never log them.
struct Session {
  std::string user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;

  bool operator==(const Session&) const = default;
};

// What became of the session's tokens: after `tokens_refreshed` store the current ones (`Client::session`); after
// `token_rejected` the session is over; after `soft_logout` logging in again continues the same device.
using SessionChange = http::TokenEvent;

struct SyncSettings {
  std::optional<std::string> filter;
  std::chrono::milliseconds timeout{0};  // long-poll time
  bool full_state = false;
  std::optional<std::string> set_presence;
};

class Client;

class ClientBuilder {
 public:
  // Used as given: no server discovery, and a homeserver URL a login response advertises is not followed.
  ClientBuilder& homeserver_url(std::string url);
  ClientBuilder& store(std::filesystem::path dir, std::string passphrase, store::OpenOptions options = {});
  // A CA certificate (PEM) trusted besides the system store; for test servers.
  ClientBuilder& extra_ca_pem(std::string pem);
  // Time allowed for a request, on top of a sync's long-poll time.
  ClientBuilder& request_timeout(std::chrono::milliseconds timeout);
  ClientBuilder& retry_policy(http::RetryPolicy policy);
  // End-to-end encryption: the client decrypts room events as they come (for the event handlers and the timelines),
  // keeps device keys published and encrypts what it sends into encrypted rooms. Without it, encrypted events stay
  // undecryptable and every room's events are sent in the clear.
  ClientBuilder& encryption(bool enabled);
  ClientBuilder& send_queue_options(SendQueueOptions options);
  // Sent as User-Agent with every request; none by default.
  ClientBuilder& user_agent(std::string user_agent);

  // Opens (or creates) the stores and loads the state they hold.
  Result<Client> build(boost::asio::any_io_executor executor);
  // Builds a client on a new store and logs in with the password on a new device (see Client::login_password). The
  // store folder must be missing or empty; when the login fails, the stores are removed again, so that a failed
  // login leaves nothing behind.
  boost::asio::awaitable<Result<Client>> login_password(boost::asio::any_io_executor executor, std::string user,
                                                        std::string password,
                                                        std::optional<std::string> initial_device_display_name);

 private:
  std::string homeserver_url_;
  std::filesystem::path store_dir_;
  std::string passphrase_;
  store::OpenOptions store_options_;
  std::vector<std::string> extra_ca_pem_;
  std::chrono::milliseconds request_timeout_{std::chrono::seconds(60)};
  http::RetryPolicy retry_policy_;
  bool encryption_ = false;
  SendQueueOptions send_queue_options_;
  std::string user_agent_;

  static boost::asio::awaitable<Result<Client>> login_on_new_store(
      ClientBuilder builder, boost::asio::any_io_executor executor, std::string user, std::string password,
      std::optional<std::string> initial_device_display_name);
};

// A to-device event of a sync response that the encryption layer did not take itself (key requests, verification,
// ...), decrypted when it came encrypted; clients without encryption see every to-device event in the clear.
using ToDeviceHandler = std::function<void(const crypto::ToDeviceEvent&)>;

// The handle of one account's client. Copies share the client; every member may be called from any thread.
//
// Threads: the coroutines run their store and crypto steps on the runtime's blocking pool and resume the caller on
// its own executor, so that awaiting them from the interface thread never blocks it. The synchronous members that
// may read the store (`restore_session`, `is_room_encrypted`, and ClientBuilder::build) must be called off the
// interface thread: the store asserts it is never used from the main executor.
//
// Locks, always taken in this order, never the other way round: the session lock (user, device, tokens, send queue),
// then the state lock (the account state: exclusive while a sync applies and saves a response, shared for reads), then
// the timelines' lock (which timelines are loaded), then one timeline's own lock, then the encryption's machine lock,
// then the store's transaction lock. The encryption's driver lock is async and held across network steps; none of
// the locks above is ever held while awaiting it, and no event handler is called with any of them held.
class Client {
 public:
  const std::string& homeserver_url() const;

  // m.login.password with an m.id.user identifier, asking for a refresh token. Without a session, the server makes
  // a new device named `initial_device_display_name`. With one (after a soft logout), the login continues the
  // session's device: the stores, keys and history stay, and only the tokens change; the server must answer with
  // the same user and device.
  boost::asio::awaitable<Status> login_password(std::string user, std::string password,
                                                std::optional<std::string> initial_device_display_name);
  // Continues a saved session: no request, the stores and the device are reused. Starts sending what the send queue
  // kept from an earlier run.
  Status restore_session(Session session);
  // None before login or after logout. Tokens are the current ones (after any refresh).
  std::optional<Session> session() const;
  // Changes of the session's tokens from now on, so that whoever keeps the tokens can store the refreshed ones or
  // end the session. A receiver that lags should read `session()`.
  runtime::BroadcastReceiver<SessionChange> session_changes();

  boost::asio::awaitable<Result<api::WhoAmI>> whoami();
  // Ends the device's session at the server; the client then holds no session.
  boost::asio::awaitable<Status> logout();

  // Read once per client.
  boost::asio::awaitable<Result<bool>> supports_authenticated_media();

  // One /sync from the stored token: the response is applied to the account state and saved with the new token in
  // one store transaction, then the event handlers run. With encryption, the response's keys are taken in before its
  // room events are decrypted, and the crypto requests are sent after. Returns what the response changed. Errors keep
  // the server's Matrix cause (M_UNKNOWN_TOKEN with soft_logout, ...). One sync at a time: a second concurrent call
  // fails.
  boost::asio::awaitable<Result<SyncChanges>> sync_once(SyncSettings settings);

  // Handlers run on the syncing thread after each response is applied and saved: room events, then account data,
  // then to-device events.
  void add_event_handler(EventHandler handler);
  void add_account_data_handler(AccountDataHandler handler);
  void add_to_device_handler(ToDeviceHandler handler);

  // None unless the builder enabled encryption.
  std::shared_ptr<Encryption> encryption() const;

  // Forgets a room the user has left, at the server and here: the room, its state and its cached history are
  // removed from the client and its store.
  boost::asio::awaitable<Status> forget_room(std::string room_id);

  // The identity states of the room's joined and invited members, in batches (see RoomIdentityStatus). Fails
  // without encryption and for a room the client does not have.
  Result<RoomIdentityStatus> room_identity_status(std::string_view room_id) const;

  // Room membership and state at the homeserver. The account state learns of the change with the next sync.
  // A room created with `is_direct` and invitees is recorded as a direct message with them in "m.direct" (a failure
  // there is only logged). Returns the new room's ID.
  boost::asio::awaitable<Result<std::string>> create_room(api::CreateRoom request);
  boost::asio::awaitable<Status> join_room(std::string room_id);
  // Leaves the room (declining it when invited), then the rooms it replaced after an upgrade that the account is
  // still in, as far as the client knows them (failures there are only logged).
  boost::asio::awaitable<Status> leave_room(std::string room_id);
  boost::asio::awaitable<Status> invite_user(std::string room_id, std::string user_id);
  // Refused unless the account state shows the room joined. Returns the event's ID.
  boost::asio::awaitable<Result<std::string>> send_state_event(std::string room_id, std::string type,
                                                               std::string state_key, boost::json::object content);
  boost::asio::awaitable<Result<api::Profile>> get_profile(std::string user_id);
  // Without `auth`, a server that wants user-interactive authentication fails with the flows and session in the
  // error's MatrixCause (`uia_json`).
  boost::asio::awaitable<Status> deactivate_account(std::optional<boost::json::object> auth, bool erase);

  // The room's state has m.room.encryption (as far as the syncs so far tell).
  bool is_room_encrypted(std::string_view room_id) const;

  // The event to send into `room_id`: encrypted for the room's members (sharing the room key with them first) when
  // the room is encrypted, as given otherwise.
  boost::asio::awaitable<Result<RoomEventToSend>> encrypt_room_event(std::string room_id, std::string type,
                                                                     boost::json::object content);

  // The room's live timeline, showing its cached events at once and fed by every sync while it is held. A room's
  // timeline stays in memory only while someone holds it (or it shows an unsent local echo, or it is among the few
  // opened last); the syncs in between go to the event cache, which it shows when opened again.
  boost::asio::awaitable<Result<std::shared_ptr<timeline::Timeline>>> timeline(std::string room_id);
  // How many room timelines are in memory now.
  std::size_t loaded_timeline_count() const;
  // Hands `visit` the room's cached events from the newest back, each in its clear form when it decrypts (else as
  // received), until `visit` returns true or the cache ends. Reads the store: call it off the interface thread.
  Status visit_cached_events(std::string_view room_id,
                             const std::function<bool(const boost::json::value&)>& visit) const;

  // Queues an m.room.message; its local echo shows at once in the room's timeline. Returns the transaction id.
  boost::asio::awaitable<Result<std::string>> send_message(std::string room_id, boost::json::object content);
  // Redacts a sent event, or cancels a queued one given its transaction id.
  boost::asio::awaitable<Status> redact(std::string room_id, std::string event_id, std::optional<std::string> reason);
  // Marks the room as read: an m.read receipt on the newest event of its timeline, unless the user's receipt is
  // already there or later, or there is no event (then nothing is sent).
  boost::asio::awaitable<Status> send_read_receipt(std::string room_id);

  // Media on the API the server supports (authenticated when it has it).
  // Uploads an attachment for an event of `room_id`; returns the content fields that point at it: `file` (encrypted,
  // with its key) in an encrypted room, where the server must not see the bytes, `url` otherwise.
  boost::asio::awaitable<Result<boost::json::object>> upload(std::string room_id, Bytes bytes, std::string content_type,
                                                             std::string filename);
  boost::asio::awaitable<Result<Bytes>> download(media::MxcUri uri);
  // The media repository itself, for thumbnails, encrypted attachments and uploads not tied to a room.
  boost::asio::awaitable<Result<media::Media>> media();

  // The stored sync token; empty before the first sync.
  std::string sync_token() const;

  // Reads the account state under the client's lock (none before login/restore on a fresh store). `read` must not
  // call back into the client.
  template <class F>
  auto with_state(F&& read) const {
    std::shared_lock lock(state_mutex());
    return read(state());
  }

  // For typed requests (matrix/api) with this client's session.
  http::MatrixHttp& http() const;

 private:
  friend class ClientBuilder;
  struct Shared;
  class SendEncryptor;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_mutex& state_mutex() const;
  std::shared_ptr<SendQueue> send_queue() const;
  const room::AccountState* state() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace zirk::matrix::client
