/*
 * Feeds generated sync bodies through a SyncProcessor and compares the state's JSON text with what
 * a second processor reads back from the same directory. A processor needs `load` first, then
 * `start_account` if the store has no account yet, then `process`. The inner blocks end one
 * processor's life before the next opens the directory. The last test kills a child process in the
 * middle of a save to show that a response is stored whole or not at all.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "generated_sync.hpp"
#include "matrix/client/sync_processor.hpp"
#include "support.hpp"

namespace zirk::matrix::client {
namespace {

using testing::cheap_store;
using testing::generated_user;
using testing::store_passphrase;
using testing::TempDir;

// A failed open records a test failure and returns null. ADD_FAILURE is used because the ASSERT
// macros only work in functions that return void.
std::shared_ptr<store::Store> open_client_store(const std::filesystem::path& dir) {
  auto stores = store::open_stores(dir, store_passphrase, cheap_store());
  if (!stores) ADD_FAILURE() << stores.error().chain_text();
  return stores ? stores->client : nullptr;
}

sync::Response parse(const std::string& body) {
  auto response = sync::parse_response(body);
  if (!response) ADD_FAILURE() << response.error().chain_text();
  return std::move(*response);
}

// Reads through a processor of its own, so the text comes from the store and not from memory.
// Failures come back as plain text, which cannot equal the JSON the callers expect.
std::string stored_state_text(const std::filesystem::path& dir) {
  SyncProcessor processor(open_client_store(dir));
  if (auto loaded = processor.load(); !loaded) return "load failed: " + loaded.error().chain_text();
  if (processor.state() == nullptr) return "no state";
  return boost::json::serialize(processor.state()->to_json());
}

TEST(SyncProcessor, SavesEachResponseAndReloadsIt) {
  TempDir dir;
  std::string expected;
  {
    SyncProcessor processor(open_client_store(dir.path()));
    ASSERT_TRUE(processor.load());
    EXPECT_EQ(processor.state(), nullptr);
    ASSERT_TRUE(processor.start_account(generated_user));
    ASSERT_TRUE(processor.process(parse(testing::initial_sync_body(20, 3, "s1"))));
    ASSERT_TRUE(processor.process(parse(testing::incremental_sync_body(5, 20, "s2"))));
    EXPECT_EQ(processor.next_batch(), "s2");
    expected = boost::json::serialize(processor.state()->to_json());
  }
  EXPECT_EQ(stored_state_text(dir.path()), expected);

  SyncProcessor reopened(open_client_store(dir.path()));
  ASSERT_TRUE(reopened.load());
  EXPECT_EQ(reopened.next_batch(), "s2");
  ASSERT_EQ(reopened.state()->rooms().size(), 20u);
  EXPECT_EQ(reopened.state()->room(testing::generated_room_id(3))->display_name(generated_user).display_text(),
            "Room 3");
  // The store belongs to one account.
  auto other = reopened.start_account("@other:example.org");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().chain_text().find("another account"), std::string::npos);
  // The stored account can be started again, and the refused attempt above did not replace it.
  EXPECT_TRUE(reopened.start_account(generated_user));
}

TEST(SyncProcessor, ProcessingWithoutAnAccountFails) {
  TempDir dir;
  SyncProcessor processor(open_client_store(dir.path()));
  ASSERT_TRUE(processor.load());
  EXPECT_FALSE(processor.process(parse(testing::incremental_sync_body(1, 1, "s1"))));
}

// A child process applies a large sync and is killed with SIGKILL inside the store transaction, after half of the
// rooms are written. The reopened store must hold exactly the state before that sync; the same sync applied to
// completion must give exactly the state after it.
TEST(SyncProcessor, KillDuringSaveLeavesThePreviousState) {
  TempDir dir;
  constexpr std::size_t rooms = 200;
  const std::string first = testing::initial_sync_body(rooms, 2, "s1", "a");
  const std::string second = testing::initial_sync_body(rooms, 4, "s2", "b");
  {
    SyncProcessor processor(open_client_store(dir.path()));
    ASSERT_TRUE(processor.load());
    ASSERT_TRUE(processor.start_account(generated_user));
    ASSERT_TRUE(processor.process(parse(first)));
  }
  const std::string before = stored_state_text(dir.path());
  // Makes sure the baseline is a real state, since `stored_state_text` also returns texts such as
  // "no state".
  ASSERT_NE(before.find("\"s1\""), std::string::npos);

  // The parent's processors are out of scope here, so the child opens the store for itself.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto stores = store::open_stores(dir.path(), store_passphrase, cheap_store());
    // `_exit` skips destructors and gtest's reporting in the child. The code tells which step
    // failed; the parent prints the raw wait status, so code 2 shows as 512 on Linux.
    if (!stores) _exit(2);
    SyncProcessor processor(stores->client);
    if (!processor.load()) _exit(3);
    processor.set_room_written_hook([](std::size_t written, std::size_t total) {
      // With a total of 200 this fires at 100. SIGKILL cannot be caught, so no destructor or
      // rollback code gets to run.
      if (written == total / 2) raise(SIGKILL);
    });
    auto response = sync::parse_response(second);
    if (!response) _exit(4);
    (void)processor.process(*response);
    _exit(5);  // not reached: the hook kills the process first
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "child exit status " << wstatus;

  EXPECT_EQ(stored_state_text(dir.path()), before);

  std::string after;
  {
    SyncProcessor processor(open_client_store(dir.path()));
    ASSERT_TRUE(processor.load());
    // No `start_account` here: `load` brings the account back from the store.
    ASSERT_TRUE(processor.process(parse(second)));
    after = boost::json::serialize(processor.state()->to_json());
  }
  EXPECT_NE(after, before);
  EXPECT_EQ(stored_state_text(dir.path()), after);
}

}  // namespace
}  // namespace zirk::matrix::client
