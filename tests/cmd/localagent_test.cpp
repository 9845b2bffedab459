/*
 * Exercises the command line's side of its talk with the desktop agent, in three layers.
 * localAgentCall sends one JSON request line over the Unix socket named by VELX_AGENT_SOCKET and
 * turns the answer into a result or an exception. sameAccount compares a whoami answer with the
 * agent's status, and app::agentIsOurs joins both steps and prints a notice when the accounts
 * differ. The first two layers run against fakes or plain values; the last runs against a fake
 * agent and then against the built one, which has to be up before a test body starts and is
 * stopped by a signal afterwards.
 */
#include "cmd/localagent.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/errors.h"
#include "cmd/app.h"
#include "platform/fd.h"
#include "platform/net.h"
#include "platform/stream.h"
#include "support/fake_agent.h"
#include "support/fake_control_plane.h"
#include "support/other_user.h"
#include "support/profile_env.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using namespace std::chrono_literals;
using velx::testing::AgentAnswer;
using velx::testing::FakeAgent;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;
using steady = std::chrono::steady_clock;

// The text of what f throws; "" when it throws nothing.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // An exception with an empty text would look the same as no exception, so callers that need to
    // tell them apart, or need the type, use a try block of their own.
    return e.what();
  }
  return "";
}

class LocalAgentCallTest : public ::testing::Test {
 protected:
  // Set before each test body, since the calls get no path argument and find the fake through this
  // variable alone.
  void SetUp() override { env.Set("VELX_AGENT_SOCKET", fake.Path()); }

  FakeAgent fake;
  ScopedEnv env;
};

TEST_F(LocalAgentCallTest, SendsOneRequestLineWithIDOne) {
  struct Case {
    const char* method;
    base::Json params;
    const char* line;
  };
  const Case cases[] = {
      {"auth.status", nullptr, R"({"id":1,"jsonrpc":"2.0","method":"auth.status","params":null})"},
      {"vm.set_size", {{"mem_gib", 8}, {"cpus", 4}},
       R"({"id":1,"jsonrpc":"2.0","method":"vm.set_size","params":{"cpus":4,"mem_gib":8}})"},
      {"vm.move_dir", {{"path", "C:\\<engine> & more"}},
       R"({"id":1,"jsonrpc":"2.0","method":"vm.move_dir","params":{"path":"C:\\\u003cengine\u003e \u0026 more"}})"},
  };
  for (const Case& c : cases) fake.On(c.method, AgentAnswer::Result(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A null result comes back as nullopt, not as a JSON null.
    EXPECT_EQ(localAgentCall(c.method, c.params, 5s), std::nullopt);
  }
  std::vector<velx::testing::AgentRequest> got = fake.Requests();
  // Fatal on a mismatch, because the loop below uses the index of each request to look up its
  // case. Calls are made in table order for the same reason.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].line, cases[i].line);
    EXPECT_EQ(got[i].connection, i) << "one connection per call";
  }
  ASSERT_TRUE(fake.WaitForClosed(std::size(cases))) << "each connection is closed afterwards";
}

