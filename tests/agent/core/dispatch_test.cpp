#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "agent/core/agent.h"
#include "agentsock/socket_path.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/build_info.h"
#include "platform/constants.h"
#include "rig/fake_volumes_services.h"
#include "rig/serving_agent.h"

namespace velx::agent {
namespace {

using testing::lineClient;
using testing::ServingAgent;

// Records what the agent asks of the busy counts and of automatic reports.
struct recordingOps : BusyOps {
  void begin(std::string_view method) override {
    std::lock_guard lock(mu);
    ++running[std::string(method)];
  }
  void end(std::string_view method) override {
    std::lock_guard lock(mu);
    --running[std::string(method)];
  }
  int count(const std::string& method) {
    std::lock_guard lock(mu);
    return running[method];
  }
  std::mutex mu;
  std::map<std::string, int> running;
};

struct recordingReports : Reporter {
  void autoReport(const base::Context&, std::string_view where, const std::exception_ptr& err,
                  std::string_view trace) override {
    std::lock_guard lock(mu);
    reports.push_back({std::string(where), base::Message(err), std::string(trace)});
  }
  struct report {
    std::string where, message, trace;
  };
  std::mutex mu;
  std::vector<report> reports;
};

class DispatchTest : public ServingAgent {
 protected:
  void SetUp() override {
    ServingAgent::SetUp();
    environment.ops = ops;
    environment.reports = reports;
    beforeServe = [](Agent& a) {
      a.addLocal("test.crash", [](const base::Context&, const base::Json&) -> base::OrderedJson {
        throw std::out_of_range("vector index 3 of 2");
      });
      a.addLocal("test.fail", [](const base::Context&, const base::Json&) -> base::OrderedJson {
        throw localError("the disk is full");
      });
    };
  }
  std::shared_ptr<recordingOps> ops = std::make_shared<recordingOps>();
  std::shared_ptr<recordingReports> reports = std::make_shared<recordingReports>();
};

TEST_F(DispatchTest, AHandlerFaultIsAnInternalErrorAndTheAgentServesOn) {
  start();
  lineClient client(socketPath);
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":1,"method":"test.crash"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,)"
                            R"("message":"internal error in test.crash: vector index 3 of 2"}})"));
  EXPECT_EQ(ops->count("test.crash"), 0);
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0].where, "test.crash");
  EXPECT_EQ(reports->reports[0].message, "internal error in test.crash: vector index 3 of 2");
  EXPECT_FALSE(reports->reports[0].trace.empty());
  // One log entry: the fault, then its backtrace on the following lines.
  const std::string log = lines.all();
  const auto at = log.find("panic in test.crash: vector index 3 of 2\n");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(reports->reports[0].trace, at), std::string::npos);
  EXPECT_NE(agent->calls.text().find("error: internal error in test.crash"), std::string::npos);

  EXPECT_TRUE(
      client.call(R"({"jsonrpc":"2.0","id":2,"method":"agent.version"})").contains("result"));
}

TEST_F(DispatchTest, RecordsEveryCallAndFilesLocalFailures) {
  start();
  lineClient client(socketPath);
  client.call(R"({"jsonrpc":"2.0","id":1,"method":"test.fail","params":{"secret":"hunter2"}})");
  // The home folder is missing, so the save fails; the failure is the user's own report's and is
  // not filed.
  client.call(R"({"jsonrpc":"2.0","id":2,"method":"diagnostics.save"})");
  client.call(R"({"jsonrpc":"2.0","id":3,"method":"agent.version"})");
  client.call(R"({"jsonrpc":"2.0","id":4,"method":"volumes.list"})");  // signed out

  const std::string calls = agent->calls.text();
  EXPECT_NE(calls.find("test.fail"), std::string::npos);
  EXPECT_NE(calls.find("diagnostics.save"), std::string::npos);
  EXPECT_NE(calls.find("agent.version"), std::string::npos);
  EXPECT_EQ(calls.find("volumes.list"), std::string::npos) << "a refusal is no call";
  EXPECT_EQ(calls.find("hunter2"), std::string::npos) << "parameters are never recorded";
  const std::string failures = agent->failures.text();
  EXPECT_NE(failures.find("test.fail: the disk is full"), std::string::npos);
  EXPECT_EQ(failures.find("diagnostics.save"), std::string::npos);
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0].where, "test.fail");
  EXPECT_EQ(lines.all().find("hunter2"), std::string::npos);
}

// The reply line of a request on the socket's path through the agent, without the socket.
std::string replyLine(Agent& a, const std::string& method, const base::Json& id) {
  return encodeResponse(a.Handle(base::Context::Background(), nullptr,
                                 Request{"2.0", id, method, base::Json::object()}));
}

