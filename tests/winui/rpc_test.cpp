/*
 * Tests the app's connection to its agent at two levels. The client tests dial a fake agent on a
 * Unix socket and look at the request lines, the pairing of answers with calls by id, time limits,
 * events and hang-ups. The connect tests go in through the fake window's host function and read
 * the outcome from the scripts the app evaluates, so they wait for a number of scripts rather than
 * for a return value. Several of them run real processes, to check when the app starts an agent,
 * when it only waits for one, and that a started agent outlives it.
 */
#include "winui/rpc.h"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/processes.h"
#include "support/fake_agent.h"
#include "support/other_user.h"
#include "support/run_program.h"
#include "support/running_copy.h"
#include "support/temp_dir.h"
#include "winui/app.h"
#include "winui/fake_window.h"

namespace velx::winui {
namespace {

using namespace std::chrono_literals;
using velx::testing::AgentAnswer;
using velx::testing::FakeAgent;
using velx::winui::testing::FakeWindow;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;

// The failure of a call: the refusal's code (0 for a plain sentence) and its text.
struct outcome {
  std::int64_t code = 0;
  std::string text;
  // Lets a check compare code and text at once; the stream operator below prints both when they
  // differ.
  bool operator==(const outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const outcome& o) {
  return os << "{" << o.code << ", " << o.text << "}";
}

// The handler for agentError stands first because only it has a code to keep. A call that succeeds
// yields a text of its own, so a comparison fails readably instead of passing.
outcome failureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const agentError& e) {
    return {e.code, e.what()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
  return {0, "(no failure)"};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = client::dial(
        agent.Path(), 2s,
        [this](const std::string& name, const std::string& payload) {
          // Events may arrive on another thread while the test is waiting in a call, hence the
          // lock here and the atomic count of hang-ups.
          std::lock_guard lock(mu);
          events.push_back(name + " " + payload);
        },
        [this](client*, const std::exception_ptr&) { ++downs; });
  }
  // TearDown runs before the members are destroyed, so the connection is closed while the list,
  // mutex and counter its callbacks use still exist.
  void TearDown() override { c->close(); }

  FakeAgent agent;
  std::shared_ptr<client> c;
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> downs{0};
};

TEST_F(ClientTest, AnswersReachTheirCallsInAnyOrder) {
  // This answer is held back until Release names the request by its index.
  agent.On("first", AgentAnswer::Result({{"n", 1}}).Held());
  agent.On("second", AgentAnswer::Result({{"n", 2}}));
  auto first = std::async(std::launch::async, [&] { return c->call("first", "", 5s); });
  // The first request must have arrived before the second is sent, or the two could swap their ids
  // and the lines compared below.
  ASSERT_TRUE(agent.WaitForRequests(1));
  // Answered while the first call is still waiting, so answers must be paired by id and not by
  // order.
  EXPECT_EQ(c->call("second", R"({"a":1})", 5s), R"({"n":2})");
  agent.Release(0);
  EXPECT_EQ(first.get(), R"({"n":1})");
  auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].line, R"({"jsonrpc":"2.0","id":1,"method":"first"})");
  EXPECT_EQ(requests[1].line, R"({"jsonrpc":"2.0","id":2,"method":"second","params":{"a":1}})");
}

TEST_F(ClientTest, ParametersThatSayNothingAreLeftOut) {
  agent.On("m", AgentAnswer::Result(1));
  // The first three say nothing and must leave the member out altogether; [1] is passed on as it
  // stands.
  for (const char* params : {"", "null", "{}", "[1]"}) c->call("m", params, 5s);
  auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // Ids start at 1 for each connection and go up by one per call, so index 0 carries id 1.
    EXPECT_EQ(requests[i].line, base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"m"})", i + 1));
  }
  EXPECT_EQ(requests[3].line, R"({"jsonrpc":"2.0","id":4,"method":"m","params":[1]})");
}

