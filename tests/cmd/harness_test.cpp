// The harness's own checks, where a fault would let command tests pass that should fail.
#include "cmd/harness.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "cmd/app.h"
#include "cmd/localagent.h"

namespace velx::testing {
namespace {

TEST(GoldenTest, NamesTheFirstLineThatDiffers) {
  const std::string want = Golden("volume_status/full.plain");
  EXPECT_TRUE(MatchesGolden("volume_status/full.plain", want));

  std::string changed = want;
  changed.replace(changed.find("appliance.connected\tyes"), 23, "appliance.connected\tno");
  ::testing::AssertionResult r = MatchesGolden("volume_status/full.plain", changed);
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message())
                .find("line 3 differs:\n  want: \"appliance.connected\\tyes\"\n"
                      "  got:  \"appliance.connected\\tno\""),
            std::string::npos)
      << r.message();

  // A missing final line break is a difference too.
  EXPECT_FALSE(MatchesGolden("volume_status/full.plain", want.substr(0, want.size() - 1)));
  EXPECT_FALSE(MatchesGolden("volume_status/none.plain", ""));
}

TEST(ZoneTest, FixedTwoHoursEastOfUTC) {
  std::time_t t = 0;
  std::tm local{};
  ASSERT_NE(::localtime_r(&t, &local), nullptr);
  EXPECT_EQ(local.tm_hour, 2);
}

class AgentHarnessTest : public CommandTest {};

// The agent of a command test: none until started, then the fake one, scripted per method, and
// the account check runs for real against it and the fake control plane's whoami.
TEST_F(AgentHarnessTest, NoAgentUntilStartedThenScripted) {
  using namespace std::chrono_literals;
  SaveProfile();
  cp().Route("POST", "/v1/auth/whoami", WhoamiRoute().reply);
  auto call = [](const char* method) -> std::string {
    try {
      cmd::localAgentCall(method, nullptr, 5s);
      return "answered";
    } catch (const std::exception& e) {
      return e.what();
    }
  };

  Outcome none = RunProbe({"probe"}, [&](cmd::app& a) {
    EXPECT_FALSE(a.agentIsOurs(*a.api()));
    EXPECT_EQ(call("auth.status"), "no Vellumix desktop agent on this computer");
  });
  EXPECT_EQ(none.code, 0) << none.err;

  AgentSignedIn();
  agent().On("volumes.remove",
             AgentAnswer::Error(-32002, "photos is being resized (step 2 of 5, copying)"));
  agent().On("hw.status", AgentAnswer::Result({{"cpus", 4}}).After(50ms));
  Outcome ours = RunProbe({"probe"}, [&](cmd::app& a) {
    EXPECT_TRUE(a.agentIsOurs(*a.api()));
    EXPECT_EQ(call("volumes.remove"), "photos is being resized (step 2 of 5, copying)");
    EXPECT_EQ(call("appliance.update"), "unknown method appliance.update");
    EXPECT_EQ(call("hw.status"), "answered");
  });
  EXPECT_EQ(ours.code, 0) << ours.err;
  std::vector<std::string> methods;
  for (const AgentRequest& r : agent().Requests()) methods.push_back(r.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"auth.status", "volumes.remove", "appliance.update",
                                               "hw.status"}));

  AgentSignedIn("bob@example.test");
  Outcome other = RunProbe({"probe"}, [&](cmd::app& a) { EXPECT_FALSE(a.agentIsOurs(*a.api())); });
  EXPECT_EQ(other.out,
            "the Vellumix app on this computer is signed in to another account "
            "(bob@example.test at " +
                cp().Base() + "); doing this on the control plane instead\n");

  StopAgent();
  Outcome stopped = RunProbe({"probe"}, [&](cmd::app&) {
    EXPECT_EQ(call("auth.status"), "no Vellumix desktop agent on this computer");
  });
  EXPECT_EQ(stopped.code, 0);
}

}  // namespace
}  // namespace velx::testing
