/*
 * Checks how the signed-in user's own details are drawn: the You page, the avatar in the tab bar,
 * the user panel and the name helper they display. Tests build props, draw one component inside
 * the fixture's provider and compare texts, classes and attributes. Tables of cases pair sync and
 * device states with the expected output. Device counts and profile pictures load asynchronously,
 * so those tests set the service's answer before drawing and wait with run_until().
 */
#include "app/workspace/you_page.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/avatar/avatar.hpp"
#include "app/workspace/own_avatar.hpp"
#include "fixture.hpp"

namespace zirk::app::workspace::testing {
namespace {

using core::sync::SyncStatus;

class OwnCardOnFakeCore : public WorkspaceTest {
 protected:
  // The props of these components carry no session or services, so Provided wraps the node to
  // supply them. Each call mounts afresh, which lets the table tests draw once per case.
  void draw(reactive::Node node) {
    mount(reactive::component(Provided, ProvidedProps{*session, services, std::move(node)}));
  }
  // Each callback appends its own word to clicks, so a test can check both which handler ran and
  // in what order. They capture this, so the fixture must outlive the page.
  YouPageProps you(SyncStatus status, DeviceVerificationState state, bool signing_out = false) {
    return YouPageProps{.user_id = "@alice:localhost",
                        .status = std::move(status),
                        .signing_out = signing_out,
                        .device_verification = state,
                        .on_privacy = [this] { clicks.push_back("privacy"); },
                        .on_profile = [this] { clicks.push_back("profile"); },
                        .on_sign_out = [this] { clicks.push_back("sign out"); }};
  }
  std::vector<std::string> clicks;
};

// "@@alice:example.org" loses both signs and everything from the colon, leaving "alice". A name
// without a sign or a server passes through unchanged.
TEST(LocalName, DropsEveryLeadingAtSignAndTheServer) {
  EXPECT_EQ(local_name("@alice:example.org"), "alice");
  EXPECT_EQ(local_name("@@alice:example.org"), "alice");
  EXPECT_EQ(local_name("@alice"), "alice");
  EXPECT_EQ(local_name("alice"), "alice");
}

TEST_F(OwnCardOnFakeCore, YouPageShowsStatusTrustDevicesAndVersion) {
  // devices tells an unreadable list (nullopt) from an empty one (0), though both are expected to
  // show no chip.
  struct Case {
    const char* name;
    SyncStatus status;
    DeviceVerificationState state;
    std::optional<std::size_t> devices;
    std::string status_class, status_label, shield_class, headline, chip;
  };
  // Unknown trust gets the ok shield, so the warning does not appear before the device's state is
  // known; unverified alone warns. The chip is singular for 1 and plural for 3.
  const std::vector<Case> cases = {
      {"connecting, unknown trust looks approved, one device", core::sync::Connecting{},
       DeviceVerificationState::unknown, 1, "you-status connecting", "Connecting…", "you-shield ok",
       "End-to-end encrypted", "1 device"},
      {"online and verified, three devices", core::sync::Online{}, DeviceVerificationState::verified, 3,
       "you-status online", "Connected", "you-shield ok", "End-to-end encrypted", "3 devices"},
      {"offline and unverified, no devices", core::sync::Offline{"timed out"}, DeviceVerificationState::unverified, 0,
       "you-status offline", "Offline — retrying", "you-shield warn", "This device isn't approved yet", ""},
      {"expired, the list unreadable", core::sync::SessionExpired{}, DeviceVerificationState::verified, std::nullopt,
       "you-status offline", "Session expired", "you-shield ok", "End-to-end encrypted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before drawing, because the page asks for the devices once it is mounted.
    services->devices = c.devices;
    draw(reactive::component(YouPage, you(c.status, c.state)));
    // Waits for the chip just where one is due. With 3 devices the condition needs the chip; with
    // 0 or nullopt, value_or(0) is 0 and the wait ends at once.
    ASSERT_TRUE(run_until([&] { return !c.devices.value_or(0) || host->find(".you-chip").has_value(); }));
    EXPECT_EQ(text_of(".you-head h1"), "alice");
    EXPECT_EQ(text_of(".you-handle"), "@alice:localhost");
    EXPECT_EQ(class_of(".you-head .you-status"), c.status_class);
    EXPECT_EQ(text_of(".you-head .you-status"), c.status_label);
    EXPECT_EQ(class_of(".you-shield"), c.shield_class);
    EXPECT_EQ(text_of(".you-shield strong"), c.headline);
    auto chip = host->find(".you-chip");
    // A missing chip is compared as an empty string, so one column covers both outcomes.
    EXPECT_EQ(chip ? host->text(*chip) : "", c.chip);
    EXPECT_EQ(text_of(".you-footer"), "Zirk 0.1.2");
    EXPECT_EQ(text_of(".you-signout"), "Sign out");
  }
}

TEST_F(OwnCardOnFakeCore, YouPageForwardsItsClicksAndDisablesSignOutWhileSigningOut) {
  draw(reactive::component(YouPage, you(core::sync::Online{}, DeviceVerificationState::unverified, true)));
  EXPECT_TRUE(host->attribute(find(".you-signout"), "disabled"));
  EXPECT_EQ(text_of(".you-signout"), "Signing out…");
  auto rows = host->find_all(".you-row");
  ASSERT_EQ(rows.size(), 3u);
  // The host joins the row's label and its hint without a space, which is why the two run together
  // here.
  EXPECT_EQ(host->text(rows[1]), "Privacy & encryptionThis device isn't approved yet");
  host->click(find(".you-avatar"));
  host->click(find(".you-shield"));
  host->click(rows[0]);
  host->click(rows[1]);
  host->click(find(".you-signout"));
  settle();
  // The avatar and the first row share on_profile, and the shield and the second row share
  // on_privacy, so five clicks give each of those words twice and "sign out" once.
  EXPECT_EQ(clicks, (std::vector<std::string>{"profile", "privacy", "profile", "privacy", "sign out"}));
}

TEST_F(OwnCardOnFakeCore, OwnPictureReloadsAfterAPictureChange) {
  services->own_avatar = "mxc://localhost/first";
  draw(reactive::component(TabAvatar, TabAvatarProps{"@alice:localhost"}));
  // The avatar downloads the picture through the session; the resource's URL is what it was given.
  ASSERT_TRUE(run_until([&] { return host->find(".tab-avatar").has_value(); }));
  // Taken after the picture is on the page, so the first load is already counted and the wait
  // below sees just the reload.
  int loads_before = services->profile_loads;
  // The revision is shared beyond this fixture, so it is raised from its current value: a fixed
  // number might equal the present one and signal no change.
  avatar::AVATAR_REVISION.set(avatar::AVATAR_REVISION.peek() + 1);
  ASSERT_TRUE(run_until([&] { return services->profile_loads == loads_before + 1; }));
}

TEST_F(OwnCardOnFakeCore, UserPanelPresenceTooltipAndShield) {
  struct Case {
    const char* name;
    SyncStatus status;
    DeviceVerificationState state;
    std::string presence, status_text, tooltip, shield_class;
  };
  // The tooltip gains a second line when the offline state carries an error; expiry and online
  // leave it at one. As on the You page, unknown trust gets the ok shield.
  const std::vector<Case> cases = {
      {"offline with its error on a second line", core::sync::Offline{"connection refused"},
       DeviceVerificationState::unknown, "presence offline", "Offline — retrying",
       "@alice:localhost · device DEV\nconnection refused", "icon-btn trust ok"},
      {"expired, one line", core::sync::SessionExpired{}, DeviceVerificationState::unverified, "presence offline",
       "Session expired", "@alice:localhost · device DEV", "icon-btn trust warn"},
      {"online", core::sync::Online{}, DeviceVerificationState::verified, "presence online", "Connected",
       "@alice:localhost · device DEV", "icon-btn trust ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    draw(reactive::component(UserPanel, UserPanelProps{.user_id = "@alice:localhost",
                                                       .device_id = "DEV",
                                                       .status = c.status,
                                                       .device_state = c.state,
                                                       .signing_out = true,
                                                       .on_protection = [] {},
                                                       .on_profile = [] {},
                                                       .on_sign_out = [] {}}));
    EXPECT_EQ(class_of(".me .avatar span"), c.presence);
    EXPECT_EQ(text_of(".me-name"), "alice");
    EXPECT_EQ(text_of(".me-status"), c.status_text);
    EXPECT_EQ(host->attribute(find(".me"), "title"), c.tooltip);
    EXPECT_EQ(class_of(".trust"), c.shield_class);
    // Signing out disables exactly one button, and the next check shows that it is the sign-out
    // button, so profile and protection stay usable meanwhile.
    EXPECT_EQ(host->find_all("button[disabled]").size(), 1u);
    EXPECT_TRUE(host->attribute(find(".danger"), "disabled"));
  }
}

}  // namespace
}  // namespace zirk::app::workspace::testing