// The raw answers have ids written into them, so the calls must keep this order: both is 1, blank
// 2, junk 3, late 4 and nothing 5.
TEST_F(ClientTest, RefusalsAndLostAnswers) {
  // Holds a result and an error at once; the error has to win.
  agent.On("both", AgentAnswer::Raw(
                       R"({"id":1,"result":{"ok":true},"error":{"code":-32002,"message":"no",)"
                       R"("status":409,"data":{"why":"full"}}})"
                       "\n"));
  agent.On("blank", AgentAnswer::Error(-32000, ""));
  // Two lines that must not settle the call: one is no JSON, the other has the id as the string
  // "3" where the request sent the number.
  agent.On("junk", AgentAnswer::Raw("not json\n{\"id\":\"3\",\"result\":1}\n"));
  agent.On("late", AgentAnswer::Result(1).After(300ms));
  agent.On("nothing", AgentAnswer::Raw("{\"id\":5}\n"));
  // Caught by hand because failureOf keeps only code and text, and status and data are checked
  // here too.
  try {
    c->call("both", "", 5s);
    ADD_FAILURE() << "a refusal was taken as an answer";
  } catch (const agentError& e) {
    EXPECT_EQ(e.code, -32002);
    EXPECT_EQ(std::string(e.what()), "no");
    EXPECT_EQ(e.status, 409);
    ASSERT_TRUE(e.data);
    EXPECT_EQ(e.data->dump(), R"({"why":"full"})");
  }
  // An empty message is replaced by a sentence naming the method and the code.
  EXPECT_EQ(failureOf([&] { c->call("blank", "", 5s); }),
            (outcome{-32000, "the agent refused blank (code -32000)"}));
  EXPECT_EQ(failureOf([&] { c->call("junk", "", 200ms); }),
            (outcome{0, "junk: no answer from the agent after 200ms"}));
  EXPECT_EQ(failureOf([&] { c->call("late", "", 100ms); }),
            (outcome{0, "late: no answer from the agent after 100ms"}));
  // The call gave up after 100 ms and its answer is due at 300 ms, so 400 ms more leaves about 200
  // ms to spare.
  std::this_thread::sleep_for(400ms);  // the late answer arrives and is dropped
  // An answer with neither result nor error counts as null. That it arrives at all shows that the
  // junk and the late answer did no harm to the connection.
  EXPECT_EQ(c->call("nothing", "", 5s), "null");
  EXPECT_FALSE(c->isClosed());
}

TEST_F(ClientTest, EventsGoToThePageAndNeverToACall) {
  // Carries id 2, the id of the very call that waits, since subscribing took 1. The event member
  // decides: it goes to the page and the call runs into its time limit.
  agent.On("wait", AgentAnswer::Raw(R"({"id":2,"event":"volume.changed","result":{"id":"v1"}})"
                                    "\n"));
  EXPECT_EQ(c->call("events.subscribe", "", 5s), R"({"subscribed":true})");
  EXPECT_EQ(failureOf([&] { c->call("wait", "", 200ms); }),
            (outcome{0, "wait: no answer from the agent after 200ms"}));
  // An event without a payload reaches the callback as the text "null".
  agent.Event("auth.changed", nullptr);
  for (int i = 0; i < 100 && events.size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{R"(volume.changed {"id":"v1"})", "auth.changed null"}));
}

TEST_F(ClientTest, AHangUpFailsEveryWaitingCallAndIsReportedOnce) {
  agent.On("wait", AgentAnswer::Silence());
  // The limit of 30 s is far beyond the test's length, so these calls can end only through the
  // hang-up.
  auto one = std::async(std::launch::async, [&] { return failureOf([&] { c->call("wait", "", 30s); }); });
  auto two = std::async(std::launch::async, [&] { return failureOf([&] { c->call("wait", "", 30s); }); });
  // Both calls have to be waiting before the agent stops; one made after the hang-up fails with
  // code 0, as checked further down.
  ASSERT_TRUE(agent.WaitForRequests(2));
  agent.Stop();
  EXPECT_EQ(one.get(), (outcome{-32603, "the agent connection closed"}));
  EXPECT_EQ(two.get(), (outcome{-32603, "the agent connection closed"}));
  EXPECT_TRUE(c->isClosed());
  // A call on a closed connection is turned down at once with a plain sentence, unlike the waiting
  // ones, which got code -32603.
  EXPECT_EQ(failureOf([&] { c->call("wait", "", 1s); }), (outcome{0, "the agent connection closed"}));
  // Closing what is already down must not report a second time, which the count then checks.
  c->close();
  EXPECT_EQ(downs.load(), 1);
}

