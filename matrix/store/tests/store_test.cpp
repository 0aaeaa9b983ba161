/*
 * Runs the store against real files in a temporary folder, checking what callers see and what ends
 * up on disk. The fixture opens a client and a media store and wraps single reads and writes in
 * their own transactions. Many tests close the stores by ending a block, change or read the files
 * directly, then open them again to see what survived or is refused. The later tests cover schema
 * upgrades, damaged metadata, file permissions, the main executor check, and removing or waiting
 * for stores.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/try.hpp"
#include "matrix/store/store.hpp"
#include "runtime/main_executor.hpp"
#include "test_support.hpp"

namespace zirk::matrix::store {
namespace {

using namespace std::literals;
using testing::cheap_options;
using testing::passphrase;
using testing::RawDb;
using testing::read_file;
using testing::TempDir;

// FilesRevealNoKeysOrValues searches the files for this name and for "secretroom" alone, so a
// distinctive word has to stay in it.
constexpr std::string_view room = "!secretroom:example.org";

// Gives each test a fresh folder and short helpers. The helpers report a failure with the full
// error chain, so a broken step shows its cause.
class StoreTest : public ::testing::Test {
 protected:
  // For tests in which opening must succeed; those that expect a refusal call open_stores
  // themselves and inspect the error.
  Stores open(std::string_view with = passphrase) {
    auto stores = open_stores(dir(), with, cheap_options());
    EXPECT_TRUE(stores) << stores.error().chain_text();
    return std::move(*stores);
  }

  // A subfolder that does not exist at first, so that opening has to create it and RemoveStores
  // can tell it from its parent.
  std::filesystem::path dir() const { return temp_.path() / "store"; }
  std::filesystem::path client_file() const { return dir() / "client.sqlite3"; }

  // Reads one value in its own transaction. A failed read also returns nullopt but marks the test
  // as failed, so it cannot pass for a missing entry.
  static std::optional<std::string> get(Store& store, std::string_view ns, std::string_view group,
                                        std::string_view key) {
    auto value = store.read([&](const Reader& r) { return r.get(ns, group, key); });
    EXPECT_TRUE(value) << value.error().chain_text();
    return value ? *value : std::nullopt;
  }

  // Commits one value per call. A failed ASSERT leaves only this helper, not the calling test.
  static void put(Store& store, std::string_view ns, std::string_view group, std::string_view key,
                  std::string_view value) {
    auto status = store.write([&](Writer& w) { return w.put(ns, group, key, value); });
    ASSERT_TRUE(status) << status.error().chain_text();
  }

  // Appends to a list in the "events" namespace. push_back returns the new position while the
  // transaction body returns a Status, so the position is dropped here.
  static void push_back(Store& store, std::string_view list, std::string_view key, std::string_view value) {
    auto status = store.write([&](Writer& w) -> Status {
      ZIRK_TRY(w.push_back("events", list, key, value));
      return {};
    });
    ASSERT_TRUE(status) << status.error().chain_text();
  }

  // As a member it outlives the stores that tests hold as local variables.
  TempDir temp_;
};

// Reads and writes of every kind survive closing and reopening the files.
TEST_F(StoreTest, RoundTripAcrossReopen) {
  {
    // The inner block ends with the stores closed, so the checks below read what reached the
    // files, not state kept by these objects.
    auto stores = open();
    auto status = stores.client->write([](Writer& w) -> Status {
      // Two of the keys share a group and two groups share a key, so a mix-up of either would
      // show. The sv literals keep the trailing zero byte in the key, and the topic's empty value
      // must stay different from a missing one.
      for (auto [group, key, value] :
           {std::tuple{room, "m.room.name\0"sv, "{\"name\":\"Lobby\"}"sv}, std::tuple{room, "m.room.topic\0"sv, ""sv},
            std::tuple{"!other:example.org"sv, "m.room.name\0"sv, "Other"sv}}) {
        if (auto s = w.put("room_state", group, key, value); !s) return s;
      }
      // The explicit length of 10 keeps the zero byte and what follows it: three characters, the
      // zero, then six more.
      if (auto s = w.put("sync", "", "next_batch", std::string("s72\0binary", 10)); !s) return s;
      for (auto event : {"$b", "$c"}) {
        if (auto p = w.push_back("events", room, event, std::string("body of ") + event); !p) return p.error();
      }
      // $b and $c took positions 0 and 1, so this item gets -1 and covers negative positions in
      // the stored binding.
      if (auto p = w.push_front("events", room, "$a", "body of $a"); !p) return p.error();
      auto replaced = w.replace_item("events", room, "$b", "redacted $b");
      if (!replaced) return replaced.error();
      EXPECT_TRUE(*replaced);
      return {};
    });
    ASSERT_TRUE(status) << status.error().chain_text();
    // A value far larger than one database page has to come back whole.
    put(*stores.media, "media", "", "mxc://example.org/abc", std::string(100000, 'x'));
  }

  auto stores = open();
  EXPECT_EQ(get(*stores.client, "room_state", room, "m.room.name\0"sv), "{\"name\":\"Lobby\"}");
  EXPECT_EQ(get(*stores.client, "room_state", room, "m.room.topic\0"sv), "");
  EXPECT_EQ(get(*stores.client, "room_state", room, "m.room.avatar\0"sv), std::nullopt);
  EXPECT_EQ(get(*stores.client, "sync", "", "next_batch"), std::string("s72\0binary", 10));
  EXPECT_EQ(get(*stores.media, "media", "", "mxc://example.org/abc")->size(), 100000u);
  // The same name in another store file is another entry.
  EXPECT_EQ(get(*stores.client, "media", "", "mxc://example.org/abc"), std::nullopt);

  // Group reads have no fixed order, hence the map for the comparison. The keys come from the
  // sealed payload and must include their zero byte: 11 + 1 = 12 and 12 + 1 = 13 characters.
  auto entries = stores.client->read([](const Reader& r) { return r.entries("room_state", room); });
  ASSERT_TRUE(entries);
  std::map<std::string, std::string> by_key;
  for (auto& entry : *entries)
    by_key[entry.key] = entry.value;
  EXPECT_EQ(by_key, (std::map<std::string, std::string>{{std::string("m.room.name\0", 12), "{\"name\":\"Lobby\"}"},
                                                        {std::string("m.room.topic\0", 13), ""}}));

  // The order must be $a, $b, $c, the front push first, with the replaced $b still in its old
  // place.
  auto items = stores.client->read([](const Reader& r) { return r.items_before("events", room, std::nullopt, 10); });
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].key, "$a");
  EXPECT_EQ((*items)[1].value, "redacted $b");
  EXPECT_EQ((*items)[2].key, "$c");
  EXPECT_LT((*items)[0].position, (*items)[1].position);
  EXPECT_LT((*items)[1].position, (*items)[2].position);

  // Looking up one item and paging through the list have to agree on its position.
  auto found = stores.client->read([](const Reader& r) { return r.find_item("events", room, "$c"); });
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->position, (*items)[2].position);
  EXPECT_EQ((*found)->value, "body of $c");
}

// Covers each kind of removal next to data that must stay, and paging through a list from its
// newest end.
TEST_F(StoreTest, RemovalsAndPaging) {
  auto stores = open();
  auto& store = *stores.client;
  for (int i = 0; i < 10; ++i)
    push_back(store, room, "$e" + std::to_string(i), "v" + std::to_string(i));
  put(store, "room_state", room, "a", "1");
  put(store, "room_state", room, "b", "2");
  put(store, "room_state", "!other:example.org", "a", "3");
  put(store, "account_data", "", "m.direct", "{}");

  // Paging backwards: the newest three, then the three before them.
  auto page = store.read([](const Reader& r) { return r.items_before("events", room, std::nullopt, 3); });
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ(page->front().key, "$e7");
  // The position of the oldest item seen serves as the bound. It is exclusive: with $e7 at 7 the
  // next page holds 4, 5 and 6, with no repeat and no gap.
  auto older = store.read([&](const Reader& r) { return r.items_before("events", room, page->front().position, 3); });
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 3u);
  EXPECT_EQ(older->front().key, "$e4");
  EXPECT_EQ(older->back().key, "$e6");

  auto status = store.write([](Writer& w) -> Status {
    // The error belongs to this call alone. As the body does not return it, the transaction goes
    // on and the removals below still commit.
    auto duplicate = w.push_back("events", room, "$e3", "again");
    EXPECT_FALSE(duplicate);
    if (!duplicate) {
      EXPECT_EQ(duplicate.error().message(), "item is already in the list");
    }
    auto missing = w.replace_item("events", room, "$nothere", "x");
    EXPECT_TRUE(missing && !*missing);
    // Key "a" also exists in the other room's group, and "b" in the same one; the checks after the
    // transaction show that only the intended rows went.
    if (auto s = w.remove("room_state", room, "a"); !s) return s;
    if (auto s = w.remove_group("room_state", "!other:example.org"); !s) return s;
    if (auto s = w.clear("account_data"); !s) return s;
    return w.clear_list("events", room);
  });
  ASSERT_TRUE(status) << status.error().chain_text();
  EXPECT_EQ(get(store, "room_state", room, "a"), std::nullopt);
  EXPECT_EQ(get(store, "room_state", room, "b"), "2");
  EXPECT_EQ(get(store, "room_state", "!other:example.org", "a"), std::nullopt);
  EXPECT_EQ(get(store, "account_data", "", "m.direct"), std::nullopt);
  auto items = store.read([](const Reader& r) { return r.items_before("events", room, std::nullopt, 100); });
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  // A cleared list starts again from the middle, so both ends stay open.
  push_back(store, room, "$new", "v");
  auto found = store.read([](const Reader& r) { return r.find_item("events", room, "$new"); });
  ASSERT_TRUE(found && *found);
  // Position 0 shows that the old bounds are gone; had they been remembered, the item would have
  // got 10.
  EXPECT_EQ((*found)->position, 0);
}

// A cache bounded by size drops what was used longest ago, keeps the order of use across reopening, and never
// touches another namespace.
TEST_F(StoreTest, EvictionLeastRecentlyUsedFirst) {
  // Equal values and one-letter keys make all five sealed entries the same size, so the limits
  // below can be counted in entries.
  const std::string value(1000, 'v');
  std::uint64_t entry_bytes = 0;
  {
    auto stores = open();
    auto& store = *stores.media;
    for (auto key : {"a", "b", "c", "d", "e"})
      put(store, "media_cache", "mxc://example.org/x", key, value);
    put(store, "other", "", "kept", value);
    auto total = store.read([](const Reader& r) { return r.stored_bytes("media_cache"); });
    ASSERT_TRUE(total);
    entry_bytes = *total / 5;
    // The sum must divide evenly, or entry_bytes would not be the exact size of an entry and the
    // limits would be off.
    EXPECT_EQ(*total % 5, 0u);
    EXPECT_GE(entry_bytes, value.size());
    // Used in the order c, a, e, b, c: d was never used, so it goes first, then a, e, b, c.
    auto status = store.write([](Writer& w) -> Status {
      // The touches give c, a, e and b the numbers 1 to 4, and the last one raises c from 1 to 5.
      // An order by first use would evict c too early and fail below.
      for (auto key : {"c", "a", "e", "b", "c"}) {
        auto touched = ZIRK_TRY(w.touch("media_cache", "mxc://example.org/x", key));
        EXPECT_TRUE(touched) << key;
      }
      // Touching an entry that is not there succeeds with false and must not create one.
      auto missing = w.touch("media_cache", "mxc://example.org/x", "nothere");
      EXPECT_TRUE(missing && !*missing);
      return {};
    });
    ASSERT_TRUE(status) << status.error().chain_text();
  }

  auto stores = open();
  auto& store = *stores.media;
  // Each call is its own transaction, so later calls start from the committed result of earlier
  // ones.
  auto evict = [&](std::uint64_t max_bytes) -> std::size_t {
    std::size_t removed = 0;
    auto status = store.write([&](Writer& w) -> Status {
      auto count = ZIRK_TRY(w.evict("media_cache", max_bytes));
      removed = count;
      return {};
    });
    EXPECT_TRUE(status) << status.error().chain_text();
    return removed;
  };
  // Reading with get does not count as use, so looking at what is left does not disturb the
  // eviction order.
  auto present = [&] {
    std::string keys;
    for (auto key : {"a", "b", "c", "d", "e"})
      if (get(store, "media_cache", "mxc://example.org/x", key)) keys += key;
    return keys;
  };
  // A total equal to the limit already fits, so nothing may go.
  EXPECT_EQ(evict(5 * entry_bytes), 0u);
  EXPECT_EQ(present(), "abcde");
  // One byte over three entries' worth: two must go.
  EXPECT_EQ(evict(3 * entry_bytes + entry_bytes / 2), 2u);
  EXPECT_EQ(present(), "bce");
  // Going from three entries to one drops e and then b. The reused c stays although it was also
  // the first to be touched.
  EXPECT_EQ(evict(entry_bytes), 2u);
  EXPECT_EQ(present(), "c");
  // A limit of zero empties the namespace, but the same-sized entry in "other" must remain.
  EXPECT_EQ(evict(0), 1u);
  EXPECT_EQ(present(), "");
  EXPECT_EQ(get(store, "other", "", "kept"), value);
  auto total = store.read([](const Reader& r) { return r.stored_bytes("media_cache"); });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 0u);
}

// Only fixed names from the code may be stored in the clear.
TEST_F(StoreTest, InvalidNamespaceRefused) {
  auto stores = open();
  // One character over the 64 allowed, and made of valid letters so that only the length can be
  // the reason for the refusal.
  const std::string too_long(65, 'a');
  for (std::string_view ns : {""sv, "!room:example.org"sv, "Upper"sv, std::string_view(too_long)}) {
    auto status = stores.client->write([&](Writer& w) { return w.put(ns, "", "k", "v"); });
    ASSERT_FALSE(status) << ns;
    EXPECT_EQ(status.error().message(), "invalid store namespace name");
  }
}

// A wrong passphrase must fail without writing anything: both files are compared byte by byte
// before and after the attempt.
TEST_F(StoreTest, WrongPassphraseRefusedAndStoreLeftIntact) {
  {
    auto stores = open();
    put(*stores.client, "sync", "", "next_batch", "s1");
  }
  // The stores are closed here, so the files are at rest while they are read.
  std::string client_before = read_file(client_file());
  std::string media_before = read_file(dir() / "media.sqlite3");

  auto wrong = open_stores(dir(), "not the passphrase", cheap_options());
  ASSERT_FALSE(wrong);
  // message() gives the innermost cause alone and chain_text() puts the context in front; both are
  // checked, as callers may use either.
  EXPECT_EQ(wrong.error().message(), "wrong store passphrase");
  EXPECT_EQ(wrong.error().chain_text(), "opening the client store: wrong store passphrase");
  EXPECT_EQ(read_file(client_file()), client_before);
  EXPECT_EQ(read_file(dir() / "media.sqlite3"), media_before);

  auto stores = open();
  EXPECT_EQ(get(*stores.client, "sync", "", "next_batch"), "s1");
}

// Neither identifiers nor values appear in the files.
TEST_F(StoreTest, FilesRevealNoKeysOrValues) {
  {
    // Writes one kv entry and one list item, so both tables are covered, and closes the stores
    // before their files are searched.
    auto stores = open();
    put(*stores.client, "room_state", room, "m.room.name", "Top secret plans");
    push_back(*stores.client, room, "$eventidentifier", "Top secret plans");
  }
  for (auto file : {client_file(), dir() / "media.sqlite3"}) {
    std::string bytes = read_file(file);
    // Searching an empty string would find nothing and let the test pass without proof.
    ASSERT_FALSE(bytes.empty());
    for (std::string_view needle : {room, "secretroom"sv, "m.room.name"sv, "$eventidentifier"sv, "Top secret"sv}) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << needle << " in " << file;
    }
  }
}

// One flipped bit in a sealed value has to be reported as an error, never returned as altered text
// or as a missing entry.
TEST_F(StoreTest, TamperedValueDetected) {
  {
    auto stores = open();
    put(*stores.client, "room_state", room, "m.room.name", "Lobby");
  }
  {
    RawDb raw(client_file());
    // The key column holds the hash, which is why the update below takes it from the row instead
    // of using "m.room.name".
    auto rows = raw.rows("SELECT key, value FROM kv");
    ASSERT_EQ(rows.size(), 1u);
    std::string value = rows[0][1];
    // XOR with 1 changes a single bit in the middle and leaves the length alone, so a check of the
    // size would not notice it.
    value[value.size() / 2] ^= 1;
    raw.exec("UPDATE kv SET value = ?1 WHERE key = ?2", {value, rows[0][0]});
  }
  auto stores = open();
  auto value = stores.client->read([](const Reader& r) { return r.get("room_state", room, "m.room.name"); });
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().chain_text(),
            "reading store value: stored value failed authentication (the store is damaged or was tampered with)");
  // The group read must fail as well rather than quietly skip the damaged row.
  auto entries = stores.client->read([](const Reader& r) { return r.entries("room_state", room); });
  EXPECT_FALSE(entries);
}

// A value moved to another row, or a list item moved to another position, no longer opens.
TEST_F(StoreTest, SwappedRowsDetected) {
  {
    auto stores = open();
    put(*stores.client, "room_state", room, "a", "value of a");
    put(*stores.client, "room_state", room, "b", "value of b");
    push_back(*stores.client, room, "$first", "first");
    push_back(*stores.client, room, "$second", "second");
  }
  {
    RawDb raw(client_file());
    // Both sealed values are genuine and made with the same key. Only the row identity bound into
    // them can reveal that they changed places.
    auto kv = raw.rows("SELECT key, value FROM kv");
    ASSERT_EQ(kv.size(), 2u);
    raw.exec("UPDATE kv SET value = ?1 WHERE key = ?2", {kv[1][1], kv[0][0]});
    raw.exec("UPDATE kv SET value = ?1 WHERE key = ?2", {kv[0][1], kv[1][0]});
    // Swap the two list items' positions, keeping each row's own item hash and value together.
    raw.exec("UPDATE list_items SET pos = 1 - pos + 100");
    // The first update turns positions 0 and 1 into 101 and 100, and this one brings them back as
    // 1 and 0. The detour means that no row takes a position the other still holds.
    raw.exec("UPDATE list_items SET pos = pos - 100");
  }
  auto stores = open();
  for (auto key : {"a", "b"}) {
    auto value = stores.client->read([&](const Reader& r) { return r.get("room_state", room, key); });
    EXPECT_FALSE(value) << key;
  }
  // The item is still found by its hash, but its position is now 1 while the value was sealed for
  // 0.
  auto item = stores.client->read([](const Reader& r) { return r.find_item("events", room, "$first"); });
  EXPECT_FALSE(item);
  auto items = stores.client->read([](const Reader& r) { return r.items_before("events", room, std::nullopt, 10); });
  EXPECT_FALSE(items);
}

// A body can fail by returning an error or by throwing. Both must undo its writes and leave the
// store ready for the next transaction.
TEST_F(StoreTest, FailedTransactionRolledBack) {
  auto stores = open();
  auto& store = *stores.client;
  put(store, "sync", "", "next_batch", "s1");

  // Writes to an existing key, a new key and a list before failing, so the rollback has to cover
  // an overwrite and inserts in both tables.
  auto failed = store.write([](Writer& w) -> Status {
    EXPECT_TRUE(w.put("sync", "", "next_batch", "s2"));
    EXPECT_TRUE(w.put("room_state", room, "m.room.name", "half"));
    EXPECT_TRUE(w.push_back("events", room, "$half", "half"));
    // The transaction's own reads see its writes.
    auto seen = w.get("sync", "", "next_batch");
    EXPECT_TRUE(seen && *seen == "s2");
    return Error("event malformed").context("applying sync");
  });
  ASSERT_FALSE(failed);
  // The error has to arrive as the body made it, with no further context added by the transaction.
  EXPECT_EQ(failed.error().chain_text(), "applying sync: event malformed");

  // The exception itself must reach the caller, not a Status made from it; the rollback happens on
  // its way out.
  EXPECT_THROW((void)store.write([](Writer& w) -> Status {
    EXPECT_TRUE(w.put("sync", "", "next_batch", "s3"));
    throw std::runtime_error("handler threw");
  }),
               std::runtime_error);

  EXPECT_EQ(get(store, "sync", "", "next_batch"), "s1");
  EXPECT_EQ(get(store, "room_state", room, "m.room.name"), std::nullopt);
  // The lookup succeeds and finds nothing, hence one check for the result and another for the
  // optional inside it.
  auto item = store.read([](const Reader& r) { return r.find_item("events", room, "$half"); });
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
  // The store is still usable after both.
  put(store, "sync", "", "next_batch", "s4");
  EXPECT_EQ(get(store, "sync", "", "next_batch"), "s4");
}

// A nested use of the store from inside its own transaction fails instead of deadlocking.
TEST_F(StoreTest, NestedUseRefused) {
  // Waiting for its own lock would block this thread for good, so the inner call must return an
  // error at once.
  auto stores = open();
  auto& store = *stores.client;
  auto status = store.write([&](Writer&) -> Status {
    auto inner = store.read([](const Reader& r) { return r.get("sync", "", "next_batch"); });
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_EQ(inner.error().message(), "store used again inside its own transaction");
    }
    return {};
  });
  // The refused inner call must not harm the outer transaction, which still commits.
  EXPECT_TRUE(status);
}

// Four threads write 25 different keys each and read between their writes. All 100 entries must be
// there at the end, with no call failing because another thread was busy in the store.
TEST_F(StoreTest, ConcurrentWritersAreSerialised) {
  auto stores = open();
  auto& store = *stores.client;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run; it also keeps the
    // keys of different threads distinct, as in "0/3" and "1/3".
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        auto status = store.write(
            [&](Writer& w) { return w.put("counters", "", std::to_string(t) + "/" + std::to_string(i), "x"); });
        EXPECT_TRUE(status);
        // Reading the whole group shares its statement with the other threads, so this also tests
        // that reads are kept apart from each other. The number of entries is not checked here, as
        // it depends on timing.
        auto read = store.read([](const Reader& r) { return r.entries("counters", ""); });
        EXPECT_TRUE(read);
      }
    });
  }
  // All threads must have finished before the final count and before the store they refer to goes
  // away.
  for (auto& thread : threads)
    thread.join();
  auto entries = store.read([](const Reader& r) { return r.entries("counters", ""); });
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 100u);
}

// A file marked with a later schema must be refused as a whole, because its layout is unknown to
// this code.
TEST_F(StoreTest, NewerSchemaRefused) {
  (void)open();
  // The files exist because the line above opened and at once closed the stores. The RawDb is a
  // temporary as well, so it is gone before the next open.
  RawDb(client_file()).exec("INSERT INTO migrations(version, applied_at) VALUES (99, 0)");
  auto stores = open_stores(dir(), passphrase, cheap_options());
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error().chain_text(),
            "opening the client store: the store has schema version 99, newer than this program supports (2)");
}

// A file written before entries had a last-use order keeps its values and takes part in eviction afterwards.
TEST_F(StoreTest, FirstSchemaMigrated) {
  {
    // Starts from a file with the current schema, which is then taken back to the earlier one by
    // hand.
    auto stores = open();
    put(*stores.media, "media_cache", "", "old", "value");
  }
  {
    // Undoes the second migration. The index has to go first, as SQLite refuses to drop a column
    // that an index uses; removing the version row makes the next open apply the migration again.
    RawDb raw(dir() / "media.sqlite3");
    raw.exec("DROP INDEX kv_by_use");
    raw.exec("ALTER TABLE kv DROP COLUMN used");
    raw.exec("DELETE FROM migrations WHERE version = 2");
  }
  auto stores = open();
  auto& store = *stores.media;
  EXPECT_EQ(get(store, "media_cache", "", "old"), "value");
  put(store, "media_cache", "", "new", "value");
  auto status = store.write([](Writer& w) -> Status {
    // This needs the used column, so it fails unless the migration has put it back.
    auto touched = ZIRK_TRY(w.touch("media_cache", "", "new"));
    EXPECT_TRUE(touched);
    // Each sealed entry is larger than one byte, so both must go: the touched one and the one that
    // dates from before the column existed.
    auto removed = ZIRK_TRY(w.evict("media_cache", 1));
    EXPECT_EQ(removed, 2u);
    return {};
  });
  ASSERT_TRUE(status) << status.error().chain_text();
  // The repeated migration must also record itself, or it would be tried again at the next open.
  EXPECT_EQ(RawDb(dir() / "media.sqlite3").rows("SELECT max(version) FROM migrations"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

// Each case damages one thing in an otherwise good client file and expects its own message, so
// that one check cannot stand in for another.
TEST_F(StoreTest, DamagedMetadataRefused) {
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  };
  // The "other file id" case expects the same message as a wrong passphrase, although the
  // passphrase is right; callers cannot tell the two apart by the text.
  const Case cases[] = {
      {"huge memory cost", "UPDATE meta SET value = 1099511627776 WHERE name = 'kdf_memlimit'",
       "store key parameters are out of range"},
      {"unknown derivation", "UPDATE meta SET value = 'scrypt' WHERE name = 'kdf_algorithm'",
       "the store uses an unknown key derivation"},
      {"missing salt", "DELETE FROM meta WHERE name = 'kdf_salt'", "store metadata is incomplete"},
      {"other file id", "UPDATE meta SET value = zeroblob(16) WHERE name = 'file_id'", "wrong store passphrase"},
      {"foreign table", "DROP TABLE meta", "the file is not a client store"},
  };
  // The trace adds the case's name to a failure, which would otherwise point to the same line for
  // every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage from the case before must not carry over. In the first round there is no folder yet,
    // which remove_stores accepts.
    ASSERT_TRUE(remove_stores(dir()));
    (void)open();
    RawDb(client_file()).exec(c.sql);
    auto stores = open_stores(dir(), passphrase, cheap_options());
    ASSERT_FALSE(stores);
    // Only the innermost message is compared; the context in front of it is tested elsewhere.
    EXPECT_EQ(stores.error().message(), c.message);
  }
}

// A file of plain letters lacks SQLite's header. Just the outermost context is checked, so the
// test does not depend on the wording of the cause.
TEST_F(StoreTest, NotADatabaseRefused) {
  std::filesystem::create_directories(dir());
  std::ofstream(client_file(), std::ios::binary) << std::string(4096, 'z');
  auto stores = open_stores(dir(), passphrase, cheap_options());
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error().chain().front(), "opening the client store");
}

// The files and folders are the owner's alone, whatever the umask lets SQLite do, and an older readable store is
// made private when it is opened.
TEST_F(StoreTest, FilesAndFoldersAreOwnerOnly) {
  namespace fs = std::filesystem;
  // With 022, new files and folders would normally be readable by others, so owner-only modes must
  // come from the store's own work. The umask belongs to the whole process and is put back at the
  // end.
  const mode_t old_umask = ::umask(022);
  // None of the three levels exists yet, so the test also covers the parent folders created on the
  // way.
  const fs::path nested = temp_.path() / "profile" / "data" / "store";
  // Masking leaves only the permission bits, so each comparison is exact and one extra bit fails
  // it.
  auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  {
    auto stores = open_stores(nested, passphrase, cheap_options());
    ASSERT_TRUE(stores) << stores.error().chain_text();
    // Writing to both stores makes SQLite create the -wal and -shm files, which are checked while
    // the stores are still open.
    put(*stores->client, "sync", "", "next_batch", "s1");
    put(*stores->media, "media", "", "mxc://example.org/abc", "bytes");
    for (const fs::path& folder : {nested.parent_path().parent_path(), nested.parent_path(), nested})
      EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
    for (const char* name : {"client.sqlite3", "client.sqlite3-wal", "client.sqlite3-shm", "media.sqlite3",
                             "media.sqlite3-wal", "media.sqlite3-shm"}) {
      ASSERT_TRUE(fs::exists(nested / name)) << name;
      EXPECT_EQ(mode(nested / name), fs::perms::owner_read | fs::perms::owner_write) << name;
    }
  }
  // Opens everything up to 755 for folders and 644 for files, as a store made without these
  // precautions would look.
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    fs::permissions(entry.path(), entry.is_directory()
                                      ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec
                                      : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
  }
  {
    auto stores = open_stores(nested, passphrase, cheap_options());
    ASSERT_TRUE(stores) << stores.error().chain_text();
    put(*stores->client, "sync", "", "next_batch", "s2");
    // Only the store's own folder is checked this time; its parents already existed with looser
    // modes and are not covered here.
    EXPECT_EQ(mode(nested), fs::perms::owner_all);
    for (const char* name : {"client.sqlite3", "client.sqlite3-wal", "client.sqlite3-shm", "media.sqlite3"})
      EXPECT_EQ(mode(nested / name), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  ::umask(old_umask);
}

using StoreDeathTest = StoreTest;

// Using the store from a function run by the main executor must stop a debug build, since waiting
// for a transaction there would block the interface.
TEST_F(StoreDeathTest, UseFromTheMainExecutorStopsTheProgram) {
  Stores stores = open();
  boost::asio::io_context io;
  // The executor is a setting for the whole process. It is cleared at the end so that later tests
  // do not see one that belongs to a destroyed io_context.
  runtime::set_main_executor(io.get_executor());
  // The same thread, while it is not running the main executor's functions, may use the store.
  put(*stores.client, "values", "", "key", "value");
  EXPECT_EQ(get(*stores.client, "values", "", "key"), "value");
  // The check is an assert: a debug build must die with this text, while a build with NDEBUG
  // simply runs the statement and carries on. The read is posted so that it runs inside io.run(),
  // on the executor itself.
  EXPECT_DEBUG_DEATH(
      {
        boost::asio::post(io, [&] { (void)get(*stores.client, "values", "", "key"); });
        io.run();
      },
      "store used from the main executor");
  runtime::set_main_executor({});
}

// Follows the life of a folder: nothing there, refused while open, removed once closed, then
// created anew.
TEST_F(StoreTest, RemoveStores) {
  EXPECT_TRUE(remove_stores(dir())) << "a missing folder is no error";
  auto stores = open();
  put(*stores.client, "sync", "", "next_batch", "s1");
  EXPECT_EQ(std::filesystem::status(dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The refusal must come before anything is deleted, which the check for the client file
  // confirms.
  auto refused = remove_stores(dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the store is still open");
  EXPECT_TRUE(std::filesystem::exists(client_file()));
  // The folder is the same one when named differently.
  EXPECT_FALSE(remove_stores(dir() / "." / ""));

  // Dropping both handles closes the stores, and the same call that was refused before must now
  // succeed.
  stores = {};
  auto removed = remove_stores(dir());
  ASSERT_TRUE(removed) << removed.error().chain_text();
  // The folder itself goes, not only its files, but its parent stays.
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_TRUE(std::filesystem::exists(temp_.path()));

  // A new store there starts empty and takes a different passphrase.
  auto fresh = open("another passphrase");
  // Opening with another passphrase shows that no old key data is left, and the missing value
  // shows that no old entries are.
  EXPECT_EQ(get(*fresh.client, "sync", "", "next_batch"), std::nullopt);
}

// The wait has to last until neither store of the folder is open, not merely until the first one
// closes.
TEST_F(StoreTest, WaitsUntilTheLastStoreOfTheFolderCloses) {
  EXPECT_TRUE(wait_stores_closed(dir(), {})) << "nothing open there";
  auto stores = open();
  // Both stores are open and nobody closes them, so the short wait has to run out and report
  // false.
  EXPECT_FALSE(wait_stores_closed(dir(), std::chrono::milliseconds(20)));
  // A second handle keeps the media store alive after stores is cleared, so the two close at
  // different times.
  auto media = stores.media;
  // The client store closes after about 50 ms and the media store after about 100 ms. A wait that
  // ended with the first would return in the gap between them.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stores = {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    media.reset();
  });
  // The 30 seconds are only an upper limit for slow machines; the call should return soon after
  // the second close.
  EXPECT_TRUE(wait_stores_closed(dir(), std::chrono::seconds(30)));
  // media becomes null only in the closer's last step, so finding it null shows that the wait
  // covered both stores.
  EXPECT_EQ(media, nullptr) << "returned before the last store closed";
  closer.join();
}

}  // namespace
}  // namespace zirk::matrix::store