TEST_F(LocalAgentCallTest, ReadsTheResultOrTheErrorsMessage) {
  struct Case {
    const char* label;
    std::string answer;  // sent as it is, after the request
    std::optional<base::Json> result;
    std::string error;
  };
  // The answer's id isn't matched against the request's: an answer with id 7 is accepted for
  // request 1. An error member that is null counts as no error, and a missing result reads like a
  // null one.
  const Case cases[] = {
      {"a result", R"({"jsonrpc":"2.0","id":1,"result":{"cpus":4}})" "\n", base::Json{{"cpus", 4}}, ""},
      {"a null result", R"({"jsonrpc":"2.0","id":1,"result":null})" "\n", std::nullopt, ""},
      {"neither", R"({"jsonrpc":"2.0","id":1})" "\n", std::nullopt, ""},
      {"other members ignored", R"({"id":7,"result":{},"error":null,"x":[1]})" "\n", base::Json::object(), ""},
      {"an error's message alone",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method vm.set_size","data":{}}})" "\n",
       std::nullopt, "unknown method vm.set_size"},
      {"an error without a message", R"({"id":1,"error":{"code":-32000}})" "\n", std::nullopt,
       "the agent answered with an error and no message"},
      {"not JSON", "hello\n", std::nullopt,
       "reading the agent's answer: invalid JSON at offset 0"},
      {"not an object", "[1]\n", std::nullopt, "reading the agent's answer: not a JSON object"},
      {"a result that is not an object", R"({"id":1,"result":[1,2]})" "\n", std::nullopt,
       "reading the agent's answer: its result is not an object"},
      {"a message that is not a text", R"({"id":1,"error":{"message":5}})" "\n", std::nullopt,
       "reading the agent's answer: its error message is not a text"},
      {"the line's end", "", std::nullopt, ""},  // replaced below: the agent closes at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The empty answer marks the case where the agent hangs up. Its expected text contains the
    // socket path, which differs from the fixed texts in the table, so it is built here and the
    // case's error and result fields go unused.
    const bool closes = c.answer.empty();
    fake.Next("m", closes ? AgentAnswer::Close() : AgentAnswer::Raw(c.answer));
    std::optional<base::Json> got;
    // When the call throws, the assignment never happens and got stays nullopt, which is why the
    // error cases list nullopt as their result.
    std::string err = failure([&] { got = localAgentCall("m", nullptr, 5s); });
    if (closes) {
      EXPECT_EQ(err, "read unix " + fake.Path() +
                         ": the agent closed the connection before answering");
      continue;
    }
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(got, c.result);
  }
}

TEST_F(LocalAgentCallTest, OneDeadlineEndsAnAgentThatDoesNotAnswer) {
  fake.On("vm.status", AgentAnswer::Silence());
  const auto start = steady::now();
  // A try block instead of failure(), because the test needs the StreamError itself to ask
  // timeout(), not just its text.
  try {
    localAgentCall("vm.status", nullptr, 300ms);
    ADD_FAILURE() << "no error";
  } catch (const platform::StreamError& e) {
    EXPECT_TRUE(e.timeout());
    EXPECT_EQ(std::string(e.what()), "read unix " + fake.Path() + ": i/o timeout");
  }
  const auto took = steady::now() - start;
  // The lower bound shows that the call used its whole limit and didn't fail early for another
  // reason; the upper one leaves a slow machine 1.7 s of slack.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST_F(LocalAgentCallTest, CutsOffAnAnswerLongerThanTheCap) {
  // Two more than the cap, so the cap has to end the call. The 60 s limit is there to keep the
  // deadline from striking first while that much data is in transit.
  fake.On("flood", AgentAnswer::Stream(kAgentAnswerMax + 2));
  EXPECT_EQ(failure([] { localAgentCall("flood", nullptr, 60s); }),
            "the agent's answer is longer than 64 MiB");
  EXPECT_TRUE(fake.WaitForClosed(1)) << "the connection is closed at once";
}

TEST(LocalAgentNoAgent, IsErrNoAgentWithinTheDialLimitWhateverTheCallersLimit) {
  struct Case {
    const char* label;
    bool socketFile;  // a socket file whose listener has gone
  };
  for (const Case& c : {Case{"no socket file", false}, Case{"a listener that has gone", true}}) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    ScopedEnv env;
    std::optional<FakeAgent> gone;
    if (c.socketFile) {
      gone.emplace();
      // The fake object stays alive until the end of the loop body. Connecting to a socket file
      // without a listener is refused, while a missing file gives a different system error; both
      // have to end up as the same errNoAgent.
      gone->Stop();
      env.Set("VELX_AGENT_SOCKET", gone->Path());
    } else {
      env.Set("VELX_AGENT_SOCKET", tmp / "agent.sock");
    }
    const auto start = steady::now();
    try {
      // The caller allows four hours, yet the time check below permits only kAgentDialLimit plus
      // 500 ms: connecting has a limit of its own, and the caller's long one must not stretch it.
      localAgentCall("vm.status", nullptr, std::chrono::hours(4));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(base::Is(e, errNoAgent)) << e.what();
      EXPECT_EQ(std::string(e.what()), "no Vellumix desktop agent on this computer");
    }
    EXPECT_LT(steady::now() - start, kAgentDialLimit + 500ms);
  }
}

