/*
 * Keeps key-value groups and ordered lists in a SQLite database, with names reduced to keyed
 * hashes and values sealed together with their keys. Store::write and Store::run_read wrap a
 * callback in one transaction: run_transaction takes the mutex, begins, runs the callback with a
 * Writer or Reader, then commits or rolls back. Reader and Writer take no lock themselves, so
 * their methods belong inside such a callback. A typical call checks the namespace, hashes the
 * names, binds them to a prepared statement in the shared StoreState and seals or opens the value
 * against its row's identity. prepare_statements has to fill those statements before the first
 * transaction.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <vector>

#include "base/bytes.hpp"
#include "base/try.hpp"
#include "matrix/store/store.hpp"
#include "runtime/main_executor.hpp"
#include "state.hpp"

namespace zirk::matrix::store {

namespace {

using detail::StoreState;

// Namespaces are fixed names from the code and the only identifiers stored in the clear; anything else is refused,
// so data passed by mistake never lands there readable.
Status check_namespace(std::string_view ns) {
  // all_of is true for an empty range, so emptiness needs its own test. "media_cache" passes;
  // "Upper" fails on its capital and "!room:example.org" on '!' and ':'.
  bool valid = !ns.empty() && ns.size() <= 64 && std::all_of(ns.begin(), ns.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
  // The message leaves the name out, so that mistaken data does not travel on in an error text
  // either.
  if (!valid) return Error("invalid store namespace name");
  return {};
}

// Names the group column of both tables; for a list, the list's name is passed as the group. The
// leading label keeps group, key and item hashes apart even when the remaining parts are equal.
std::string group_hash(const StoreState& state, std::string_view ns, std::string_view group) {
  return cipher::keyed_hash(state.hash_key, {"group", ns, group});
}

// The group is part of the input, so the same key in two groups gives two unrelated hashes and
// equal keys cannot be matched across groups.
std::string key_hash(const StoreState& state, std::string_view ns, std::string_view group, std::string_view key) {
  return cipher::keyed_hash(state.hash_key, {"key", ns, group, key});
}

// Identifies an item within one list. It does not depend on the position, which lets insert_item
// find a duplicate wherever it sits.
std::string item_hash(const StoreState& state, std::string_view ns, std::string_view list, std::string_view key) {
  return cipher::keyed_hash(state.hash_key, {"item", ns, list, key});
}

// Gives eight bytes, lowest first, whatever the machine's byte order: 1 becomes 01 00 00 00 00 00
// 00 00 and -2 becomes fe followed by seven ff. The encoding must stay stable, because sealed list
// values are bound to it.
std::string encode_position(std::int64_t position) {
  std::string out;
  // Shifting the unsigned form keeps negative positions, which push_front produces, well defined.
  auto bits = static_cast<std::uint64_t>(position);
  for (int shift = 0; shift < 64; shift += 8)
    out.push_back(static_cast<char>((bits >> shift) & 0xff));
  return out;
}

// What a value is bound to: the table, namespace, group and key of its row (and its position in a list).
std::string kv_associated(std::string_view ns, std::string_view grp, std::string_view key) {
  // grp and key are the hashes stored in the row, not the plain names, so entries can rebuild this
  // text from the columns alone. Changing a part or the order of the parts makes existing values
  // impossible to open.
  std::string ad;
  for (auto part : {std::string_view("matrix-store/kv"), ns, grp, key})
    cipher::append_part(ad, part);
  return ad;
}

std::string list_associated(std::string_view ns, std::string_view grp, std::string_view item, std::int64_t position) {
  std::string ad;
  // pos has to outlive the loop, since the list of parts only holds a view of it.
  std::string pos = encode_position(position);
  for (auto part : {std::string_view("matrix-store/list"), ns, grp, item, std::string_view(pos)}) {
    cipher::append_part(ad, part);
  }
  return ad;
}

// The plaintext of a row carries its own key, so that a group or a list can be read back with its keys.
std::string seal_payload(const StoreState& state, std::string_view key, std::string_view value,
                         std::string_view associated) {
  std::string payload;
  // Room for the 8-byte length, the key and the value is taken at once, so that the string does
  // not grow and leave plaintext behind in a freed buffer.
  payload.reserve(8 + key.size() + value.size());
  cipher::append_part(payload, key);
  payload.append(value);
  std::string sealed = cipher::seal(state.value_key, payload, associated);
  // Crypto-store values are private keys: the plaintext must not outlive the sealing.
  wipe(payload);
  return sealed;
}

// The two halves of an opened row. get uses only the value; the calls that read many rows need the
// key too, as the columns hold nothing but its hash.
struct Payload {
  std::string key;
  std::string value;
};

// Reverses seal_payload. For key "a" and value "xyz" the plaintext is 12 bytes: the length 1 in
// eight bytes, then "a", then "xyz"; the value needs no length because it runs to the end. The
// associated text must be the one used for sealing, or the open fails.
Result<Payload> open_payload(const StoreState& state, std::string_view sealed, std::string_view associated) {
  auto plain = cipher::open(state.value_key, sealed, associated);
  if (!plain) return Error("stored value failed authentication (the store is damaged or was tampered with)");
  std::uint64_t size = 0;
  // This must come before the length is read, and it also keeps size() - 8 below from wrapping
  // around.
  if (plain->size() < 8) return Error("stored value is malformed");
  for (int i = 7; i >= 0; --i)
    size = (size << 8) | static_cast<unsigned char>((*plain)[i]);
  // Comparing with the bytes that remain avoids the sum 8 + size, which could overflow for a huge
  // length.
  if (size > plain->size() - 8) return Error("stored value is malformed");
  Payload payload{plain->substr(8, size), plain->substr(8 + size)};
  wipe(*plain);
  return payload;
}

// Closes the transaction a failed body left open; a statement error may already have ended it.
void roll_back(StoreState& state) {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail. The
  // rollback's own result is dropped so that the caller still reports the first failure.
  if (!state.db.in_transaction()) return;
  sqlite::Use rollback(state.statements.rollback);
  (void)rollback->run();
}

// Holds the store for one transaction and marks the thread inside it.
class TransactionLock {
 public:
  // Locking a std::mutex twice from one thread is undefined, so the owner is compared first.
  // Reading it without the mutex is enough: it can equal this thread's id only if this thread
  // stored it and has not cleared it yet.
  explicit TransactionLock(StoreState& state) : state_(state) {
    if (state_.owner.load() == std::this_thread::get_id()) return;
    lock_ = std::unique_lock(state_.mutex);
    state_.owner.store(std::this_thread::get_id());
  }
  ~TransactionLock() {
    // The owner is cleared while the mutex is still held, as lock_ is destroyed after this body.
    // In the other order the next thread's mark could be overwritten. A nested lock that never
    // entered leaves the outer mark alone.
    if (lock_) state_.owner.store(std::thread::id());
  }
  // False when this thread is already inside a transaction of this store.
  bool entered() const { return lock_.owns_lock(); }

 private:
  StoreState& state_;
  std::unique_lock<std::mutex> lock_;
};

// Runs body between begin and COMMIT with the store locked throughout. An error from body rolls
// back and is returned unchanged; an exception rolls back and is thrown on. Success is reported
// only after the commit has succeeded.
Status run_transaction(StoreState& state, sqlite::Statement& begin, const std::function<Status()>& body) {
  // A transaction waits for the file and for other threads' transactions: never on the interface's thread.
  assert(!runtime::running_on_main_executor() && "store used from the main executor");
  TransactionLock lock(state);
  // The refusal comes before BEGIN, so the outer transaction stays open and can still commit.
  if (!lock.entered()) return Error("store used again inside its own transaction");
  {
    sqlite::Use use(begin);
    // Nothing has begun at this point, so there is nothing to roll back.
    if (auto status = use->run(); !status) return std::move(status).context("starting store transaction");
  }
  Status status;
  try {
    status = body();
  } catch (...) {
    roll_back(state);
    throw;
  }
  if (!status) {
    roll_back(state);
    return status;
  }
  sqlite::Use commit(state.statements.commit);
  // A failed COMMIT, for instance on a busy database, can leave the transaction open; without the
  // rollback the next BEGIN on this connection would fail.
  if (auto committed = commit->run(); !committed) {
    roll_back(state);
    return std::move(committed).context("committing store transaction");
  }
  return {};
}

}  // namespace

// An absent key is a success holding an empty optional; a row that does not open is an error.
// Callers can therefore tell "not stored" from "damaged".
Result<std::optional<std::string>> Reader::get(std::string_view ns, std::string_view group,
                                               std::string_view key) const {
  ZIRK_TRY(check_namespace(ns));
  std::string grp = group_hash(state_, ns, group);
  std::string hashed = key_hash(state_, ns, group, key);
  sqlite::Use query(state_.statements.kv_get);
  query->bind_text(1, ns).bind(2, grp).bind(3, hashed);
  auto row = ZIRK_TRY_CONTEXT("reading store value", query->step());
  if (!row) return std::optional<std::string>();
  auto payload =
      ZIRK_TRY_CONTEXT("reading store value", open_payload(state_, query->blob(0), kv_associated(ns, grp, hashed)));
  return std::optional<std::string>(std::move(payload.value));
}

// Returns the whole group in no promised order, as the query does not sort. One row that fails to
// open fails the entire call, and an unknown group gives an empty vector.
Result<std::vector<Entry>> Reader::entries(std::string_view ns, std::string_view group) const {
  ZIRK_TRY(check_namespace(ns));
  std::string grp = group_hash(state_, ns, group);
  sqlite::Use query(state_.statements.kv_group);
  query->bind_text(1, ns).bind(2, grp);
  std::vector<Entry> entries;
  for (;;) {
    auto row = ZIRK_TRY_CONTEXT("reading store entries", query->step());
    if (!row) break;
    auto payload = ZIRK_TRY_CONTEXT("reading store entries",
                                    open_payload(state_, query->blob(1), kv_associated(ns, grp, query->blob(0))));
    entries.push_back({std::move(payload.key), std::move(payload.value)});
  }
  return entries;
}

// Counts the sealed sizes, so the result includes the stored keys and the sealing overhead and
// exceeds the sum of the plain values.
Result<std::uint64_t> Reader::stored_bytes(std::string_view ns) const {
  ZIRK_TRY(check_namespace(ns));
  sqlite::Use query(state_.statements.kv_stored_bytes);
  query->bind_text(1, ns);
  // An aggregate query yields one row even for an empty namespace, and coalesce turns its NULL
  // into 0, so only the error case of step matters here.
  ZIRK_TRY_CONTEXT("measuring store namespace", query->step());
  return static_cast<std::uint64_t>(query->integer(0));
}

Result<std::optional<ListItem>> Reader::find_item(std::string_view ns, std::string_view list,
                                                  std::string_view key) const {
  ZIRK_TRY(check_namespace(ns));
  std::string grp = group_hash(state_, ns, list);
  std::string item = item_hash(state_, ns, list, key);
  sqlite::Use query(state_.statements.list_find);
  query->bind_text(1, ns).bind(2, grp).bind(3, item);
  auto row = ZIRK_TRY_CONTEXT("reading list item", query->step());
  if (!row) return std::optional<ListItem>();
  // The position comes from the row and then goes into the associated text, so a row whose
  // position was altered fails to open.
  std::int64_t position = query->integer(0);
  auto payload = ZIRK_TRY_CONTEXT("reading list item",
                                  open_payload(state_, query->blob(1), list_associated(ns, grp, item, position)));
  return std::optional<ListItem>(ListItem{position, std::move(payload.key), std::move(payload.value)});
}

// Takes up to limit items directly below before and returns them oldest first. With positions 0 to
// 9 and limit 3, no bound gives 7, 8, 9, and passing 7 next gives 4, 5, 6.
Result<std::vector<ListItem>> Reader::items_before(std::string_view ns, std::string_view list,
                                                   std::optional<std::int64_t> before, std::size_t limit) const {
  ZIRK_TRY(check_namespace(ns));
  std::string grp = group_hash(state_, ns, list);
  sqlite::Use query(state_.statements.list_before);
  // SQLite reads a negative LIMIT as no limit, so a size too large for int64 is capped instead of
  // being allowed to turn negative.
  auto bounded = static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
  // The query asks for pos < bound. The maximum stands for "no bound" without losing an item,
  // because insert_item never hands that position out.
  query->bind_text(1, ns).bind(2, grp).bind(3, before.value_or(std::numeric_limits<std::int64_t>::max()));
  query->bind(4, bounded);
  std::vector<ListItem> items;
  for (;;) {
    auto row = ZIRK_TRY_CONTEXT("reading list items", query->step());
    if (!row) break;
    std::int64_t position = query->integer(0);
    auto payload = ZIRK_TRY_CONTEXT(
        "reading list items", open_payload(state_, query->blob(2), list_associated(ns, grp, query->blob(1), position)));
    items.push_back({position, std::move(payload.key), std::move(payload.value)});
  }
  // The query walks downwards so that LIMIT keeps the newest items; reversing restores list order.
  std::reverse(items.begin(), items.end());
  return items;
}

// Inserts or overwrites. The statement does not set used, so a rewritten entry gets the column's
// default and loses its earlier place in the order of use until it is touched again.
Status Writer::put(std::string_view ns, std::string_view group, std::string_view key, std::string_view value) {
  if (auto status = check_namespace(ns); !status) return status;
  std::string grp = group_hash(state_, ns, group);
  std::string hashed = key_hash(state_, ns, group, key);
  std::string sealed = seal_payload(state_, key, value, kv_associated(ns, grp, hashed));
  sqlite::Use query(state_.statements.kv_put);
  query->bind_text(1, ns).bind(2, grp).bind(3, hashed).bind(4, sealed);
  return query->run().context("writing store value");
}

// Deleting a key that is not there changes no rows and still succeeds.
Status Writer::remove(std::string_view ns, std::string_view group, std::string_view key) {
  if (auto status = check_namespace(ns); !status) return status;
  sqlite::Use query(state_.statements.kv_remove);
  query->bind_text(1, ns).bind(2, group_hash(state_, ns, group)).bind(3, key_hash(state_, ns, group, key));
  return query->run().context("removing store value");
}

Status Writer::remove_group(std::string_view ns, std::string_view group) {
  if (auto status = check_namespace(ns); !status) return status;
  sqlite::Use query(state_.statements.kv_remove_group);
  query->bind_text(1, ns).bind(2, group_hash(state_, ns, group));
  return query->run().context("removing store entries");
}

Status Writer::clear(std::string_view ns) {
  if (auto status = check_namespace(ns); !status) return status;
  sqlite::Use query(state_.statements.kv_clear);
  query->bind_text(1, ns);
  return query->run().context("clearing store namespace");
}

// Moves an entry to the end of the eviction order by giving it the namespace's highest use number
// plus one. The UPDATE returns the row's id, so whether step yields a row tells whether the entry
// existed.
Result<bool> Writer::touch(std::string_view ns, std::string_view group, std::string_view key) {
  ZIRK_TRY(check_namespace(ns));
  sqlite::Use query(state_.statements.kv_touch);
  query->bind_text(1, ns).bind(2, group_hash(state_, ns, group)).bind(3, key_hash(state_, ns, group, key));
  auto row = ZIRK_TRY_CONTEXT("marking store value used", query->step());
  return row;
}

// Removes the entries used longest ago until the namespace fits max_bytes, and returns how many
// went. With five entries of 1,000 bytes and a limit of 3,500, it removes two: 5,000, 4,000,
// 3,000. stored_bytes also checks the namespace.
Result<std::size_t> Writer::evict(std::string_view ns, std::uint64_t max_bytes) {
  auto total = ZIRK_TRY_CONTEXT("evicting store values", stored_bytes(ns));
  // Ids are collected first and deleted after the query's scope has ended, so that no rows vanish
  // from under a running SELECT.
  std::vector<std::int64_t> victims;
  {
    sqlite::Use query(state_.statements.kv_by_use);
    query->bind_text(1, ns);
    while (total > max_bytes) {
      auto row = ZIRK_TRY_CONTEXT("evicting store values", query->step());
      if (!row) break;
      victims.push_back(query->integer(0));
      // The subtraction is capped at total, as an unsigned value below zero would wrap and make
      // the loop empty the namespace.
      total -= std::min<std::uint64_t>(total, static_cast<std::uint64_t>(query->integer(1)));
    }
  }
  for (std::int64_t id : victims) {
    sqlite::Use query(state_.statements.kv_remove_id);
    query->bind(1, id);
    ZIRK_TRY_CONTEXT("evicting store values", query->run());
  }
  return victims.size();
}

Result<std::int64_t> Writer::push_back(std::string_view ns, std::string_view list, std::string_view key,
                                       std::string_view value) {
  return insert_item(ns, list, key, value, true);
}

Result<std::int64_t> Writer::push_front(std::string_view ns, std::string_view list, std::string_view key,
                                        std::string_view value) {
  return insert_item(ns, list, key, value, false);
}

// Shared by both pushes. The duplicate check, the search for the end and the insert rely on
// running in one write transaction, which keeps other writers from changing the list in between.
Result<std::int64_t> Writer::insert_item(std::string_view ns, std::string_view list, std::string_view key,
                                         std::string_view value, bool at_back) {
  ZIRK_TRY(check_namespace(ns));
  std::string grp = group_hash(state_, ns, list);
  std::string item = item_hash(state_, ns, list, key);
  {
    sqlite::Use query(state_.statements.list_find);
    query->bind_text(1, ns).bind(2, grp).bind(3, item);
    auto row = ZIRK_TRY_CONTEXT("adding list item", query->step());
    if (row) return Error("item is already in the list");
  }
  // The first item of an empty list gets 0, leaving equal room on both sides. From -1, 0, 1 a push
  // to the back gives 2 and one to the front gives -2.
  std::int64_t position = 0;
  {
    sqlite::Use query(state_.statements.list_bounds);
    query->bind_text(1, ns).bind(2, grp);
    ZIRK_TRY_CONTEXT("adding list item", query->step());
    // Minimum and maximum are NULL together, exactly when the list is empty, so testing one column
    // is enough.
    if (!query->is_null(0)) {
      std::int64_t edge = query->integer(at_back ? 1 : 0);
      // The outermost positions stay free so that "before the end" can always be expressed.
      if (at_back ? edge >= std::numeric_limits<std::int64_t>::max() - 1
                  : edge <= std::numeric_limits<std::int64_t>::min() + 1) {
        return Error("list has no room left at that end");
      }
      position = at_back ? edge + 1 : edge - 1;
    }
  }
  // Sealing has to wait until the position is known, because the value is bound to it.
  std::string sealed = seal_payload(state_, key, value, list_associated(ns, grp, item, position));
  sqlite::Use query(state_.statements.list_insert);
  query->bind_text(1, ns).bind(2, grp).bind(3, position).bind(4, item).bind(5, sealed);
  ZIRK_TRY_CONTEXT("adding list item", query->run());
  return position;
}

// Puts a new value in the item's existing place and returns false when the list has no such item.
// The position is looked up first, since the new value must be sealed for the same one.
Result<bool> Writer::replace_item(std::string_view ns, std::string_view list, std::string_view key,
                                  std::string_view value) {
  ZIRK_TRY(check_namespace(ns));
  std::string grp = group_hash(state_, ns, list);
  std::string item = item_hash(state_, ns, list, key);
  std::int64_t position = 0;
  {
    sqlite::Use query(state_.statements.list_find);
    query->bind_text(1, ns).bind(2, grp).bind(3, item);
    auto row = ZIRK_TRY_CONTEXT("replacing list item", query->step());
    if (!row) return false;
    position = query->integer(0);
  }
  std::string sealed = seal_payload(state_, key, value, list_associated(ns, grp, item, position));
  sqlite::Use query(state_.statements.list_update);
  query->bind_text(1, ns).bind(2, grp).bind(3, position).bind(4, sealed);
  ZIRK_TRY_CONTEXT("replacing list item", query->run());
  return true;
}

// Afterwards the list has no bounds, so the next push starts again at 0.
Status Writer::clear_list(std::string_view ns, std::string_view list) {
  if (auto status = check_namespace(ns); !status) return status;
  sqlite::Use query(state_.statements.list_clear);
  query->bind_text(1, ns).bind(2, group_hash(state_, ns, list));
  return query->run().context("clearing list");
}

Store::Store(std::unique_ptr<detail::StoreState> state) : state_(std::move(state)) {}

// Destroying the unique_ptr needs the complete StoreState, which is known here.
Store::~Store() = default;

// The Writer lives only for this call, so body must not keep a reference to it. begin_write is
// BEGIN IMMEDIATE, which takes SQLite's write lock before body runs rather than at its first
// change.
Status Store::write(const std::function<Status(Writer&)>& body) {
  Writer writer(*state_);
  return run_transaction(*state_, state_->statements.begin_write, [&] { return body(writer); });
}

// begin_read is BEGIN DEFERRED, which takes no database lock until the first statement reads; from
// then on body's reads see one consistent state.
Status Store::run_read(const std::function<Status(const Reader&)>& body) {
  Reader reader(*state_);
  return run_transaction(*state_, state_->statements.begin_read, [&] { return body(reader); });
}

// SQLite checks table and column names while preparing, so the schema, including the used column,
// must be up to date before this runs. On failure the statements before the failing one are
// already set.
Status prepare_statements(sqlite::Connection& db, Statements& s) {
  struct Sql {
    sqlite::Statement& statement;
    std::string_view text;
  };
  // Each row pairs a reference into s with its text, so the loop below fills s directly. The
  // numbered parameters must match the bind calls in Reader and Writer, and the column order must
  // match their blob and integer calls.
  const Sql all[] = {
      {s.kv_get, "SELECT value FROM kv WHERE ns = ?1 AND grp = ?2 AND key = ?3"},
      {s.kv_put, "INSERT OR REPLACE INTO kv(ns, grp, key, value) VALUES (?1, ?2, ?3, ?4)"},
      {s.kv_remove, "DELETE FROM kv WHERE ns = ?1 AND grp = ?2 AND key = ?3"},
      {s.kv_group, "SELECT key, value FROM kv WHERE ns = ?1 AND grp = ?2"},
      {s.kv_remove_group, "DELETE FROM kv WHERE ns = ?1 AND grp = ?2"},
      {s.kv_clear, "DELETE FROM kv WHERE ns = ?1"},
      {s.kv_touch,
       "UPDATE kv SET used = (SELECT coalesce(max(used), 0) + 1 FROM kv WHERE ns = ?1)"
       " WHERE ns = ?1 AND grp = ?2 AND key = ?3 RETURNING id"},
      {s.kv_stored_bytes, "SELECT coalesce(sum(length(value)), 0) FROM kv WHERE ns = ?1"},
      {s.kv_by_use, "SELECT id, length(value) FROM kv WHERE ns = ?1 ORDER BY used, id"},
      {s.kv_remove_id, "DELETE FROM kv WHERE id = ?1"},
      {s.list_find, "SELECT pos, value FROM list_items WHERE ns = ?1 AND grp = ?2 AND item = ?3"},
      // One aggregate per subquery, so that SQLite reads each end from the index instead of scanning the list.
      {s.list_bounds,
       "SELECT (SELECT min(pos) FROM list_items WHERE ns = ?1 AND grp = ?2),"
       " (SELECT max(pos) FROM list_items WHERE ns = ?1 AND grp = ?2)"},
      {s.list_insert, "INSERT INTO list_items(ns, grp, pos, item, value) VALUES (?1, ?2, ?3, ?4, ?5)"},
      {s.list_update, "UPDATE list_items SET value = ?4 WHERE ns = ?1 AND grp = ?2 AND pos = ?3"},
      {s.list_before,
       "SELECT pos, item, value FROM list_items WHERE ns = ?1 AND grp = ?2 AND pos < ?3 ORDER BY pos DESC LIMIT ?4"},
      {s.list_clear, "DELETE FROM list_items WHERE ns = ?1 AND grp = ?2"},
      {s.begin_read, "BEGIN DEFERRED"},
      {s.begin_write, "BEGIN IMMEDIATE"},
      {s.commit, "COMMIT"},
      {s.rollback, "ROLLBACK"},
  };
  for (const auto& sql : all) {
    auto statement = ZIRK_TRY_CONTEXT("preparing store statements", db.prepare(sql.text));
    sql.statement = std::move(statement);
  }
  return {};
}

}  // namespace zirk::matrix::store
