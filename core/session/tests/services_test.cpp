/*
 * Checks what a running session offers around its client: the device name shown to other users,
 * and the channels for verification requests and message notifications. Alice and Bob are signed
 * in to the same test server, Bob acts, and one sync on Alice's side brings the result into her
 * channels. A test must subscribe before that sync and reads the channel right after it without
 * waiting.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "core/session/lifecycle.hpp"
#include "matrix/http/matrix_http.hpp"
#include "session_fixture.hpp"

namespace zirk::core::session {
namespace {

// The day comes first, then the month. The struct counts months from 0 and years from 1900, so
// March 2031 is tm_mon 2 and tm_year 131, compared as 3 and 2031.
TEST(DeviceDisplayName, IsLinuxPcAndTodaysLocalDateWithTwoDigitDayAndMonth) {
  const std::string name = device_display_name();
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(name, parts, std::regex("Linux PC \u00b7 ([0-9]{2})/([0-9]{2})/([0-9]{4})"))) << name;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(std::stoi(parts[1]), local.tm_mday);
  EXPECT_EQ(std::stoi(parts[2]), local.tm_mon + 1);
  EXPECT_EQ(std::stoi(parts[3]), local.tm_year + 1900);
}

class Services : public SessionTest {
 protected:
  // Bob gets a profile folder of his own, so both sessions can be open at once without sharing
  // stores or keychain entries. Helpers that return a value cannot use ASSERT, so they throw,
  // which GoogleTest reports as a failure.
  Session login_bob() {
    auto session =
        run(login(platform::secret_service(), dir_.path() / "bob", server_.base_url(), "bob", "bob-password", false));
    if (!session) throw std::runtime_error(session.error().chain_text());
    return std::move(*session);
  }
  // The caller gives the path after "/_matrix/client/v3", starting with a slash.
  boost::json::value call(Session& session, matrix::http::Method method, std::string path, boost::json::object body) {
    matrix::http::MatrixRequest request{.method = method, .path = "/_matrix/client/v3" + path, .body = std::move(body)};
    auto answer = run(session.client.http().request(std::move(request)));
    if (!answer) throw std::runtime_error(answer.error().chain_text());
    return std::move(*answer);
  }
  void sync(Session& session) {
    auto synced = run(session.client.sync_once({}));
    if (!synced) throw std::runtime_error(synced.error().chain_text());
  }
};

TEST_F(Services, AnIncomingVerificationRequestReachesTheSessionsChannel) {
  Session alice = login_alice();
  Session bob = login_bob();
  auto requests = alice.verification_requests.subscribe();
  auto flow =
      run(bob.client.encryption()->request_verification("@alice:localhost", {alice.client.session()->device_id}));
  ASSERT_TRUE(flow) << flow.error().chain_text();
  sync(alice);
  auto notice = requests.try_recv();
  ASSERT_TRUE(notice);
  const auto* request = std::get_if<verification::VerificationRequestNotice>(&*notice);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->user_id, "@bob:localhost");
  // Both sides must name the same flow, or an answer from Alice would not reach Bob's request.
  EXPECT_EQ(request->flow_id, *flow);
  close(std::move(bob));
  close(std::move(alice));
}

TEST_F(Services, AMessageNotifiesOnlyOnceTheFirstSyncIsDone) {
  Session alice = login_alice();
  Session bob = login_bob();
  const auto room = std::string(call(bob, matrix::http::Method::post, "/createRoom",
                                     {{"preset", "trusted_private_chat"}, {"invite", {"@alice:localhost"}}})
                                    .at("room_id")
                                    .as_string());
  // Alice has to be a member before the messages are sent, so that her sync delivers them.
  call(alice, matrix::http::Method::post, "/join/" + room, {});
  auto notifications = alice.notifications.subscribe();
  call(bob, matrix::http::Method::put, "/rooms/" + room + "/send/m.room.message/t1",
       {{"msgtype", "m.text"}, {"body", "before the first sync"}});
  sync(alice);
  // The sync did fetch this message. It stays silent because the flag for the first sync is still
  // unset.
  EXPECT_FALSE(notifications.try_recv());

  // The test sets the flag by hand, since it calls sync_once directly.
  alice.first_sync_done->store(true);
  // The last part of the path is the transaction ID. It must differ from t1, because a server
  // treats a repeated ID as the same message sent again.
  call(bob, matrix::http::Method::put, "/rooms/" + room + "/send/m.room.message/t2",
       {{"msgtype", "m.text"}, {"body", "after it"}});
  sync(alice);
  auto notice = notifications.try_recv();
  ASSERT_TRUE(notice);
  const auto* record = std::get_if<notify::MessageNotification>(&*notice);
  ASSERT_NE(record, nullptr);
  // The first notice to arrive is the second message, so the earlier one was dropped and not
  // merely held back.
  EXPECT_EQ(record->body, "after it");
  close(std::move(bob));
  close(std::move(alice));
}

}  // namespace
}  // namespace zirk::core::session