TEST(LocalAgentPeer, ASocketOfAnotherUserIsNoAgentAndHearsNothing) {
  if (auto why = velx::testing::AsOtherUser::Unavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  const std::string path = tmp / "a.sock";
  ScopedEnv env;
  env.Set("VELX_AGENT_SOCKET", path);
  platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zero-filled, so that copying at most sizeof - 1 bytes leaves the path with its ending NUL.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Bound by the test's own user, so the socket file's owner looks right. Only the credentials of
  // the process that listens give the stranger away, which is what the call has to check.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system records the user that listens; this one answers as a signed-in agent would.
  velx::testing::AsOtherUser stranger([&](const std::function<void()>& ready) {
    // Ready is signalled only after listen() has succeeded. An earlier connect would be refused,
    // and that gives errNoAgent too, without the peer check ever being reached.
    if (::listen(listener.get(), 1) != 0) return 4;
    ready();
    int conn = ::accept(listener.get(), nullptr, nullptr);
    if (conn < 0) return 5;
    char buf[256];
    // Blocks until the caller sends or hangs up. A close without a byte makes recv return 0, so
    // the function ends with 0; a single byte of the request is enough for 3. The codes 4 and 5
    // stand for a failed listen or accept.
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"signed_in\":true}}\n";
    ::send(conn, answer, sizeof answer - 1, MSG_NOSIGNAL);
    return n > 0 ? 3 : 0;
  });
  try {
    localAgentCall("auth.status", nullptr, 5s);
    ADD_FAILURE() << "the stranger was believed";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, errNoAgent)) << e.what();
  }
  EXPECT_EQ(stranger.Wait(), 0) << "3: the request reached the other user's socket";
}

TEST(SameAccount, ComparesTheAddressThenEmailsElseTenants) {
  const base::Json signedIn = {{"signed_in", true},
                               {"email", "A@Example.test"},
                               {"tenant", "Acme"},
                               {"api", "https://CP.example.test/ "}};
  struct Case {
    const char* label;
    std::string api;
    base::Json whoami;
    std::optional<base::Json> status;
    bool same;
  };
  // Works on a copy, so signedIn stays as it is for the other cases. In a JSON merge patch a null
  // removes the member: with({{"email", nullptr}}) yields a status that has no email at all, not
  // one whose email is null.
  auto with = [&](base::Json patch) {
    base::Json s = signedIn;
    s.merge_patch(patch);
    return s;
  };
  const Case cases[] = {
      {"same e-mail, address differing in case and a trailing slash", " https://cp.example.test//",
       {{"email", "a@example.test "}}, signedIn, true},
      {"the e-mails decide alone", "https://cp.example.test",
       {{"email", "b@example.test"}, {"tenant_name", "Acme"}}, signedIn, false},
      {"the e-mails decide alone, tenants differing", "https://cp.example.test",
       {{"email", "a@example.test"}, {"tenant_name", "Other"}}, signedIn, true},
      {"without the agent's e-mail: tenant_name", "https://cp.example.test",
       {{"email", "a@example.test"}, {"tenant_name", "ACME"}, {"tenant", "other"}},
       with({{"email", nullptr}}), true},
      {"without the command line's e-mail: tenant_name", "https://cp.example.test",
       {{"tenant_name", "acme/"}}, signedIn, true},
      {"tenant when tenant_name is empty", "https://cp.example.test",
       {{"tenant_name", ""}, {"tenant", "acme"}}, signedIn, true},
      {"another tenant", "https://cp.example.test", {{"tenant_name", "Other"}}, signedIn, false},
      {"no tenant on either side", "https://cp.example.test", base::Json::object(),
       with({{"email", nullptr}, {"tenant", nullptr}}), false},
      {"a whoami that is not an object", "https://cp.example.test", "acme", signedIn, false},
      {"a tenant that is a number", "https://cp.example.test", {{"tenant", 42}},
       with({{"tenant", "42"}}), true},
      {"another address", "https://other.example.test", {{"email", "a@example.test"}}, signedIn,
       false},
      {"an empty command-line address", "", {{"email", "a@example.test"}},
       with({{"api", ""}}), false},
      {"not signed in", "https://cp.example.test", {{"email", "a@example.test"}},
       with({{"signed_in", false}}), false},
      {"signed_in not the boolean true", "https://cp.example.test",
       {{"email", "a@example.test"}}, with({{"signed_in", "true"}}), false},
      {"no agent status", "https://cp.example.test", {{"email", "a@example.test"}},
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sameAccount(c.api, c.whoami, c.status), c.same);
  }
}