TEST(ClientPeer, AnAgentOfAnotherUserGetsNothing) {
  if (auto why = velx::testing::AsOtherUser::Unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  // The other user has to create the socket in this folder, so it is opened to everyone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir / "o.sock";
  // The other user's agent: listens, takes one connection and says whether anything arrived.
  velx::testing::AsOtherUser other([path](const std::function<void()>& ready) {
    // Each failing step returns a number of its own (10 for bind, 11 for listen, 12 for the read),
    // which the last check of the test then shows.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no NUL; the zeroed address supplies it.
    path.copy(addr.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 10;
    ::chmod(path.c_str(), 0777);
    if (::listen(fd, 1) != 0) return 11;
    // Only now may the test dial: before listen a connection would be refused, and the failure
    // would be a different one.
    ready();
    int conn = ::accept(fd, nullptr, nullptr);
    char b;
    // A read of 0 means the app hung up without sending a byte, which is the point of the test.
    return ::read(conn, &b, 1) == 0 ? 0 : 12;
  });
  EXPECT_EQ(failureOf([&] { client::dial(path, 2s, nullptr, nullptr); }),
            (outcome{0, "dial unix " + path + ": the agent there runs as another user"}));
  EXPECT_EQ(other.Wait(), 0);
}

// connect over the app, with the waits shortened and the app folder in a temporary folder.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the variable naming an agent program, the app looks for velx-agent in programDir.
    env.Set("VELX_AGENT_SOCKET", dir / "a.sock").Unset("VELLUMIX_AGENT_EXE");
    settings.programDir = dir / "prog";
  }
  // Kept out of SetUp so that a test can change the environment and settings before the app is
  // made.
  void start() {
    a = std::make_unique<app>(Options{}, window, settings);
    window->bind([this](std::int64_t id, std::string name, std::string args) {
      a->invoke(id, std::move(name), std::move(args));
    });
  }
  // The script that settled connect (call id 1), with the events sent before it.
  std::vector<std::string> connect(std::size_t scripts) {
    // Uses call id 1, so further calls in a test begin at 2.
    window->invoke(1, "connect", "[]");
    return window->waitScripts(scripts);
  }
  std::string appLog() { return base::ReadFile(dir / "app.log"); }

  TempDir dir;
  ScopedEnv env;
  Settings settings = shortWaits();
  // Short enough that a test without an answering agent ends quickly. Tests that start a program
  // which really listens raise startWait again.
  static Settings shortWaits() {
    Settings s;
    s.redialInterval = 20ms;
    s.redialWindow = 100ms;
    s.startWait = 300ms;
    return s;
  }
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::unique_ptr<app> a;
};

TEST_F(ConnectTest, ConnectsOnceAndHearsWhenTheAgentGoes) {
  FakeAgent agent;
  env.Set("VELX_AGENT_SOCKET", agent.Path());
  start();
  EXPECT_EQ(connect(1)[0], R"(window.__velxSettle(1,true,{"connected":true,"started":false}))");
  agent.On("agent.version", AgentAnswer::Result({{"version", "1.2"}}));
  window->invoke(2, "rpc", R"(["agent.version"])");
  EXPECT_EQ(window->waitScripts(2)[1], R"(window.__velxSettle(2,true,{"version":"1.2"}))");
  // Connecting again over a live connection gives the same answer; the count of connections at the
  // end shows that nothing was dialled anew.
  window->invoke(3, "connect", "[]");
  auto scripts = window->waitScripts(3);
  EXPECT_EQ(scripts[2], R"(window.__velxSettle(3,true,{"connected":true,"started":false}))");
  agent.Stop();
  scripts = window->waitScripts(4);
  EXPECT_EQ(scripts[3], R"(window.__velxEmit("agent.down",{"message":"the agent connection closed"}))");
  // Read right after the script was seen, so the app has to let go of the connection before it
  // tells the page.
  EXPECT_EQ(a->connection(), nullptr);
  EXPECT_EQ(agent.Connections(), 1u);
}

