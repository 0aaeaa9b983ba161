#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "matrix/store/store.hpp"
#include "test_support.hpp"

namespace zirk::matrix::store {
namespace {

using testing::cheap_options;
using testing::passphrase;
using testing::TempDir;

constexpr std::string_view room = "!room:example.org";

// Kills the child when the test ends early, so a failed assertion never leaves it writing.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The child writes one huge transaction (large enough that SQLite spills uncommitted pages into the WAL file) and
// is killed with SIGKILL in the middle of it. The reopened store is exactly the last commit.
TEST(StoreCrashTest, KilledMidTransactionLeavesLastCommit) {
  TempDir temp;
  auto dir = temp.path() / "store";
  {
    auto stores = open_stores(dir, passphrase, cheap_options());
    ASSERT_TRUE(stores) << stores.error().chain_text();
    auto status = stores->client->write([](Writer& w) -> Status {
      if (auto s = w.put("sync", "", "next_batch", "s1"); !s) return s;
      for (int i = 0; i < 100; ++i) {
        if (auto p = w.push_back("events", room, "$committed" + std::to_string(i), "x"); !p) return p.error();
      }
      return {};
    });
    ASSERT_TRUE(status) << status.error().chain_text();
  }

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    close(ready[0]);
    auto stores = open_stores(dir, passphrase, cheap_options());
    if (!stores) _exit(2);
    (void)stores->client->write([&](Writer& w) -> Status {
      if (!w.put("sync", "", "next_batch", "s2")) _exit(3);
      const std::string body(4000, 'y');
      bool signalled = false;
      for (int i = 0; i < 50000; ++i) {
        if (!w.push_back("events", room, "$uncommitted" + std::to_string(i), body)) _exit(3);
        // Signal once uncommitted pages have spilled into the WAL file, so that recovery has frames to discard.
        std::error_code ec;
        if (!signalled && i % 500 == 0 && std::filesystem::file_size(dir / "client.sqlite3-wal", ec) > (1u << 20)) {
          char byte = 1;
          if (write(ready[1], &byte, 1) != 1) _exit(4);
          signalled = true;
        }
      }
      _exit(5);
    });
    _exit(5);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child ended before its transaction reached the disk";
  close(ready[0]);
  ASSERT_EQ(kill(child.pid, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child.pid, &wstatus, 0), child.pid);
  child.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
  EXPECT_GT(std::filesystem::file_size(dir / "client.sqlite3-wal"), 1u << 20)
      << "the transaction never reached the disk, so the test proved nothing";

  auto stores = open_stores(dir, passphrase, cheap_options());
  ASSERT_TRUE(stores) << stores.error().chain_text();
  auto next_batch = stores->client->read([](const Reader& r) { return r.get("sync", "", "next_batch"); });
  ASSERT_TRUE(next_batch) << next_batch.error().chain_text();
  EXPECT_EQ(*next_batch, "s1");
  auto items = stores->client->read([](const Reader& r) { return r.items_before("events", room, std::nullopt, 1000); });
  ASSERT_TRUE(items) << items.error().chain_text();
  ASSERT_EQ(items->size(), 100u);
  EXPECT_EQ(items->back().key, "$committed99");
  // And the store takes new writes after the recovery.
  auto status = stores->client->write([](Writer& w) { return w.put("sync", "", "next_batch", "s2"); });
  EXPECT_TRUE(status);
}

}  // namespace
}  // namespace zirk::matrix::store
