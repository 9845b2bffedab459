/*
 * Drives the bridge between the window's page and the app, with a fake window and a fake agent
 * connection in place of the real ones. A page call enters through the function bound to the
 * window, goes to the app with an id, and comes back as a script that settles that id with a value
 * or an error; events leave as scripts of their own. The window collects the scripts in order, so
 * a test counts those already there and waits for the next. Some checks call the argument and
 * settling functions directly, where exact text matters.
 */
#include "winui/app.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentsock/socket_path.h"
#include "base/errors.h"
#include "platform/host.h"
#include "support/temp_dir.h"
#include "winui/fake_window.h"

namespace velx::winui {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;

constexpr bool kSelfHosted = std::string_view(VELX_TEST_EDITION) == "selfhosted";

// An agent connection that records each call and answers with a fixed result or failure.
class FakeCaller : public AgentCaller {
 public:
  struct Call {
    std::string method;
    std::string params;
    base::Duration limit;
  };
  std::string call(std::string_view method, std::string_view params,
                   base::Duration limit) override {
    std::lock_guard lock(mu);
    // The views are copied, as their text need not outlive the call. The record is made before
    // failure is thrown, so a refused call is counted too.
    calls.push_back({std::string(method), std::string(params), limit});
    if (failure) std::rethrow_exception(failure);
    return result;
  }
  std::mutex mu;
  std::vector<Call> calls;
  std::string result = R"({"ok":true})";
  // Null means that call answers with result.
  std::exception_ptr failure;
};

// A refusal wrapped as the connection code would: inside the catch block, so it keeps its type.
std::exception_ptr wrappedRefusal() {
  try {
    throw agentError(-32002, "no");
  } catch (const std::exception& e) {
    return std::make_exception_ptr(base::Wrap("connecting", e));
  }
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_shared<FakeWindow>();
    a = std::make_unique<app>(Options{.Version = "9.8.7", .Enroll = "ABCD-1234"}, window);
    // The handler looks up a at each call, so it must not run before the app is made or after it
    // is gone.
    window->bind([this](std::int64_t id, std::string name, std::string args) {
      a->invoke(id, std::move(name), std::move(args));
    });
  }

  // The script that settles one page call made through the host function.
  std::string callScript(const std::string& name, const std::string& argsJSON) {
    // Asked for none, waitScripts gives the scripts so far. The call's own script is then the one
    // at index before; if it does not come, "" fails the comparison instead of a read past the
    // end.
    std::size_t before = window->waitScripts(0).size();
    window->invoke(7, name, argsJSON);
    std::vector<std::string> scripts = window->waitScripts(before + 1);
    return scripts.size() > before ? scripts[before] : "";
  }

  std::shared_ptr<FakeWindow> window;
  std::unique_ptr<app> a;
};

