#include <gtest/gtest.h>

#include "../../modals/tests/fixture.hpp"
#include "app/trust/trust.hpp"

namespace zirk::app::trust::testing {
namespace {

using modals::testing::ModalTest;

// Who cannot be told apart as trusted or not gets no mark at all; the marks with a cross-signed peer are exercised end
// to end with the JS peer.
class TrustMarksOnTheTestHomeserver : public ModalTest {
 protected:
  std::vector<Flow> flows;
  reactive::Callback<void(Flow)> on_verify = [this](Flow flow) { flows.push_back(std::move(flow)); };
};

TEST_F(TrustMarksOnTheTestHomeserver, NothingIsDrawnForWhatCannotBeJudged) {
  struct Case {
    const char* name;
    reactive::Node node;
  };
  const std::vector<Case> cases = {
      {"a room id that does not parse",
       reactive::component(IdentityWarnings, IdentityWarningsProps{*session, "not a room", on_verify})},
      {"a room the client does not know",
       reactive::component(IdentityWarnings, IdentityWarningsProps{*session, "!unknown:localhost", on_verify})},
      {"a partner id that is no user id", reactive::component(DmTrust, DmTrustProps{*session, "bob", on_verify})},
      {"a partner without cross-signing",
       reactive::component(DmTrust, DmTrustProps{*session, "@bob:localhost", on_verify})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mount(reactive::component(modals::testing::Wrapped, modals::testing::WrappedProps{c.node}));
    run_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(host->children(*host->find("#wrap")).empty());
    host.reset();
    settle();
  }
  EXPECT_TRUE(flows.empty());
}

}  // namespace
}  // namespace zirk::app::trust::testing