class AgentIsOursTest : public velx::testing::ProfileEnvTest {
 protected:
  void SetUp() override {
    ProfileEnvTest::SetUp();
    env.Set("VELX_AGENT_SOCKET", fake.Path());
    cp.Route("POST", "/v1/auth/whoami",
             velx::testing::JsonReply(200, {{"email", "a@example.test"}, {"tenant_name", "acme"}}));
  }

  // agentIsOurs of a run with the global flags given, and what it printed.
  std::pair<bool, std::string> ask(const std::string& output = "table", bool quiet = false) {
    std::ostringstream out, err;
    app a(BuildInfo{}, out, err);
    a.g.apiBase = cp.Base();
    a.g.token = "tok";
    // The parameter called output doesn't get in the way here: before :: C++ looks up only
    // namespaces and types.
    a.printer = output::Printer{&out, output, quiet, {}};
    bool ours = a.agentIsOurs(*a.api());
    // The notice belongs on the normal output; even when a step fails, nothing may reach the error
    // stream.
    EXPECT_EQ(err.str(), "");
    return {ours, out.str()};
  }

  FakeAgent fake;
  velx::testing::FakeControlPlane cp;
};

TEST_F(AgentIsOursTest, AnAgentOfAnotherAccountGetsANoticeUnlessQuietOrJSON) {
  fake.SignedIn("b@example.test", cp.Base());
  const std::string notice = "the Vellumix app on this computer is signed in to another account "
                             "(b@example.test at " + cp.Base() +
                             "); doing this on the control plane instead\n";
  EXPECT_EQ(ask(), std::make_pair(false, notice));
  // Quiet and JSON output suppress only the notice; the answer itself stays false.
  EXPECT_EQ(ask("table", true), std::make_pair(false, std::string()));
  EXPECT_EQ(ask("json"), std::make_pair(false, std::string()));
}