TEST_F(AppTest, SettleAndEmitWriteExactScripts) {
  struct Case {
    const char* label;
    std::string value;
    std::exception_ptr error;
    std::string want;
  };
  // A value goes into the script as it came: 1.50 keeps its zero and the line break stays. That is
  // why it must be checked as JSON first: {}); x({ pasted in would give
  // window.__velxSettle(1,true,{}); x({}) and run x. Status 0 is left out of a refusal, while data
  // null is written though absent data is not. The refusal inside another error keeps its own code
  // and message, without "connecting".
  const Case cases[] = {
      {"a value", R"({"a":1})", nullptr, R"(window.__velxSettle(1,true,{"a":1}))"},
      {"raw JSON as it came", "{ \"b\": 2,\n \"a\": 1.50 }", nullptr,
       "window.__velxSettle(1,true,{ \"b\": 2,\n \"a\": 1.50 })"},
      {"a refusal", "",
       std::make_exception_ptr(
           agentError(-32001, "this computer is not signed in (auth.enroll first)")),
       R"js(window.__velxSettle(1,false,{"code":-32001,"message":"this computer is not signed in (auth.enroll first)"}))js"},
      {"a refusal with status and data", "",
       std::make_exception_ptr(agentError(-32000, "busy", 409, base::Json{{"retry", 5}})),
       R"(window.__velxSettle(1,false,{"code":-32000,"message":"busy","status":409,"data":{"retry":5}}))"},
      {"a refusal with data null", "",
       std::make_exception_ptr(agentError(-32000, "x", 0, base::Json(nullptr))),
       R"(window.__velxSettle(1,false,{"code":-32000,"message":"x","data":null}))"},
      {"a refusal inside another error", "", wrappedRefusal(),
       R"(window.__velxSettle(1,false,{"code":-32002,"message":"no"}))"},
      {"a sentence", "", std::make_exception_ptr(base::Error(R"(can't open "x" <now>)")),
       R"(window.__velxSettle(1,false,"can't open \"x\" \u003cnow\u003e"))"},
      {"something thrown that is no exception", "", std::make_exception_ptr(42),
       R"(window.__velxSettle(1,false,"unknown error"))"},
      {"an empty answer", "", nullptr,
       R"(window.__velxSettle(1,false,"the agent's answer was not readable"))"},
      {"an answer that is not JSON", "{\"a\":", nullptr,
       R"(window.__velxSettle(1,false,"the agent's answer was not readable"))"},
      {"an answer that would be script", "{}); x({", nullptr,
       R"(window.__velxSettle(1,false,"the agent's answer was not readable"))"},
  };
  // Counts on through both loops, as the window keeps the earlier scripts: eleven settled cases,
  // so the first event waits for the twelfth.
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    a->settle(1, c.value, c.error);
    std::vector<std::string> scripts = window->waitScripts(++n);
    EXPECT_EQ(scripts.back(), c.want);
  }

  struct EventCase {
    const char* name;
    std::string payload;
    std::string want;
  };
  // An event has no failure form, so an empty or unreadable payload becomes null where settle
  // would report an error. The name is escaped as a JSON string.
  const EventCase events[] = {
      {"volumes.changed", R"([{"id":1}])", R"(window.__velxEmit("volumes.changed",[{"id":1}]))"},
      {"agent.starting", "", R"(window.__velxEmit("agent.starting",null))"},
      {"x\"y", "{}); x({", R"(window.__velxEmit("x\"y",null))"},
  };
  for (const EventCase& e : events) {
    SCOPED_TRACE(e.name);
    a->emit(e.name, e.payload);
    EXPECT_EQ(window->waitScripts(++n).back(), e.want);
  }
}

TEST_F(AppTest, RPCHandsOnTheMethodParametersAndLimit) {
  auto caller = std::make_shared<FakeCaller>();
  a->setConnection(caller);
  struct Case {
    std::string args;
    std::string wantParams;
    base::Duration wantLimit;
  };
  // The limit is in seconds: 0.5 gives 500ms. Zero, a negative number, text such as "30" and a
  // missing limit give 60s, and 1e300 stops at the largest duration instead of overflowing.
  // Parameters keep their own text, spaces included; left out they are empty, which differs from a
  // written null. The bracket inside the string "]" does not end the list.
  const Case cases[] = {
      {R"(["volumes.list",{},0])", "{}", 60s},
      {R"(["volumes.list",null,-5])", "null", 60s},
      {R"(["volumes.list",{"id": 3},0.5])", R"({"id": 3})", 500ms},
      {R"(["volumes.list",{},"abc"])", "{}", 60s},
      {R"(["volumes.list",{},"30"])", "{}", 60s},
      {R"(["volumes.list",[1,"]"],900])", R"([1,"]"])", 900s},
      {R"(["volumes.list"])", "", 60s},
      {R"(["volumes.list",{},1e300])", "{}", base::Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(a->handle("rpc", *rawArray(c.args)), R"({"ok":true})");
    ASSERT_FALSE(caller->calls.empty());
    EXPECT_EQ(caller->calls.back().method, "volumes.list");
    EXPECT_EQ(caller->calls.back().params, c.wantParams);
    EXPECT_EQ(caller->calls.back().limit, c.wantLimit);
  }

  // A refusal reaches the page as the agent's object; a result as it came.
  caller->failure = std::make_exception_ptr(agentError(-32601, "method not found"));
  EXPECT_EQ(callScript("rpc", R"(["nope.nope"])"),
            R"(window.__velxSettle(7,false,{"code":-32601,"message":"method not found"}))");
  caller->failure = nullptr;
  caller->result = R"([1, 2])";
  EXPECT_EQ(callScript("rpc", R"(["volumes.list",{}])"), "window.__velxSettle(7,true,[1, 2])");
}

TEST_F(AppTest, CallsThatFailBeforeTheAgentIsAsked) {
  auto caller = std::make_shared<FakeCaller>();
  struct Case {
    const char* label;
    std::string name;
    std::string args;
    bool connected;
    std::string wantSentence;
  };
  const Case cases[] = {
      {"no method", "rpc", R"(["",{}])", true, "rpc needs a method"},
      {"a method that is no text", "rpc", "[5]", true, "rpc needs a method"},
      {"no connection", "rpc", R"(["volumes.list"])", false,
       "the Vellumix background service is not connected"},
      {"arguments that are no list", "rpc", R"({"0":"volumes.list"})", true, "bad arguments"},
      {"arguments that are no JSON", "info", "[", true, "bad arguments"},
      {"an unknown call", "nope", "[]", true, "unknown bridge call nope"},
      {"a call of another letter case", "Info", "[]", true, "unknown bridge call Info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    a->setConnection(c.connected ? caller : nullptr);
    EXPECT_EQ(callScript(c.name, c.args),
              "window.__velxSettle(7,false,\"" + c.wantSentence + "\")");
  }
  // The caller is shared by the cases and was connected in all but one, so an empty record shows
  // that the refusals came first.
  EXPECT_TRUE(caller->calls.empty());

  // The host actions check their argument before they start anything.
  for (auto [name, sentence] : {std::pair{"openPath", "nothing to open"},
                                std::pair{"revealPath", " is not there"},
                                std::pair{"openURL", "not a web address"},
                                std::pair{"keyInfo", "not a volume name"},
                                std::pair{"copyKey", "not a volume name"},
                                std::pair{"runInstaller", "that is not an installer Vellumix downloaded"}}) {
    SCOPED_TRACE(name);
    // With no arguments each action reads an empty string. The sentence for revealPath starts with
    // a space because the empty path stands before it.
    EXPECT_EQ(callScript(name, "[]"),
              std::string("window.__velxSettle(7,false,\"") + sentence + "\")");
  }
}

TEST_F(AppTest, ArgumentsAreReadAsTheyCame) {
  struct Case {
    std::string args;
    std::size_t i;
    std::string want;
  };
  // keyInfo(5) sent straight to the host function reads as an empty owner.
  const Case cases[] = {
      {"[5]", 0, ""},      {R"(["5"])", 0, "5"}, {R"(["a\"b"])", 0, "a\"b"},
      {R"(["a"])", 1, ""}, {"[null]", 0, ""},    {R"([{"k":"v"}])", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Only a JSON string gives text, with its escapes undone; a number, null, an object or a
    // missing index gives "".
    EXPECT_EQ(argString(*rawArray(c.args), c.i), c.want);
  }
  const std::vector<std::string> raw = {R"("a,b")", R"({"x": [1, {"y": "]"}]})", "null", "-1.5e3"};
  // Elements are cut at the commas of the outer list only and keep their text; the blanks around
  // them go.
  EXPECT_EQ(rawArray(R"([ "a,b" , {"x": [1, {"y": "]"}]},null,-1.5e3 ])"), raw);
  EXPECT_EQ(rawArray("[]"), std::vector<std::string>{});
  // No list at all differs from an empty one, which lets the app answer "bad arguments".
  EXPECT_EQ(rawArray(R"({"a":1})"), std::nullopt);
}