TEST_F(DispatchTest, AFixedAnswerIsWrittenAsAHandlerReturningItIs) {
  // Values the writer must get right: escapes, text beyond ASCII, numbers of every kind, nesting,
  // members in the order given, and null (a reply with neither result nor error).
  const base::OrderedJson answers[] = {
      {{"version", "1.2.3"}, {"os", "linux"}, {"arch", "amd64"}, {"socket", "/run/user/0/a.sock"}},
      {{"z", 1}, {"a", base::OrderedJson::array({-7, 2.5, 1e300, 18446744073709551615u})}},
      {{"text", "tab\t quote\" back\\ nul\x01 \u00e9\u2028\U0001F600"}},
      {{"empty", base::OrderedJson::object()}, {"list", base::OrderedJson::array()}},
      "just text",
      nullptr,
  };
  beforeServe = [previous = beforeServe, &answers](Agent& a) {
    previous(a);
    for (std::size_t i = 0; i < std::size(answers); ++i) {
      a.addFixedLocal("test.fixed" + std::to_string(i), answers[i]);
      a.addLocal("test.general" + std::to_string(i),
                 [answer = answers[i]](const base::Context&, const base::Json&) { return answer; });
    }
  };
  start();
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(answers[i].dump());
    for (const base::Json& id : {base::Json(7), base::Json("seven"), base::Json()}) {
      EXPECT_EQ(replyLine(*agent, "test.fixed" + std::to_string(i), id),
                replyLine(*agent, "test.general" + std::to_string(i), id));
    }
  }
  // On the socket too, and counted and recorded as any local method.
  lineClient client(socketPath);
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":1,"method":"test.fixed0"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":1,"result":{"version":"1.2.3","os":"linux",)"
                            R"("arch":"amd64","socket":"/run/user/0/a.sock"}})"));
  {
    std::lock_guard lock(ops->mu);
    EXPECT_TRUE(ops->running.contains("test.fixed0"));
    EXPECT_EQ(ops->running["test.fixed0"], 0);
  }
  EXPECT_NE(agent->calls.text().find("test.fixed0"), std::string::npos);
  EXPECT_THROW(agent->addFixedLocal("test.fixed0", nullptr), std::logic_error);

  // agent.version's bytes are those of its answer written on each call.
  const base::OrderedJson version = {{"version", base::BuildVersion()},
                                     {"os", platform::PlatformOS()},
                                     {"arch", platform::PlatformArch()},
                                     {"socket", agentsock::SocketPath().string()}};
  Response general;
  general.id = 3;
  general.result = version;
  EXPECT_EQ(replyLine(*agent, "agent.version", 3), encodeResponse(general));
}

TEST_F(DispatchTest, RefusesPassThroughRowsWithoutTheRightSignIn) {
  start();
  lineClient client(socketPath);
  EXPECT_EQ(
      client.call(R"({"jsonrpc":"2.0","id":1,"method":"volumes.list"})"),
      base::ParseJSON(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,)"
                      R"j("message":"this computer is not signed in (auth.enroll first)"}})j"));
  // auth.status is the agent's own and answers signed out.
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":2,"method":"auth.status"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":2,"result":)"
                            R"({"signed_in":false,"api":"https://cp.example"}})"));

  SavedToken customer{"tok", 5, "ann@example.com", "acme", false, "https://cp.example", "", ""};
  agent->setSession(customer);
  EXPECT_EQ(
      client.call(R"({"jsonrpc":"2.0","id":3,"method":"admin.users.delete",)"
                  R"("params":{"user_id":9}})"),
      base::ParseJSON(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,)"
                      R"("message":"operator commands are not available to this account"}})"));
  // Neither refusal is a call of the control plane.
  EXPECT_EQ(agent->calls.text().find("volumes.list"), std::string::npos);
  EXPECT_EQ(agent->calls.text().find("admin.users.delete"), std::string::npos);
  EXPECT_EQ(agent->failures.text(), "");
}

TEST_F(DispatchTest, AServicesFailureIsTheLocalMethodsAnswer) {
  // Volumes whose orphan listing fails: its sentence is the answer, as any local failure's.
  struct failingOrphans : testing::FakeVolumesServices {
    base::OrderedJson applianceOrphans(const base::Context&, const base::Json&) override {
      throw localError("appliance.orphans: the engine could not list its containers");
    }
  };
  environment.volumes = std::make_shared<failingOrphans>();
  start();
  lineClient client(socketPath);
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":1,"method":"appliance.orphans"})"),
            base::ParseJSON(
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,)"
                R"("message":"appliance.orphans: the engine could not list its containers"}})"));
  EXPECT_EQ(agent->localNames().size(), 46u + 2u);  // the table and the test's two
}

TEST_F(DispatchTest, SubscribingTwiceStillGivesOneCopyOfEachEvent) {
  start();
  lineClient client(socketPath);
  const std::string subscribe = R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})";
  ASSERT_EQ(client.call(subscribe)["result"], base::ParseJSON(R"({"subscribed":true})"));
  ASSERT_EQ(client.call(subscribe)["result"], base::ParseJSON(R"({"subscribed":true})"));
  agent->Publish("vm.progress", {{"step", "start"}, {"message", "starting"}});
  EXPECT_EQ(client.readLine(), R"({"jsonrpc":"2.0","result":{"step":"start","message":"starting"},)"
                               R"("event":"vm.progress"})");
  // The next line answers the next request: no second copy came between.
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":2,"method":"agent.version"})")["id"], 2);

  // A closed subscriber drops out once its reader has ended.
  ::shutdown(client.fd(), SHUT_RDWR);
  lineClient other(socketPath);
  ASSERT_TRUE(other.call(subscribe).contains("result"));
  agent->Publish("mount.changed", base::OrderedJson::array());
  EXPECT_EQ(other.readLine(), R"({"jsonrpc":"2.0","result":[],"event":"mount.changed"})");
}

