/*
 * Tests signing in on two levels. The form is drawn in a headless host, where fields are filled
 * and submitted without any server, to check its markup and the refusal of empty fields. The
 * sign-in task is then run directly against a test homeserver, and its outcome is read from the
 * two signals, from the session it hands over and from the files in the profile directory. That
 * directory belongs to the whole process, so the tests that look at it empty it first.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/workspace/login.hpp"
#include "core/session/homeserver.hpp"
#include "homeserver/homeserver.hpp"
#include "reactive/headless_host.hpp"
#include "root_fixture.hpp"
#include "runtime/main_executor.hpp"

namespace zirk::app::workspace {
namespace {

namespace fs = std::filesystem;
using testing::fresh_profile;
using testing::run_until;

// Wraps the screen because the host takes a root component; the notice is fixed here as a
// property.
reactive::Node NoticedLogin(reactive::Scope&, const reactive::NoProps&) {
  return reactive::component(
      Login, LoginProps{.login_notice = "Your account was deleted.", .on_signed_in = [](core::session::Session) {}});
}

TEST(Login, DrawsTheFormWithTheNoticeAsItsFirstErrorLine) {
  boost::asio::io_context io;
  reactive::HeadlessHost host(io.get_executor(), reactive::component(NoticedLogin, {}));
  host.start();
  EXPECT_EQ(host.text(*host.find(".login-card .form-error")), "Your account was deleted.");
  const auto user = host.find("input#user");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(host.attribute(*user, "name"), "username");
  EXPECT_EQ(host.attribute(*user, "autocomplete"), "username");
  // An empty value means that the attribute is present, while std::nullopt, as for "disabled"
  // below, means that it is absent.
  EXPECT_EQ(host.attribute(*user, "autofocus"), "");
  EXPECT_EQ(host.attribute(*host.find("input#pw"), "type"), "password");
  EXPECT_EQ(host.text(*host.find("button.primary")), "Log In");
  EXPECT_EQ(host.attribute(*host.find("button.primary"), "disabled"), std::nullopt);
  EXPECT_TRUE(host.find(".fineprint .icon").has_value());
  EXPECT_EQ(host.text(*host.find(".fineprint.legal")), "By signing in you agree to the Privacy Policy.");
  EXPECT_EQ(host.attribute(*host.find(".login-brand img"), "class"), "logo logo-img");
  EXPECT_TRUE(host.find(".login-bg .titlebar-drag").has_value());
}

// Has no notice, so an error line found after submitting comes from the submission itself.
reactive::Node PlainLogin(reactive::Scope&, const reactive::NoProps&) {
  return reactive::component(Login, LoginProps{.on_signed_in = [](core::session::Session) {}});
}

TEST(Login, AnEmptyFieldIsRefusedBeforeAnythingIsSent) {
  const auto profile = fresh_profile();
  struct Case {
    const char* name;
    std::string user;
    std::string password;
  };
  // The third user name ends in a no-break space, so the check has to treat more than ASCII blanks
  // as empty.
  const std::vector<Case> cases = {
      {"both empty", "", ""},
      {"no password", "demo", ""},
      {"user name of blanks", " \t\u00a0", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context and host for each case, so that the error line of the case before cannot
    // satisfy the check.
    boost::asio::io_context io;
    reactive::HeadlessHost host(io.get_executor(), reactive::component(PlainLogin, {}));
    host.start();
    host.input(*host.find("#user"), c.user);
    host.input(*host.find("#pw"), c.password);
    EXPECT_TRUE(host.submit(*host.find("form.login-card"))) << "the browser's own submission is always stopped";
    // Runs what is ready and does not wait, which is enough because the refusal needs no answer
    // from a server.
    io.poll();
    EXPECT_EQ(host.text(*host.find(".form-error")), "Enter a username and password.");
    EXPECT_EQ(host.text(*host.find("button.primary")), "Log In");
    EXPECT_TRUE(fs::is_empty(profile)) << "nothing was sent, nothing was removed or written";
  }
}

TEST(Login, PrivacyPageIsTheBuiltInHomeserverWithoutADoubleSlash) {
  const std::string url = privacy_policy_url();
  EXPECT_TRUE(url.ends_with("/privacy"));
  // Catches a base address that ends in a slash being joined to "/privacy" unchanged.
  EXPECT_EQ(url.find("//privacy"), std::string::npos);
  EXPECT_TRUE(url.starts_with(core::session::default_homeserver.substr(0, 7)));
}

// The sign-in task against the test homeserver, as the screen runs it.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's thread is the interface thread: the stores assert that they are never used from it.
    runtime::set_main_executor(io.get_executor());
    ASSERT_TRUE(server.start());
    // The blanks around and inside the password let the tests tell whether it is sent exactly as
    // typed.
    ASSERT_TRUE(server.create_user("demo", " pass word "));
    profile = fresh_profile();
  }

  void run(std::string user, std::string password) {
    // Has to be true before the task starts, since the wait below ends as soon as it is false and
    // would otherwise return at once.
    signals.signing_in.set(true);
    boost::asio::co_spawn(io,
                          login_task(server.base_url(), std::move(user), std::move(password), signals,
                                     [this](core::session::Session s) { session = std::move(s); }),
                          boost::asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return !signals.signing_in.peek(); }));
  }

  // Members are destroyed in reverse order, so the session goes first and the server last, after
  // the client that talks to it.
  homeserver::Homeserver server;
  fs::path profile;
  boost::asio::io_context io;
  LoginSignals signals{reactive::Signal<bool>(false), reactive::Signal<std::optional<std::string>>(std::nullopt)};
  std::optional<core::session::Session> session;
};

TEST_F(SignIn, ARefusedPasswordSaysSoAndLeavesNoLocalData) {
  // The password is used as typed: without its blanks it is wrong.
  run("demo", "pass word");
  EXPECT_EQ(signals.form_error.peek(), "Wrong username or password.");
  // The callback fills this in, so an empty value shows that a refused login did not call it.
  EXPECT_FALSE(session.has_value());
  EXPECT_FALSE(fs::exists(profile / "session.json"));
  EXPECT_FALSE(fs::exists(profile / "store"));
  EXPECT_FALSE(fs::exists(profile / "store.passphrase"));
}

TEST_F(SignIn, TheUserNameIsTrimmedAndTheSessionHandedOn) {
  // Blanks are cut from the user name but kept in the password: " pass word " is accepted here,
  // while the test above is refused without the outer ones.
  run("  demo\t", " pass word ");
  EXPECT_EQ(signals.form_error.peek(), std::nullopt);
  ASSERT_TRUE(session.has_value());
  // Both optionals are asserted before they are dereferenced, as an EXPECT would let the test run
  // on into an empty one.
  ASSERT_TRUE(session->client.session().has_value());
  EXPECT_EQ(session->client.session()->user_id, "@demo:localhost");
  EXPECT_TRUE(fs::exists(profile / "session.json"));
}

}  // namespace
}  // namespace zirk::app::workspace
