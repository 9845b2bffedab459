// The harness of the command tests: each command line runs in-process through cmd::run with a
// fresh run context, its three streams captured, against a fake control plane in a profile
// environment of the test's own, with no resident agent unless the test starts the fake one.
// Cases are tables (arguments, routes, the requests the command
// must send, what it prints and its exit code); long outputs are golden files under
// tests/cmd/testdata/<command>/<case>.<table|plain|json>, with a ".selfhosted" twin where the
// self-hosted edition prints other texts.
//
// Each test binary is built once per edition (velx_command_test in CMakeLists.txt). The time
// zone is fixed to two hours east of UTC (TZ=ABC-2) for every test, before any thread starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/app.h"
#include "cmd/settings.h"
#include "support/fake_agent.h"
#include "support/fake_control_plane.h"
#include "support/profile_env.h"

namespace velx::testing {

using Args = std::vector<std::string>;

inline constexpr bool kSelfHosted = std::string_view(VELX_TEST_EDITION) == "selfhosted";

// A text written for the hosted edition as this edition prints it: every "velx" in it is the
// command word.
std::string W(std::string_view hosted);
// The line that follows a usage error.
std::string UsageHint();

// What one command line did.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// An answer of the fake control plane.
struct Route {
  std::string method;
  std::string pattern;  // as FakeControlPlane::Route takes it
  Reply reply;
  // Set: answers in place of reply, for answers that change from one request to the next.
  RouteHandler handler = {};
};

// A route that answers the replies in turn and then repeats the last one.
Route Sequence(std::string method, std::string pattern, std::vector<Reply> replies);

// A request the command must send: its method, its target exactly as sent (path and query) and
// its body bytes; no body means no body and no Content-Type header.
struct Want {
  std::string method;
  std::string target;
  std::optional<std::string> body = std::nullopt;
};

// A call the command must make on the resident agent: its method and parameters.
struct AgentWant {
  std::string method;
  nlohmann::json params = nullptr;
};

// The answers of the fake control plane's whoami to a command line signed in as email, for the
// account check (cmd::app::agentIsOurs) that compares it with the agent's auth.status.
Route WhoamiRoute(const std::string& email = "ann@example.test");

struct Case {
  std::string label;
  Args args;
  std::vector<Route> routes = {};
  // Every request sent, in order; a case that sends none says so with an empty list.
  std::vector<Want> requests = {};
  int code = 0;
  // Standard output, exactly; unless golden names the file that holds it.
  std::string out = "";
  std::string golden = "";
  // Standard error, exactly.
  std::string err = "";
  std::string input = "";
  bool terminal = false;
  // Set: the case runs with a fresh fake agent that this scripts (SignedIn, On, Next, ...), and
  // agentCalls are every call it must get, in order. Unset: no agent answers.
  std::function<void(FakeAgent&)> agent = {};
  std::vector<AgentWant> agentCalls = {};
};

// Waits short enough for tests: polls of 10 ms, deadlines of 300 ms.
cmd::Settings FastSettings();

class CommandTest : public ProfileEnvTest {
 public:
  void SetUp() override;

  // The fake control plane of the test, started in SetUp.
  FakeControlPlane& cp() { return *m_cp; }

  // Saves a profile of the fake control plane (or of api) as the file holds it.
  void SaveProfile(const std::string& name = "default", const std::string& token = "tok_test",
                   std::optional<bool> op = false, const std::string& email = "ann@example.test",
                   const std::string& api = "");
  // Signs in through the environment instead: VELX_API_BASE and VELX_TOKEN.
  void UseEnvironment(const std::string& token = "tok_env");

  // The fake resident agent, started on the first call (VELX_AGENT_SOCKET then names it); until
  // then the socket path names nothing, which is no agent on this computer.
  FakeAgent& agent();
  // The agent answers auth.status signed in to the fake control plane as email, or signed out.
  void AgentSignedIn(const std::string& email = "ann@example.test");
  void AgentSignedOut();
  // A case's agent script (Case::agent): signed in to the fake control plane as the saved
  // profile's default account, with these answers of methods.
  std::function<void(FakeAgent&)> OurAgent(
      std::vector<std::pair<std::string, AgentAnswer>> answers = {});
  // Stops the fake agent (its socket refuses from now on) and forgets it; agent() starts anew.
  void StopAgent();

  // One command line, with standard input holding input (a terminal when terminal is set).
  Outcome Run(const Args& args, std::string_view input = "", bool terminal = false);
  // One command line on the real root with a command "probe" added, whose action is given;
  // standard input as for Run.
  Outcome RunProbe(const Args& args, const std::function<void(cmd::app&)>& probe,
                   std::string_view input = "", bool terminal = false);

  // Runs each case on a control plane that answers its routes alone, and checks the exit code,
  // both streams and the requests sent.
  void RunCases(std::span<const Case> cases);
  void RunCase(const Case& c);

  // Copied into the run context of every command line.
  cmd::Settings settings = FastSettings();

 private:
  Outcome runWith(const Args& args, std::string_view input, bool terminal,
                  const std::function<void(cmd::app&)>* probe);
  std::unique_ptr<FakeControlPlane> m_cp;
  std::unique_ptr<FakeAgent> m_agent;
};

// Whether got equals the golden file testdata/<name> byte for byte, in the self-hosted edition
// <name>.selfhosted when that exists; a failure names the first line that differs. With
// VELX_UPDATE_GOLDEN=1 in the environment the file is written instead (the twin only where the
// self-hosted text differs from the hosted file).
::testing::AssertionResult MatchesGolden(std::string_view name, std::string_view got);
// The hosted golden file testdata/<name>, for a test that also serves it as an answer.
std::string Golden(std::string_view name);

}  // namespace velx::testing