TEST_F(AppTest, InfoVersionAndQuit) {
  velx::testing::TempDir dir;
  velx::testing::ScopedEnv env;
  env.Set("VELX_AGENT_SOCKET", dir / "agent.sock");
  // The order of the keys matters, as the whole script is compared as text; OrderedJson keeps them
  // as written.
  base::OrderedJson want = {{"version", "9.8.7"},
                            {"product", kSelfHosted ? "Vellumix Self-Hosted" : "Vellumix"},
                            {"self_hosted", kSelfHosted},
                            {"hostname", platform::Hostname()},
                            {"socket", dir / "agent.sock"},
                            {"enroll", "ABCD-1234"},
                            {"os", "linux"},
                            {"key_dir", kSelfHosted ? ".velx-selfhosted" : ".velx"},
                            {"command", kSelfHosted ? "velx-sh" : "velx"}};
  EXPECT_EQ(callScript("info", "[]"), "window.__velxSettle(7,true," + mustJSON(want) + ")");
  EXPECT_EQ(callScript("version", "[]"), R"(window.__velxSettle(7,true,"9.8.7"))");
  EXPECT_EQ(callScript("quit", "[]"), "window.__velxSettle(7,true,null)");
  EXPECT_EQ(window->quits(), 1);
}

TEST_F(AppTest, TrayStateKeepsTheLastWholeRecord) {
  EXPECT_EQ(a->trayState(), nullptr);
  EXPECT_EQ(callScript("trayState",
                       R"([{"connected":true,"signedIn":true,"engineKnown":true,)"
                       R"("engine":"Running","mounts":[{"name":"a&b","mountpoint":"/mnt/a"}],)"
                       R"("later":1}])"),
            "window.__velxSettle(7,true,null)");
  // A shared pointer to a const record: the test holds this one while later calls put new ones in
  // its place.
  std::shared_ptr<const TrayState> first = a->trayState();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->connected && first->signedIn && first->engineKnown);
  EXPECT_EQ(first->engine, "Running");
  ASSERT_EQ(first->mounts.size(), 1u);
  EXPECT_EQ(first->mounts[0].name, "a&b");
  EXPECT_EQ(first->mounts[0].mountpoint, "/mnt/a");

  // Missing and null keys take their empty values; the record held before stays whole.
  EXPECT_EQ(callScript("trayState", R"([{"connected":true,"engine":null}])"),
            "window.__velxSettle(7,true,null)");
  EXPECT_TRUE(a->trayState()->connected);
  EXPECT_FALSE(a->trayState()->signedIn);
  EXPECT_TRUE(a->trayState()->mounts.empty());
  EXPECT_EQ(first->engine, "Running");

  // Absent and null keys are accepted, but one value of the wrong type, even inside a mount,
  // refuses the whole record.
  for (const char* args :
       {"[]", "[null]", "[5]", R"(["x"])", R"([{"connected":"yes"}])", R"([{"engine":1}])",
        R"([{"mounts":{}}])", R"([{"mounts":[5]}])", R"([{"mounts":[{"name":3}]}])"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(callScript("trayState", args),
              R"(window.__velxSettle(7,false,"trayState needs the state"))");
  }
  // Still the record from before the refused ones: had one of them been stored with empty values,
  // connected would be false.
  EXPECT_TRUE(a->trayState()->connected);
}

}  // namespace
}  // namespace velx::winui
