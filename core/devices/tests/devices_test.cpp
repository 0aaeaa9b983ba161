/*
 * Tests the sorting on hand-made records, then listing and signing out with sessions against the
 * fixture's server. That server can inject faults and count the requests it served, which shows
 * the fallback to the crypto store and the calls that must send nothing. Tests that check trust
 * run a sync first, because the crypto store learns of the account's devices from it. Sessions are
 * closed at the end of each test that opened them.
 */
#include "core/devices/devices.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace zirk::core::devices {
namespace {

using session::Session;

TEST(SortDevices, ThisDeviceFirstThenNewestThenThoseNeverSeenInArrivalOrder) {
  const auto device = [](const char* id, std::optional<std::uint64_t> seen, bool mine = false) {
    return DeviceInfo{.last_seen_ms = seen, .device_id = id, .this_device = mine};
  };
  // In the first row ME was last seen at 1 and A at 9, so only the flag can put ME in front. Where
  // neither was ever seen, B arrives before A, so that sorting by id would be noticed.
  const struct {
    const char* name;
    std::vector<DeviceInfo> in;
    std::vector<std::string> order;
  } cases[] = {
      {"this device before a newer one", {device("A", 9), device("ME", 1, true)}, {"ME", "A"}},
      {"newest first", {device("A", 1), device("B", 3), device("C", 2)}, {"B", "C", "A"}},
      {"never seen last", {device("A", std::nullopt), device("B", 1)}, {"B", "A"}},
      {"equal times keep their order", {device("A", 5), device("B", 5), device("C", 5)}, {"A", "B", "C"}},
      {"both never seen keep their order", {device("B", std::nullopt), device("A", std::nullopt)}, {"B", "A"}},
      {"this device without a time still first", {device("A", 1), device("ME", std::nullopt, true)}, {"ME", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the sort works in place, so each case sorts a copy.
    auto devices = c.in;
    sort_devices(devices);
    std::vector<std::string> order;
    for (const auto& d : devices)
      order.push_back(d.device_id);
    EXPECT_EQ(order, c.order);
  }
}

class Devices : public session::SessionTest {};

TEST_F(Devices, ListsTheServersDevicesSortedWithTheirTrust) {
  Session session = login_alice();
  const auto mine = session.client.session()->device_id;
  // This device is only a login at the server and has published no keys, so the server's list has
  // it but the crypto store's does not.
  ASSERT_TRUE(server_.login("@alice:localhost", "ELSEWHERE"));
  // The sync loop would have told the crypto store about the account's devices by now.
  ASSERT_TRUE(run(session.client.sync_once({})));

  const auto devices = run(list_devices(session));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].device_id, mine);
  EXPECT_TRUE(devices[0].this_device);
  EXPECT_TRUE(devices[0].trusted);
  EXPECT_EQ(devices[0].display_name, session::device_display_name());
  EXPECT_TRUE(devices[0].last_seen_ms.has_value());
  EXPECT_EQ(devices[1].device_id, "ELSEWHERE");
  EXPECT_FALSE(devices[1].this_device);
  EXPECT_FALSE(devices[1].trusted);

  // Without the server, the crypto store's devices: only those that published keys, and no last-seen times.
  server_.inject_fault(
      {.path_prefix = "/_matrix/client/v3/devices", .count = 100, .status = 403, .errcode = "M_FORBIDDEN"});
  // The 403 makes the server's list fail. The single entry left is this device, which
  // `list_devices` adds itself because the store does not return it.
  const auto offline = run(list_devices(session));
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].device_id, mine);
  EXPECT_TRUE(offline[0].trusted);
  EXPECT_EQ(offline[0].last_seen_ms, std::nullopt);
  server_.clear_faults();
  close(std::move(session));
}

TEST_F(Devices, AnotherSignedInDeviceIsListedUnapprovedUntilItIsSignedOut) {
  Session session = login_alice();
  // A directory of its own keeps this login's state apart from the first session's, so the two act
  // as separate devices of one account.
  auto second = run(session::login(platform::secret_service(), dir_.path() / "second", server_.base_url(), "alice",
                                   alice_password, false));
  ASSERT_TRUE(second) << second.error().chain_text();
  const auto second_device = second->client.session()->device_id;
  ASSERT_TRUE(run(session.client.sync_once({})));
  const auto ids = [](const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> out;
    for (const auto& device : devices)
      out.push_back(device.device_id);
    return out;
  };
  const auto mine = session.client.session()->device_id;
  auto both = run(list_devices(session));
  // The order is certain whatever the last-seen times are, because the session's own device sorts
  // first.
  ASSERT_EQ(ids(both), (std::vector<std::string>{mine, second_device}));
  EXPECT_FALSE(both[1].trusted) << "not approved yet";

  ASSERT_TRUE(run(sign_out_device(session, second_device, alice_password)));
  EXPECT_EQ(ids(run(list_devices(session))), (std::vector<std::string>{mine}));
  close(std::move(*second));
  close(std::move(session));
}

TEST_F(Devices, AClientThatIsNotSignedInHasNoDevices) {
  auto client = run(session::build_client(server_.base_url(), dir_.path() / "store", "passphrase"));
  ASSERT_TRUE(client) << client.error().chain_text();
  Session session = session::start_session_services(platform::secret_service(), std::move(*client), dir_.path(), false);
  // The client never logged in, so listing must end before any request; an unchanged count of
  // served requests proves it.
  const auto served = server_.requests_served();
  EXPECT_TRUE(run(list_devices(session)).empty());
  EXPECT_EQ(server_.requests_served(), served);
  close(std::move(session));
}

TEST_F(Devices, SigningAnotherDeviceOutNeedsThePassword) {
  Session session = login_alice();
  ASSERT_TRUE(server_.login("@alice:localhost", "ELSEWHERE"));
  // Asks the server directly, so the result does not depend on `list_devices`.
  const auto has_elsewhere = [&] {
    const auto devices = server_.devices("@alice:localhost");
    return std::count(devices.begin(), devices.end(), "ELSEWHERE") == 1;
  };

  // The bare request draws a challenge and the answered one draws another, which is reported as a
  // wrong password. The device must survive both.
  auto wrong = run(sign_out_device(session, "ELSEWHERE", "not the password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain_text(), "the password is not correct");
  EXPECT_TRUE(has_elsewhere());

  // A 500 carries no challenge, so signing out stops after the first request and puts its own
  // context in front of the error. The fault is not cleared, yet the last sign-out succeeds, so it
  // applies to one request only.
  server_.inject_fault({.path_prefix = "/_matrix/client/v3/delete_devices", .status = 500, .errcode = "M_UNKNOWN"});
  auto failed = run(sign_out_device(session, "ELSEWHERE", alice_password));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "signing the device out");
  EXPECT_TRUE(has_elsewhere());

  ASSERT_TRUE(run(sign_out_device(session, "ELSEWHERE", alice_password)));
  EXPECT_FALSE(has_elsewhere());
  close(std::move(session));
}

}  // namespace
}  // namespace zirk::core::devices