TEST_F(AgentIsOursTest, IsQuietlyNotOursWhenAStepFails) {
  struct Case {
    const char* label;
    std::function<void(FakeAgent&, velx::testing::FakeControlPlane&)> arrange;
    bool ours;
  };
  const Case cases[] = {
      {"the same account",
       [](FakeAgent& f, auto& c) { f.SignedIn("A@example.test", c.Base() + "/"); }, true},
      {"signed out", [](FakeAgent& f, auto& c) { f.SignedOut(c.Base()); }, false},
      {"an old agent without auth.status", [](FakeAgent&, auto&) {}, false},
      {"whoami refused",
       [](FakeAgent& f, auto& c) {
         // The agent holds the same account as the command line here, so the 401 alone is what
         // makes the answer false. The new route takes the place of the one from SetUp.
         f.SignedIn("a@example.test", c.Base());
         c.Route("POST", "/v1/auth/whoami", velx::testing::JsonReply(401, {{"detail", "no"}}));
       },
       false},
      // Last: the fake stays stopped.
      {"no agent", [](FakeAgent& f, auto&) { f.Stop(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange(fake, cp);
    EXPECT_EQ(ask(), std::make_pair(c.ours, std::string()));
  }
}

// The built agent, started by the test on a socket of its own and enrolled against a fake
// control plane: what agentIsOurs makes of its real auth.status.
class AgentIsOursWithTheAgentTest : public velx::testing::ProfileEnvTest {
 protected:
  void SetUp() override {
    ProfileEnvTest::SetUp();
    socket = agentHome / "a.sock";
    env.Set("VELX_AGENT_SOCKET", socket);
    // Enrolling hands out two tokens. The handler below knows the agent by the cli one, velx_ctok,
    // while ask() uses "tok".
    cp.Route("POST", "/v1/auth/enroll",
             velx::testing::JsonReply(
                 200, {{"desktop", {{"token", "velx_dtok"}, {"id", 41}, {"expires_at", ""}}},
                       {"cli", {{"token", "velx_ctok"}}},
                       {"email", "b@example.test"},
                       {"tenant_name", "acme"}}));
    cp.Route("DELETE", "/v1/auth/tokens/**", velx::testing::Reply{204, "", {}, {}});
    cp.Route("POST", "/v1/auth/whoami", [this](const velx::testing::RecordedRequest& r) {
      // The agent's own sign-out asks too, with its command-line token.
      if (r.Header("Authorization") == "Bearer velx_ctok") {
        return velx::testing::JsonReply(200, {{"email", "b@example.test"}});
      }
      std::lock_guard lock(whoamiMu);
      return velx::testing::JsonReply(200, {{"email", whoamiEmail}});
    });
    velx::testing::ProgramOptions o;
    o.home = agentHome.path();
    o.env["VELX_AGENT_SOCKET"] = socket;
    // RunProgram returns only when the program has ended, so it needs a thread of its own. Without
    // launch::async the start could be put off until get(), and the loop below would wait for an
    // agent that was never launched.
    resident = std::async(std::launch::async, [o] {
      return velx::testing::RunProgram(
          velx::testing::ProgramPath(velx::testing::Edition::kHosted, "velx-agent"), {}, o);
    });
    const auto until = steady::now() + 20s;
    // Any failure counts as not ready yet and is retried after 10 ms. The first answer leaves
    // SetUp through the return, so FAIL is reached only once the 20 s are over.
    while (steady::now() < until) {
      try {
        localAgentCall("agent.version", nullptr, 2s);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    FAIL() << "the agent did not answer on " << socket;
  }

  void TearDown() override {
    try {
      // The test holds no process id for the agent, so it connects once more and asks the system
      // who is at the other end of the socket. If nothing listens, there is nobody to signal.
      platform::Fd fd = platform::UnixConnect(socket, 2s);
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        ::kill(cred.pid, SIGTERM);
      }
    } catch (const std::exception&) {
    }
    if (resident.valid()) {
      // Waits for the process to end, which the SIGTERM above brings about. Exit code 0 is
      // required, so the agent has to treat that signal as a normal shutdown.
      velx::testing::ProgramResult ended = resident.get();
      EXPECT_EQ(ended.exitCode, 0) << ended;
    }
  }

  std::pair<bool, std::string> ask(const std::string& output = "table", bool quiet = false) {
    std::ostringstream out, err;
    app a(BuildInfo{}, out, err);
    a.g.apiBase = cp.Base();
    a.g.token = "tok";
    a.printer = output::Printer{&out, output, quiet, {}};
    return {a.agentIsOurs(*a.api()), out.str()};
  }

  TempDir agentHome;
  std::string socket;
  velx::testing::FakeControlPlane cp;
  std::mutex whoamiMu;  // guards whoamiEmail, read by the control plane's thread
  std::string whoamiEmail = "b@example.test";
  // Declared last and so destroyed first: a future from std::async waits for its task in its
  // destructor, which keeps the home directory and the control plane alive until the agent's
  // process is gone.
  std::future<velx::testing::ProgramResult> resident;
};

TEST_F(AgentIsOursWithTheAgentTest, OursOnlyForTheAccountItIsSignedInTo) {
  EXPECT_EQ(ask(), std::make_pair(false, std::string())) << "signed out";
  localAgentCall("auth.enroll", {{"code", "velx-ABCD-2345"}, {"api", cp.Base()}}, 30s);

  EXPECT_EQ(ask(), std::make_pair(true, std::string()));
  {
    // Only the command line's account changes; the agent stays enrolled as before. The same
    // running agent therefore turns from ours into another account's.
    std::lock_guard lock(whoamiMu);
    whoamiEmail = "a@example.test";
  }
  const std::string notice = "the Vellumix app on this computer is signed in to another account "
                             "(b@example.test at " + cp.Base() +
                             "); doing this on the control plane instead\n";
  EXPECT_EQ(ask(), std::make_pair(false, notice));
  EXPECT_EQ(ask("table", true), std::make_pair(false, std::string()));
  EXPECT_EQ(ask("json"), std::make_pair(false, std::string()));

  localAgentCall("auth.signout", nullptr, 30s);
  // The accounts would still differ, but a signed-out agent has none to name, so the answer is
  // false without a notice.
  EXPECT_EQ(ask(), std::make_pair(false, std::string())) << "signed out again";
}

}  // namespace
}  // namespace velx::cmd