TEST_F(ConnectTest, AMissingAgentProgramIsReportedAfterTheWaits) {
  start();
  // The agent's program was never put into programDir. Two scripts are due: the news that a start
  // is tried, then the refusal.
  auto scripts = connect(2);
  std::string socket = dir / "a.sock";
  EXPECT_EQ(scripts[0], R"(window.__velxEmit("agent.starting",null))");
  EXPECT_EQ(scripts[1],
            "window.__velxSettle(1,false,\"The Vellumix background service is not running and "
            "could not be started: " + dir / "prog/velx-agent" + " is missing.\")");
  std::string log = appLog();
  // Searched for instead of compared, because each entry has more text in front of the sentence.
  EXPECT_NE(log.find(" no agent answers on " + socket +
                     " and none runs in this session: starting one\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" the agent could not be started: " + dir / "prog/velx-agent" + " is missing\n"),
            std::string::npos)
      << log;
}

// An agent of this folder (a copy of python named velx-agent) that listens at path and, with
// hide, takes the name away again, so that nobody can reach it there; ready once it has.
struct ListeningAgent {
  // The script binds and listens, removes the name if asked, and only then creates the .ready
  // file, so whoever sees that file finds the socket in its final state. It sleeps for 30 s so
  // that the socket stays held during the test.
  ListeningAgent(const std::filesystem::path& file, const std::string& path, bool hide)
      : copy(file,
             {"-c", "import socket,os,sys,time\ns=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\n"
                    "s.listen(4)\nif sys.argv[2]=='1': os.unlink(sys.argv[1])\n"
                    "open(sys.argv[1]+'.ready','w').close()\ntime.sleep(30)",
              path, hide ? "1" : "0"},
             "/usr/bin/python3") {
    // Up to 500 rounds of 10 ms, so about 5 s for python to come up.
    for (int i = 0; i < 500 && !std::filesystem::exists(path + ".ready"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  velx::testing::RunningCopy copy;
};

TEST_F(ConnectTest, AnAgentOfThisFolderServingThisSocketButNotAnsweringIsWaitedForNotStarted) {
  // The process still holds the socket bound to this path, but the name is gone, so dialling fails
  // while the agent can be found among the processes.
  ListeningAgent silent(dir / "prog/velx-agent", dir / "a.sock", true);
  start();
  auto scripts = connect(1);
  // The 15 seconds are part of the sentence; the wait in this test is the shortened one.
  EXPECT_EQ(scripts[0], "window.__velxSettle(1,false,\"The Vellumix background service did not "
                        "answer within 15 seconds (" + dir / "a.sock" + ").\")");
  EXPECT_NE(appLog().find("one runs in this session: waiting"), std::string::npos);
  EXPECT_EQ(scripts.size(), 1u) << "the page heard of a start";
  // The output of a started agent goes to this file, so its absence is further proof that none was
  // started.
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log"));
}

TEST_F(ConnectTest, AnAgentOfThisFolderServingAnotherSocketDoesNotStopTheStart) {
  ListeningAgent other(dir / "prog/velx-agent", dir / "b.sock", false);
  // The app's socket name is held too, by a process of another program.
  ListeningAgent stranger(dir / "bin/python3", dir / "a.sock", true);
  start();
  // Neither process may hold up the start: one is the right program on another socket, the other a
  // different program on this one. How the start ended is not checked, as the program there is a
  // copy of python.
  auto scripts = connect(2);
  EXPECT_EQ(scripts[0], R"(window.__velxEmit("agent.starting",null))");
  EXPECT_NE(appLog().find(" and none runs in this session: starting one\n"), std::string::npos)
      << appLog();
  // The other agent's socket must still be there after the start.
  EXPECT_TRUE(std::filesystem::exists(dir / "b.sock"));
}

TEST_F(ConnectTest, AnAgentThatListensLateIsStartedInItsFolderWithItsOutputLogged) {
  std::string prog = dir / "bin/agent";
  base::MkdirAll(dir / "bin", 0700);
  // Prints its folder, then listens a moment later, as an agent restoring its sign-in would.
  base::WriteFileAtomic(prog,
                        "#!/bin/sh\npwd\necho started >&2\necho $$ > \"$0.pid\"\nsleep 0.2\n"
                        "exec python3 -c 'import socket,os,time\n"
                        "s=socket.socket(socket.AF_UNIX)\ns.bind(os.environ[\"VELX_AGENT_SOCKET\"])\n"
                        "s.listen(4)\nc=s.accept()\ntime.sleep(30)'\n",
                        0700);
  // Named by the variable, this program is used although programDir points to another folder.
  env.Set("VELLUMIX_AGENT_EXE", prog);
  // The script sleeps for 0.2 s and then has to load python, which the shortened 300 ms might not
  // cover.
  settings.startWait = 10s;
  start();
  auto scripts = connect(2);
  EXPECT_EQ(scripts[1], R"(window.__velxSettle(1,true,{"connected":true,"started":true}))");
  // The first line is what pwd printed, so the agent ran in its program's folder; the second came
  // from the error output. Both streams land in one file.
  EXPECT_EQ(base::ReadFile(dir / "agent.log"), dir / "bin\nstarted\n");
  // With WNOHANG, 0 would mean a child still running and -1 that there is none, so the agent must
  // not be a child of the app even while it runs.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of the app was left";
  // The shell wrote its own id, and exec keeps that id for python.
  pid_t pid = std::stoi(base::ReadFile(prog + ".pid"));
  // In a process group of its own, the agent is not hit by a signal sent to the app's group, such
  // as an interrupt from the terminal.
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  ::kill(pid, SIGKILL);
}

TEST_F(ConnectTest, TheRealAgentIsStartedAndOutlivesTheApp) {
  std::string agentProgram =
      velx::testing::ProgramPath(velx::testing::Edition::kHosted, "velx-agent");
  env.Set("VELLUMIX_AGENT_EXE", agentProgram).Set("HOME", dir.path());
  // These could lead the real agent to the user's own data, settings or session bus; without them
  // it falls back on HOME, which is the test's folder.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "LOCALAPPDATA", "VELLUMIX_DATA_DIR", "VELX_CONFIG_DIR",
                           "DBUS_SESSION_BUS_ADDRESS"}) {
    env.Unset(name);
  }
  settings.startWait = 30s;
  start();
  auto scripts = connect(2);
  EXPECT_EQ(scripts[1], R"(window.__velxSettle(1,true,{"connected":true,"started":true}))");
  window->invoke(2, "rpc", R"(["events.subscribe"])");
  EXPECT_EQ(window->waitScripts(3)[2], R"(window.__velxSettle(2,true,{"subscribed":true}))");
  window->invoke(3, "rpc", R"(["agent.version"])");
  scripts = window->waitScripts(4);
  // The answer names the socket it came through, so this is the agent started here and not another
  // one on the machine.
  EXPECT_NE(scripts[3].find(R"("socket":")" + dir / "a.sock" + "\""), std::string::npos)
      << scripts[3];
  a->closeConnection();
  a.reset();
  // Still there after the app went: a new connection is answered.
  auto c = client::dial(dir / "a.sock", 2s, nullptr, nullptr);
  EXPECT_NE(c->call("agent.version", "", 10s).find("\"version\""), std::string::npos);
  c->close();
  // The agent is no child of the test and its id is not known, so it is searched for and ended
  // here; otherwise it would go on running.
  for (const platform::ProcessEntry& p : platform::ListProcesses()) {
    auto held = platform::HeldProcess::Open(p.pid);
    if (!held || held->ProgramPath() != std::filesystem::path(agentProgram)) continue;
    std::string environ = base::ReadFile("/proc/" + std::to_string(p.pid) + "/environ");
    // The program's path alone could match an agent of another test run. The socket in its
    // environment is in this test's folder, so only that one is ended.
    if (environ.find("VELX_AGENT_SOCKET=" + dir / "a.sock") != std::string::npos) held->Kill();
  }
}

}  // namespace
}  // namespace velx::winui