TEST_F(DispatchTest, AConnectionThatSubscribesAndLeavesAtOnceIsLetGo) {
  start();
  auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = openFiles();
  // Each connection is gone, often before its request's task has run.
  for (int i = 0; i < 32; ++i) {
    lineClient client(socketPath);
    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})"
                            "\n"));
  }
  // Once every connection has ended, the agent holds none of them for its events.
  // The count judged is the one the wait saw: a second look could catch a file another of
  // the agent's tasks holds for a moment.
  const auto until = std::chrono::steady_clock::now() + testing::kPatience;
  auto open = openFiles();
  while (open > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    open = openFiles();
  }
  EXPECT_LE(open, before);
}

// noteReach, watched through a subscriber on one end of a socket pair.
class ReachTest : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    Options opts;
    opts.APIBase = "https://cp.example";
    Environment e;
    e.clock = &clock;
    agent = New(std::make_shared<testing::memoryStore>(), Logger(), opts, e);
    agent->setSession({"tok", 5, "ann@example.com", "acme", false, "https://cp.example", "", ""});
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    agent->subscribe(std::make_shared<subscriber>(platform::Fd(sv[0]), std::chrono::seconds(5)));
    peer.reset(sv[1]);
  }

  // The next event line.
  base::Json nextEvent() {
    std::string line;
    char c = 0;
    while (::recv(peer.get(), &c, 1, 0) == 1 && c != '\n') line += c;
    return base::ParseJSON(line);
  }

  static std::exception_ptr connectFailure(const std::string& cause) {
    return std::make_exception_ptr(
        api::ConnectError("https://cp.example", std::make_exception_ptr(base::Error(cause))));
  }

  base::FakeClock clock;
  std::unique_ptr<Agent> agent;
  platform::Fd peer;
};

TEST_F(ReachTest, KeepsTheUnreachableRecordAndAnnouncesItsComingAndGoing) {
  std::shared_ptr<const Session> s = agent->current();
  const base::TimePoint first = clock.Now();
  agent->noteReach(*s, connectFailure("connection refused"));
  base::Json event = nextEvent();
  EXPECT_EQ(event["event"], "auth.changed");
  EXPECT_EQ(
      event["result"]["control_plane"],
      base::Json({{"api", "https://cp.example"},
                  {"reachable", false},
                  {"since", base::FormatRFC3339(first)},
                  {"cause", "connection refused"},
                  {"message", unreachableMessage("https://cp.example", "connection refused")}}));

  // A second failure only updates the cause; time-outs and the front door leave the record.
  clock.Advance(std::chrono::minutes(1));
  agent->noteReach(*s, connectFailure("no route to host"));
  agent->noteReach(
      *s, std::make_exception_ptr(api::TimeoutError("GET", "/v1/volumes", std::chrono::seconds(30),
                                                    std::chrono::seconds(30))));
  agent->noteReach(*s, std::make_exception_ptr(api::Error(503, "(no detail)", "/v1/x", true)));
  auto r = agent->unreachable();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Since, first);
  EXPECT_EQ(r->Cause, "no route to host");

  // An answer of the control plane, even a refusal, clears it, and that is announced.
  agent->noteReach(*s, std::make_exception_ptr(api::Error(404, "no such volume", "/v1/x", false)));
  event = nextEvent();
  EXPECT_EQ(event["event"], "auth.changed");
  EXPECT_FALSE(event["result"].contains("control_plane"));
  EXPECT_EQ(event["result"]["signed_in"], true);
  EXPECT_FALSE(agent->unreachable());

  agent->noteReach(*s, connectFailure("connection refused"));
  EXPECT_EQ(nextEvent()["result"]["control_plane"]["since"], base::FormatRFC3339(clock.Now()));
  agent->noteReach(*s, nullptr);
  EXPECT_FALSE(nextEvent()["result"].contains("control_plane"));
}

TEST_F(ReachTest, EachSignInHasItsOwnOfflineAnswersAndAFailedOneChangesNothing) {
  std::shared_ptr<const Session> s = agent->current();
  ASSERT_TRUE(s);
  // 8 bytes of the SHA-256 of "https://cp.example\0acme\0ann@example.com".
  EXPECT_EQ(s->Client->OfflineDir, (dataDir() / "offline" / "40a0b11c68cd3a3f").string());
  EXPECT_EQ(s->Email, "ann@example.com");

  SavedToken lostCA{
      "tok2", 6, "bob@example.com", "acme", true, "https://cp.example", "", (tmp / "gone/ca.pem")};
  EXPECT_THROW(agent->setSession(lostCA), base::Error);
  EXPECT_EQ(agent->current(), s);
}

}  // namespace
}  // namespace velx::agent
