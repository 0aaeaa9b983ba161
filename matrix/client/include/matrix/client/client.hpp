#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "matrix/api/api.hpp"
#include "matrix/client/encryption.hpp"
#include "matrix/client/sync_processor.hpp"
#include "matrix/http/matrix_http.hpp"
#include "matrix/store/store.hpp"

namespace zirk::matrix::client {

// A signed-in session: what is needed to continue it without a password. The tokens are secrets: never log them.
struct Session {
  std::string user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;

  bool operator==(const Session&) const = default;
};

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
  ClientBuilder& decryptor(std::shared_ptr<TimelineEventDecryptor> decryptor);
  // End-to-end encryption: the client decrypts room events as they come, keeps device keys published and encrypts
  // what it sends into encrypted rooms. Its own decryptor; not combined with `decryptor`.
  ClientBuilder& encryption(bool enabled);

  // Opens (or creates) the stores and loads the state they hold.
  Result<Client> build(boost::asio::any_io_executor executor);

 private:
  std::string homeserver_url_;
  std::filesystem::path store_dir_;
  std::string passphrase_;
  store::OpenOptions store_options_;
  std::vector<std::string> extra_ca_pem_;
  std::chrono::milliseconds request_timeout_{std::chrono::seconds(60)};
  http::RetryPolicy retry_policy_;
  std::shared_ptr<TimelineEventDecryptor> decryptor_;
  bool encryption_ = false;
};

// The handle of one account's client. Copies share the client; every member may be called from any thread.
class Client {
 public:
  const std::string& homeserver_url() const;

  // m.login.password with an m.id.user identifier; the new device gets `initial_device_display_name`.
  boost::asio::awaitable<Status> login_password(std::string user, std::string password,
                                                std::optional<std::string> initial_device_display_name);
  // Continues a saved session: no request, the stores and the device are reused.
  Status restore_session(Session session);
  // None before login or after logout. Tokens are the current ones (after any refresh).
  std::optional<Session> session() const;

  boost::asio::awaitable<Result<api::WhoAmI>> whoami();
  // Ends the device's session at the server; the client then holds no session.
  boost::asio::awaitable<Status> logout();

  // Read once per client.
  boost::asio::awaitable<Result<bool>> supports_authenticated_media();

  // One /sync from the stored token: the response is applied to the account state and saved with the new token in
  // one store transaction, then the event handlers run. With encryption, the response's keys are taken in before its
  // room events are decrypted, and the crypto requests are sent after. Errors keep the server's Matrix cause
  // (M_UNKNOWN_TOKEN with soft_logout, ...). One sync at a time: a second concurrent call fails.
  boost::asio::awaitable<Status> sync_once(SyncSettings settings);

  void add_event_handler(EventHandler handler);

  // None unless the builder enabled encryption.
  std::shared_ptr<Encryption> encryption() const;

  // The room's state has m.room.encryption (as far as the syncs so far tell).
  bool is_room_encrypted(std::string_view room_id) const;

  // The event to send into `room_id`: encrypted for the room's members (sharing the room key with them first) when
  // the room is encrypted, as given otherwise.
  boost::asio::awaitable<Result<RoomEventToSend>> encrypt_room_event(std::string room_id, std::string type,
                                                                     boost::json::object content);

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
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_mutex& state_mutex() const;
  const room::AccountState* state() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace zirk::matrix::client
