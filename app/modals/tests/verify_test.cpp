/*
 * Checks how a user id is shortened and what the verification dialog draws in each phase, without
 * a homeserver or a second device. The test keeps the sending end of a watch channel and the
 * dialog's flow holds the receiver. A test sets the fields that describe the other side, calls
 * show with a phase, which pumps the loop until the dialog has redrawn, and then reads headings,
 * buttons and paragraphs by selector.
 */
#include <gtest/gtest.h>

#include "app/modals/verify.hpp"
#include "fixture.hpp"
#include "runtime/watch.hpp"

namespace zirk::app::modals::testing {
namespace {

namespace v = core::verification;

TEST(UserLocalpart, DropsLeadingAtSignsAndTheServer) {
  struct Case {
    std::string_view id, name;
  };
  // Leading "@" signs go first, however many, and the rest is cut at the first colon: "@@bob:a"
  // becomes "bob", and so does "bob:a:b". With nothing between sign and colon the result is empty,
  // not an error.
  for (const auto& c : std::vector<Case>{
           {"@bob:a", "bob"}, {"@@bob:a", "bob"}, {"@bob", "bob"}, {"@:a", ""}, {"@", ""}, {"bob:a:b", "bob"}}) {
    EXPECT_EQ(user_localpart(c.id), c.name) << c.id;
  }
}

// The flow's view is fed by the test instead of a core driver: the library's request behind it is not used, and no
// button is pressed here.
class VerifyDialogOnAScriptedFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel needs a first value, so the dialog starts out on the request screen. view()
    // reads the members below, which hold their defaults at this point.
    auto [sender, receiver] = runtime::watch_channel<v::VerificationView>(view(v::Requested{}));
    views.emplace(std::move(sender));
    flow.emplace(v::VerificationFlow{
        .view = receiver,
        .sas = std::make_shared<v::SasSlot>(),
        .driver = nullptr,
        .request = v::VerificationRequest(nullptr, "@bob:example.org", "txn-1"),
    });
    // The props get a copy of the flow, and the close handler only counts, so the window stays
    // mounted after a close and the number of calls can be checked.
    host = std::make_unique<reactive::HeadlessHost>(
        io.get_executor(),
        reactive::component(VerifyDialog, VerifyDialogProps{.flow = *flow, .on_close = [this] { ++closed; }}));
    host->start();
    settle();
  }
  void TearDown() override {
    // The window goes before the flow and the sender, and the settle lets its cancelled tasks
    // unwind while both still exist.
    host.reset();
    settle();
  }
  // Takes the other side from the members at the time of the call, so a change to `device` or
  // `is_self` is seen only with the next show.
  v::VerificationView view(v::VerificationPhase phase) {
    return v::VerificationView{.phase = std::move(phase),
                               .flow_id = "txn-1",
                               .other_user_id = other,
                               .other_device = device,
                               .is_self = is_self};
  }
  // Plays the part of the core driver: the new view goes into the channel, and the loop runs so
  // that the dialog has redrawn on return.
  void show(v::VerificationPhase phase) {
    ASSERT_TRUE(views->send(view(std::move(phase))));
    io.restart();
    for (int i = 0; i < 50 && io.run_one_for(std::chrono::milliseconds(5)) > 0;) {
    }
    settle();
  }
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  std::vector<std::string> texts(std::string_view selector) {
    std::vector<std::string> out;
    for (auto id : host->find_all(selector))
      out.push_back(host->text(id));
    return out;
  }

  boost::asio::io_context io;
  std::optional<runtime::WatchSender<v::VerificationView>> views;
  std::optional<v::VerificationFlow> flow;
  std::unique_ptr<reactive::HeadlessHost> host;
  std::string other = "@bob:example.org";
  std::optional<std::string> device;
  bool is_self = false;
  int closed = 0;
};

TEST_F(VerifyDialogOnAScriptedFlow, EachPhaseDrawsItsScreenAndButtons) {
  struct Case {
    const char* name;
    v::VerificationPhase phase;
    std::string heading;
    std::vector<std::string> buttons;
    bool close_button;
  };
  // The request shows the full id so that the user sees which server it comes from, while later
  // headings use the short name. Starting and confirmed have no action buttons but keep the close
  // button; done and cancelled are the reverse, with a single button that ends the dialog.
  const std::vector<Case> cases = {
      {"requested names the full id",
       v::Requested{},
       "Verification request from @bob:example.org",
       {"Decline", "Accept"},
       true},
      {"waiting", v::Waiting{}, "Waiting for bob", {"Cancel"}, true},
      {"ready", v::Ready{}, "Ready to verify", {"Cancel", "Start comparison"}, true},
      {"starting", v::Starting{}, "Securing the connection", {}, true},
      {"emojis",
       v::Emojis{.emojis = {{"🐶", "Dog"}, {"🔑", "Key"}}, .decimals = {1234, 56, 0}},
       "Compare with bob",
       {"They don't match", "They match"},
       true},
      {"an empty emoji list", v::Emojis{}, "Compare with bob", {"They don't match", "They match"}, true},
      {"confirmed", v::Confirmed{}, "Waiting for bob", {}, true},
      {"done", v::Done{}, "Verified", {"Done"}, false},
      {"cancelled", v::Cancelled{"The SAS did not match."}, "Verification cancelled", {"Close"}, false},
  };
  // One dialog goes through the rows in turn, so a screen also has to replace the previous one
  // completely: a heading or button left behind would make the compared lists longer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.phase);
    EXPECT_EQ(texts("h2"), std::vector<std::string>{c.heading});
    EXPECT_EQ(texts(".dialog-actions button"), c.buttons);
    EXPECT_EQ(host->find(".dialog-close").has_value(), c.close_button);
  }
  show(v::Emojis{.emojis = {{"🐶", "Dog"}, {"🔑", "Key"}}, .decimals = {1234, 56, 0}});
  EXPECT_EQ(texts(".sas-item"), (std::vector<std::string>{"🐶Dog", "🔑Key"}));
  // The numbers are drawn without padding, so 56 and 0 stay as short as they are.
  EXPECT_EQ(texts(".sas-numbers"), std::vector<std::string>{"Numbers: 1234 · 56 · 0"});
  show(v::Cancelled{"The SAS did not match."});
  EXPECT_EQ(texts(".dialog p"), std::vector<std::string>{"The SAS did not match."});
  // A cancelled flow has one button, so the first match is "Close". The count of 1 also shows that
  // no phase before it closed the dialog by itself.
  host->click(*host->find(".dialog-actions button"));
  settle();
  EXPECT_EQ(closed, 1);
}

TEST_F(VerifyDialogOnAScriptedFlow, ASelfVerificationNamesTheOtherSession) {
  // With this set, the heading speaks of the user's other session and leaves out the name in
  // `other`.
  is_self = true;
  other = "@alice:example.org";
  show(v::Waiting{});
  EXPECT_EQ(texts("h2"), std::vector<std::string>{"Waiting for your other session"});
  device = "Linux PC · 01/02/2026";
  // The phase is the same as before and only the device differs, so the heading has to follow the
  // whole view and not just a change of phase.
  show(v::Waiting{});
  EXPECT_EQ(texts("h2"), std::vector<std::string>{"Waiting for your other session (Linux PC · 01/02/2026)"});
  show(v::Done{});
  EXPECT_EQ(texts(".dialog p"), std::vector<std::string>{"This session is now trusted by your account."});
}

}  // namespace
}  // namespace zirk::app::modals::testing
