#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

// Encrypted SQLite stores of the Matrix client. Every value is sealed with XChaCha20-Poly1305 under a key derived
// from the store passphrase (Argon2id); every lookup key (room ids, event ids, user ids) is stored only as a keyed
// BLAKE2b hash, so the files reveal neither contents nor identifiers. A ciphertext is bound to its table, namespace,
// group, key (and list position), so moving rows around is detected as tampering.
//
// Data is addressed as (namespace, group, key). A namespace is a fixed name chosen by the code (for example
// "room_state"); group and key are data (for example a room id and "m.room.name\0"). A group collects keys that
// are listed or removed together. Ordered lists (for example the cached events of a room) hold items, each with a
// key and a position, that are appended at either end.
//
// The API is synchronous: callers run it on a blocking pool, never on the main executor (asserted). A Store is safe to
// use from several threads; its transactions run one at a time. Inside a transaction, use the Reader or Writer it was
// given: a nested read or write on the same Store fails rather than deadlocks.
namespace zirk::matrix::store {

// Argon2id cost, recorded in each store file when it is created and read back from it afterwards.
struct KdfParams {
  std::uint64_t opslimit = 0;
  std::size_t memlimit = 0;
  bool operator==(const KdfParams&) const = default;
};

// libsodium's interactive cost (64 MiB, 2 passes). The store passphrase is normally 32 random bytes, so the KDF
// guards only against a weak passphrase chosen by hand.
KdfParams default_kdf_params();

struct OpenOptions {
  // Used only when a store file is created.
  KdfParams kdf = default_kdf_params();
};

struct Entry {
  std::string key;
  std::string value;
};

struct ListItem {
  std::int64_t position = 0;
  std::string key;
  std::string value;
};

class Store;
namespace detail {
struct StoreState;
}

// Reads within one transaction: a Reader sees one consistent snapshot, and inside Store::write it sees the
// transaction's own writes.
class Reader {
 public:
  Result<std::optional<std::string>> get(std::string_view ns, std::string_view group, std::string_view key) const;
  // Every entry of a group, in no particular order.
  Result<std::vector<Entry>> entries(std::string_view ns, std::string_view group) const;
  // The bytes that the sealed values of a namespace's entries take in the file (a little more than the values).
  Result<std::uint64_t> stored_bytes(std::string_view ns) const;

  Result<std::optional<ListItem>> find_item(std::string_view ns, std::string_view list, std::string_view key) const;
  // The last `limit` items before `before` (all positions when none), oldest first.
  Result<std::vector<ListItem>> items_before(std::string_view ns, std::string_view list,
                                             std::optional<std::int64_t> before, std::size_t limit) const;

 protected:
  friend class Store;
  explicit Reader(detail::StoreState& state) : state_(state) {}
  detail::StoreState& state_;
};

// Writes of one transaction; they become visible to other readers, and durable, only when the transaction commits.
class Writer : public Reader {
 public:
  Status put(std::string_view ns, std::string_view group, std::string_view key, std::string_view value);
  Status remove(std::string_view ns, std::string_view group, std::string_view key);
  Status remove_group(std::string_view ns, std::string_view group);
  Status clear(std::string_view ns);

  // Size-bounded caches: `touch` makes an entry the most recently used of its namespace (false when there is no
  // such entry; `put` leaves a value, new or replaced, unused until touched), and `evict` removes entries, least
  // recently used first and never-touched ones before all others, until the namespace's `stored_bytes` is at most
  // `max_bytes`. The order of use is kept in the clear, next to the sizes the file shows anyway. Returns how many were
  // removed.
  Result<bool> touch(std::string_view ns, std::string_view group, std::string_view key);
  Result<std::size_t> evict(std::string_view ns, std::uint64_t max_bytes);

  // Add an item at the end or the front of a list and return its position. An item whose key is already in the
  // list is refused.
  Result<std::int64_t> push_back(std::string_view ns, std::string_view list, std::string_view key,
                                 std::string_view value);
  Result<std::int64_t> push_front(std::string_view ns, std::string_view list, std::string_view key,
                                  std::string_view value);
  // Replace the value of an item in place; false when the list has no such item.
  Result<bool> replace_item(std::string_view ns, std::string_view list, std::string_view key, std::string_view value);
  Status clear_list(std::string_view ns, std::string_view list);

 private:
  friend class Store;
  using Reader::Reader;
  Result<std::int64_t> insert_item(std::string_view ns, std::string_view list, std::string_view key,
                                   std::string_view value, bool at_back);
};

// One encrypted SQLite database file in WAL mode.
class Store {
 public:
  explicit Store(std::unique_ptr<detail::StoreState> state);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `body` in one write transaction: everything it wrote is committed together when it returns success, and
  // nothing when it returns an error or throws (the transaction is rolled back; a crash has the same effect).
  Status write(const std::function<Status(Writer&)>& body);

  // Runs `body` (returning a Result) in one read transaction and returns its result.
  template <class F>
  std::invoke_result_t<F&, const Reader&> read(F&& body) {
    using R = std::invoke_result_t<F&, const Reader&>;
    std::optional<R> result;
    Status status = run_read([&](const Reader& reader) {
      result.emplace(body(reader));
      return Status{};
    });
    if (!status) return R(std::move(status).error());
    return std::move(*result);
  }

 private:
  Status run_read(const std::function<Status(const Reader&)>& body);

  std::unique_ptr<detail::StoreState> state_;
};

// The stores of one client, in one folder: `client.sqlite3` holds the state, crypto and event-cache data (in one
// file so that one transaction covers everything a sync response changes), `media.sqlite3` the media cache.
struct Stores {
  std::shared_ptr<Store> client;
  std::shared_ptr<Store> media;
};

// Opens the stores in `dir`, creating the folder (owner-only) and the files when missing. A wrong passphrase fails
// with "wrong store passphrase" and leaves the files as they were.
Result<Stores> open_stores(const std::filesystem::path& dir, std::string_view passphrase,
                           const OpenOptions& options = {});

// Removes the store folder with everything in it; a missing folder is no error. Refused while a store in it is
// still open in this process, since an open store would go on writing into the removed files; `close_wait` is how
// long to wait for the last one to close (a task that is just unwinding) before refusing.
Status remove_stores(const std::filesystem::path& dir, std::chrono::milliseconds close_wait = {});

// Waits up to `close_wait` until no store in `dir` is open in this process; false when one still is.
bool wait_stores_closed(const std::filesystem::path& dir, std::chrono::milliseconds close_wait);

}  // namespace zirk::matrix::store
