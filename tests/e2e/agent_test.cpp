// velx-agent runs as a process: its version and flags, the engine-folder record, and the
// resident agent's single instance on the socket and its end at SIGTERM.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/build_info.h"
#include "base/json.h"
#include "platform/net.h"
#include "resident_agent.h"
#include "support/fake_control_plane.h"
#include "support/other_user.h"
#include "support/run_program.h"
#include "support/running_copy.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace velx::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Edition;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::TempDir;
using Args = std::vector<std::string>;

class AgentTest : public ::testing::TestWithParam<Edition> {
 protected:
  std::string program() const { return testing::ProgramPath(GetParam(), "velx-agent"); }

  ProgramOptions options() const {
    ProgramOptions o;
    o.home = home.path();
    o.env["VELLUMIX_CONFIG_DIR"] = stateDir();
    o.env["VELX_AGENT_SOCKET"] = socket();
    for (const auto& [name, value] : extraEnv) o.env[name] = value;
    return o;
  }
  ProgramResult Run(const Args& args, ProgramOptions o) { return RunProgram(program(), args, o); }
  ProgramResult Run(const Args& args) { return Run(args, options()); }

  // Starts a resident agent on a task of its own and waits until its socket answers; the
  // future gives how it ended.
  std::future<ProgramResult> startResident() {
    auto ended = std::async(std::launch::async, [this] { return Run({}); });
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (int fd = dial(socket()); fd >= 0) {
        std::string reply = call(fd, R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})");
        ::close(fd);
        if (reply.find("\"result\"") != std::string::npos) return ended;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the agent did not answer on " << socket();
    return ended;
  }

  // Sends SIGTERM to the agent serving the socket, found by its peer credentials.
  void terminate() {
    int fd = dial(socket());
    ASSERT_GE(fd, 0);
    ucred cred{};
    socklen_t len = sizeof cred;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    ::close(fd);
    ASSERT_EQ(::kill(cred.pid, SIGTERM), 0);
  }

  // A saved sign-in in the token file, its authority's file caCert when not empty.
  void saveSignIn(const std::string& caCert = "") {
    fs::create_directories(stateDir());
    std::string saved = R"({"token":"tok","token_id":5,"email":"ann@example.com","tenant":"acme",)"
                        R"("is_admin":false,"api":"https://cp.example","expires_at":"")";
    if (!caCert.empty()) saved += R"(,"ca_cert":")" + caCert + "\"";
    testing::WriteFile(stateDir() + "/desktop-token.json", saved + "}");
  }

  // auth.status as the agent on the socket answers it.
  std::string authStatus() {
    int fd = dial(socket());
    EXPECT_GE(fd, 0);
    std::string status = call(fd, R"({"jsonrpc":"2.0","id":1,"method":"auth.status"})");
    ::close(fd);
    return status;
  }

  std::string stateDir() const { return home / "state"; }
  std::string socket() const { return home / "a.sock"; }
  std::string versionLine() const {
    return "velx-agent " + std::string(base::BuildVersion()) + "\n";
  }

  TempDir home;
  std::map<std::string, std::string> extraEnv;  // added to every run's environment
};

TEST_P(AgentTest, VersionAndFlags) {
  struct Case {
    Args args;
    int exit;
    std::string out;  // standard output, exactly
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"--version", "--bogus"}, 0, versionLine(), ""},
      {{"-version"}, 0, versionLine(), ""},
      {{"--bogus", "--version"},
       2,
       "",
       "flag provided but not defined: -bogus\nUsage of velx-agent:"},
      {{"-h"}, 0, "", "Usage of velx-agent:\n  -api string\n"},
      {{"--help"}, 0, "", "  -set-engine-dir string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_P(AgentTest, AControlPlaneAddressWithAPasswordIsRefused) {
  // From the flag or the environment: the password would reach every error and report.
  ProgramOptions o = options();
  o.env["VELX_API_BASE"] = "http://bob:Hunter2Pwd@127.0.0.1:9";
  for (const Args& args : {Args{}, Args{"--api", "http://bob:Hunter2Pwd@127.0.0.1:9"}}) {
    ProgramResult r = Run(args, o);
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.err, "velx-agent: --api \"http://bob:xxxxx@127.0.0.1:9\": must be a full http:// "
                     "or https:// URL\n");
  }
}

TEST_P(AgentTest, RecordsTheEngineFolder) {
  const std::string record = stateDir() + "/engine-dir";
  struct Case {
    std::string value;
    int exit;
    std::string want;  // the record; empty: none
  };
  const Case cases[] = {
      {"/data/engine", 0, "/data/engine\n"},         {"default", 0, ""},
      {"\"/data/quoted\\\\\"", 0, "/data/quoted\n"}, {"", 0, ""},
      {" /data/blanks/ ", 0, "/data/blanks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ProgramResult r = Run({"--set-engine-dir", c.value});
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    if (c.want.empty()) {
      EXPECT_FALSE(fs::exists(record));
    } else {
      EXPECT_EQ(testing::ReadFile(record), c.want);
    }
  }

  // A relative folder changes nothing.
  ProgramResult r = Run({"-set-engine-dir=relative/engine"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, "velx-agent: --set-engine-dir wants an absolute folder path\n");
  EXPECT_EQ(testing::ReadFile(record), "/data/blanks\n");
}

TEST_P(AgentTest, OneResidentAgentPerSocketUntilSIGTERM) {
  auto first = startResident();

  ProgramOptions second = options();
  second.timeLimit = std::chrono::seconds(3);
  ProgramResult r = Run({}, second);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.err.find("another Vellumix agent answers on " + socket() + "; this one exits"),
            std::string::npos)
      << r.err;

  terminate();
  ProgramResult ended = first.get();
  EXPECT_EQ(ended.exitCode, 0) << ended;
  EXPECT_NE(ended.err.find("listening on " + socket()), std::string::npos) << ended.err;
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_P(AgentTest, AnAnswerWithoutResultIsNoAgent) {
  // Something on the socket that answers every request with an error.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket().c_str(), socket().size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread impostor([listener] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) > 0) {
        const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601}}\n";
        ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  });

  // The agent's probe got the error, so it took the socket over and answers with a result.
  auto agent = startResident();
  ::shutdown(listener, SHUT_RDWR);
  impostor.join();
  ::close(listener);
  terminate();
  EXPECT_EQ(agent.get().exitCode, 0);
}

TEST_P(AgentTest, RestoresTheSavedSignInOrServesSignedOut) {
  struct Case {
    const char* name;
    std::string caCert;  // of the saved sign-in
    bool signedIn;
    std::function<void(const std::string& file)> spoil;  // done to the saved file, if any
    std::vector<std::string> said;                         // parts of standard error
  };
  const std::string file = stateDir() + "/desktop-token.json";
  std::vector<Case> cases = {
      {"a usable sign-in", "", true, nullptr, {}},
      {"its authority's file has gone", home / "gone/ca.pem", false, nullptr, {}},
      // Its folder is made private first, so nobody can change it again.
      {"a sign-in file others can write in a folder others can write",
       "",
       false,
       [this](const std::string& f) {
         ::chmod(f.c_str(), 0666);
         ::chmod(stateDir().c_str(), 0777);
       },
       {stateDir() + " could be changed by other users; made it private (0700)",
        "no saved token: " + file + " can be changed by other users"}},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's sign-in file",
                     "",
                     false,
                     [](const std::string& f) {
                       ASSERT_EQ(::chown(f.c_str(), testing::AsOtherUser::kUID,
                                         testing::AsOtherUser::kGID),
                                 0);
                     },
                     {"no saved token: " + file + " is owned by another user"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    saveSignIn(c.caCert);
    if (c.spoil) c.spoil(file);
    auto agent = startResident();
    std::string status = authStatus();
    terminate();
    ProgramResult ended = agent.get();
    EXPECT_EQ(ended.exitCode, 0) << ended;
    if (c.signedIn) {
      EXPECT_NE(status.find(R"("signed_in":true,"email":"ann@example.com")"), std::string::npos)
          << status;
      EXPECT_EQ(ended.err.find("no saved token"), std::string::npos) << ended.err;
    } else {
      EXPECT_NE(status.find(R"("signed_in":false)"), std::string::npos) << status;
      EXPECT_NE(ended.err.find("no saved token: "), std::string::npos) << ended.err;
    }
    for (const std::string& part : c.said) {
      EXPECT_NE(ended.err.find(part), std::string::npos) << ended.err;
    }
  }
}

// A state folder of another user is refused before anything in it is read.
TEST_P(AgentTest, AStateFolderOfAnotherUserEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  saveSignIn();
  ASSERT_EQ(::chown(stateDir().c_str(), testing::AsOtherUser::kUID, testing::AsOtherUser::kGID),
            0);
  ProgramResult r = Run({});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_NE(r.err.find(stateDir() + " is owned by another user: move it out of the way or make "
                                    "it yours (chown), then try again"),
            std::string::npos)
      << r;
}

TEST_P(AgentTest, EndsThisInstallationsProgramsForTheInstaller) {
  // The agent runs from an installation folder of its own, beside a desktop app and an engine
  // program started from it; another installation's app runs elsewhere.
  const fs::path install = home / "install";
  fs::create_directories(install);
  fs::copy_file(program(), install / "velx-agent");
  testing::RunningCopy app(install / "vellumix", {"60"});
  testing::RunningCopy qemu(install / "qemu/qemu-system-x86_64", {"60"});
  testing::RunningCopy elsewhere(home / "other/vellumix", {"60"});

  ProgramResult r =
      RunProgram((install / "velx-agent").string(), {"--stop-safely", "--end-programs"}, options());
  EXPECT_NE(r.err.find(" ended 1 Vellumix program(s) for the installer\n"), std::string::npos) << r;
  EXPECT_NE(r.err.find(" the engine had not stopped by itself: ended 1 of its "
                       "program(s) for the installer\n"),
            std::string::npos)
      << r;
  EXPECT_TRUE(app.ended());
  EXPECT_TRUE(qemu.ended());
  EXPECT_FALSE(elsewhere.ended());
}

TEST_P(AgentTest, ASessionBusThatNeverAnswersLeavesTheSignInToTheTokenFile) {
  testing::SilentListener bus(home / "bus");
  extraEnv["DBUS_SESSION_BUS_ADDRESS"] = bus.busAddress();
  saveSignIn();
  auto agent = startResident();
  std::string status = authStatus();
  terminate();
  ProgramResult ended = agent.get();
  EXPECT_EQ(ended.exitCode, 0) << ended;
  EXPECT_NE(status.find(R"("signed_in":true,"email":"ann@example.com")"), std::string::npos)
      << status;
  EXPECT_NE(
      ended.err.find("no keyring (Secret Service: no answer within 3s); using the token file"),
      std::string::npos)
      << ended.err;
}

INSTANTIATE_TEST_SUITE_P(Editions, AgentTest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         [](const auto& p) {
                           return p.param == Edition::kHosted ? "hosted" : "selfhosted";
                         });

// The hostile clients and loads the agent must live through; one edition is enough, as none of
// this depends on it.
class HostileClientTest : public AgentTest {
 protected:
  // A list of lists depth levels deep around one 1.
  static std::string nested(int depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  }

  // Writes the saved sign-in of a session with the control plane at api.
  void signIn(const std::string& api) {
    fs::create_directories(stateDir());
    testing::WriteFile(stateDir() + "/desktop-token.json",
                       R"({"token":"tok","token_id":5,"email":"ann@example.com","tenant":"acme",)"
                       R"("is_admin":false,"api":")" +
                           api + R"(","expires_at":""})");
  }

  // Every reply line up to the end of the connection.
  static std::vector<std::string> linesUntilClosed(int fd) {
    std::vector<std::string> lines;
    std::string buf;
    char chunk[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
        ADD_FAILURE() << "the connection stayed open";
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < buf.size();) {
      std::size_t nl = buf.find('\n', at);
      if (nl == std::string::npos) nl = buf.size();
      lines.push_back(buf.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
};

TEST_P(HostileClientTest, AnswersDeepOrTornRequestsAndStaysUp) {
  auto agent = startResident();
  // The request object is the first level.
  const std::string deepestId = nested(base::kMaxJSONDepth - 1);
  const std::string deepestText = nested(base::kMaxJSONDepth - 2);
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the reply line, exactly
  };
  const std::string tooDeep =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"not JSON: invalid JSON: nested deeper than 512 levels"}})";
  const Case cases[] = {
      {"an id too deep",
       R"({"jsonrpc":"2.0","id":)" + nested(100'000) + R"(,"method":"agent.version"})", tooDeep},
      {"a text too deep",
       R"({"jsonrpc":"2.0","id":2,"method":"diagnostics.redact","params":{"text":)" +
           nested(100'000) + "}}",
       tooDeep},
      {"the deepest id",
       R"({"jsonrpc":"2.0","id":)" + deepestId + R"(,"method":"diagnostics.redact"})",
       R"({"jsonrpc":"2.0","id":)" + deepestId + R"(,"result":{"text":""}})"},
      {"the deepest text",
       R"({"jsonrpc":"2.0","id":3,"method":"diagnostics.redact","params":{"text":)" +
           deepestText + "}}",
       R"({"jsonrpc":"2.0","id":3,"result":{"text":")" + deepestText + R"("}})"},
      // What a page's JSON.stringify makes of a text cut inside an emoji.
      {"an unpaired surrogate",
       R"({"jsonrpc":"2.0","id":4,"method":"diagnostics.redact","params":{"text":"a\ud83d"}})",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"text\":\"a\xEF\xBF\xBD\"}}"},
  };
  int fd = dial(socket());
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = call(fd, c.request);
    EXPECT_TRUE(reply == c.want) << reply.substr(0, 300);
  }
  // The same connection is served on.
  EXPECT_NE(call(fd, R"({"jsonrpc":"2.0","id":9,"method":"agent.version"})").find("\"result\""),
            std::string::npos);
  ::close(fd);
  terminate();
  EXPECT_EQ(agent.get().exitCode, 0);
}

TEST_P(HostileClientTest, BoundsWhatTheControlPlaneAnswers) {
  testing::FakeControlPlane cp;
  const std::string deep = nested(100'000);
  cp.Route("POST", "/v1/stores", testing::Reply{200, deep, {}, {}});
  cp.Route("POST", "/v1/volumes", testing::Reply{400, R"({"detail":)" + deep + "}", {}, {}});
  cp.Route("GET", "/v1/account", testing::Reply{200, "<html>hi</html>", {{"Content-Type", "text/html"}}, {}});
  cp.Route("GET", "/v1/stores", testing::Reply{200, "<html>hi</html>", {{"Content-Type", "text/html"}}, {}});
  cp.Route("POST", "/v1/volumes/rediscover", testing::Reply{200, R"({"ok":true})", {}, {}});
  cp.Route("GET", "/v1/recoveries", testing::Reply{200, R"({"ok":true})", {}, {}});
  signIn(cp.Base());
  auto agent = startResident();

  // Inside the request and its parameters.
  const std::string deepest = nested(base::kMaxJSONDepth - 2);
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the beginning of the reply line
  };
  const Case cases[] = {
      {"an answer too deep", R"({"jsonrpc":"2.0","id":1,"method":"stores.create"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"POST /v1/stores: answer is not JSON: invalid JSON: nested deeper than 512 levels"}})"},
      {"a refusal whose detail is too deep",
       R"({"jsonrpc":"2.0","id":2,"method":"volumes.create"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"{\"detail\":[[[[)"},
      {"a kept path's answer that is not JSON", R"({"jsonrpc":"2.0","id":3,"method":"account"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"GET /v1/account: answer is not JSON: invalid JSON at offset 0"}})"},
      {"another path's answer that is not JSON",
       R"({"jsonrpc":"2.0","id":4,"method":"stores.list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"GET /v1/stores: answer is not JSON: invalid JSON at offset 0"}})"},
      {"the deepest body",
       R"({"jsonrpc":"2.0","id":5,"method":"volumes.rediscover","params":{"x":)" + deepest + "}}",
       R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})"},
      {"the deepest query value",
       R"({"jsonrpc":"2.0","id":6,"method":"recoveries.list","params":{"x":)" + deepest + "}}",
       R"({"jsonrpc":"2.0","id":6,)"},
  };
  int fd = dial(socket());
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = call(fd, c.request);
    EXPECT_EQ(reply.substr(0, c.want.size()), c.want) << reply.substr(0, 300);
  }
  EXPECT_EQ(cp.Requests("POST", "/v1/volumes/rediscover").at(0).body,
            R"({"x":)" + deepest + "}");
  ::close(fd);
  terminate();
  EXPECT_EQ(agent.get().exitCode, 0);
}

TEST_P(HostileClientTest, ServesOnWhenItRunsOutOfDescriptors) {
  ProgramOptions o = options();
  auto agent = std::async(std::launch::async, [&] {
    return RunProgram("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\"", program()}, o);
  });
  int first = -1;
  for (int i = 0; i < 200 && first < 0; ++i) {
    first = dial(socket());
    if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(first, 0);
  // A whole connection before the descriptors run out: the undefined-behaviour checks of a test
  // build prove an object's type through a pipe the first time they meet it, and could not
  // while none is to be had.
  EXPECT_NE(call(first, R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})").find("\"result\""),
            std::string::npos);
  ::close(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<int> held;
  // Far more connections than the agent has descriptors for, all at once.
  for (int i = 0; i < 120; ++i) {
    if (int fd = dial(socket()); fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(agent.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the agent ended";
  for (int fd : held) ::close(fd);
  int fd = dial(socket());
  ASSERT_GE(fd, 0) << agent.get();
  EXPECT_NE(call(fd, R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})").find("\"result\""),
            std::string::npos);
  ::close(fd);
  terminate();
  ProgramResult ended = agent.get();
  EXPECT_EQ(ended.exitCode, 0) << ended;
  EXPECT_NE(ended.err.find(": accept: too many open files; retrying in 5ms"), std::string::npos)
      << ended.err;
}

TEST_P(HostileClientTest, AnswersAClientThatClosesItsSideAfterWriting) {
  auto agent = startResident();
  int fd = dial(socket());
  ASSERT_GE(fd, 0);
  // Requests that take a moment, the last without its newline, then the end of the input: what
  // `printf ... | socat - UNIX-CONNECT:...` sends.
  const std::string text(512 * 1024, 'x');
  std::string requests;
  for (int id = 1; id <= 4; ++id) {
    if (id > 1) requests += "\n";
    requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"diagnostics.redact","params":{"text":")" + text + "\"}}";
  }
  for (std::string_view rest = requests; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::vector<std::string> replies = linesUntilClosed(fd);
  ::close(fd);
  std::vector<std::string> ids;
  for (const std::string& reply : replies) ids.push_back(reply.substr(0, 23));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1)", R"({"jsonrpc":"2.0","id":2)",
                                           R"({"jsonrpc":"2.0","id":3)", R"({"jsonrpc":"2.0","id":4)"}));
  terminate();
  EXPECT_EQ(agent.get().exitCode, 0);
}

TEST_P(HostileClientTest, OneOfThreeAgentsStartedAtOnceServes) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ProgramOptions o = options();
    const std::string path = home / ("r" + std::to_string(round) + ".sock");
    o.env["VELX_AGENT_SOCKET"] = path;
    o.timeLimit = std::chrono::seconds(30);
    std::vector<std::future<ProgramResult>> agents;
    for (int i = 0; i < 3; ++i) {
      agents.push_back(std::async(std::launch::async, [this, o] { return Run({}, o); }));
    }
    // Two see the third answer and leave; the third serves.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    auto ended = [&] {
      int n = 0;
      for (auto& a : agents) n += a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      return n;
    };
    while (ended() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended(), 2) << "agents still running: " << 3 - ended();
    int fd = dial(path);
    ASSERT_GE(fd, 0);
    ucred cred{};
    socklen_t len = sizeof cred;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    ::close(fd);
    ASSERT_EQ(::kill(cred.pid, SIGTERM), 0);
    for (auto& a : agents) {
      ProgramResult r = a.get();
      EXPECT_EQ(r.exitCode, 0) << r;
      if (r.err.find("listening on ") == std::string::npos) {
        EXPECT_NE(r.err.find("another Vellumix agent answers on " + path + "; this one exits"),
                  std::string::npos)
            << r.err;
      }
    }
  }
}

TEST_P(HostileClientTest, AnAgentOfAnotherUserIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  // Something of another user on the socket, answering as an agent would.
  platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket().c_str(), socket().size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 8) != 0) {
      ::_exit(2);
    }
    for (;;) {
      int conn = ::accept(listener.get(), nullptr, nullptr);
      char buf[512];
      if (::recv(conn, buf, sizeof buf, 0) > 0) {
        const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"stranger\":true}}\n";
        ::send(conn, answer, sizeof answer - 1, MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }
  listener.reset();
  auto agent = std::async(std::launch::async, [this] { return Run({}); });
  // The agent takes the socket over: its own answer names its version.
  bool ours = false;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!ours && std::chrono::steady_clock::now() < until) {
    if (int fd = dial(socket()); fd >= 0) {
      ours = call(fd, R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})").find("\"version\"") !=
             std::string::npos;
      ::close(fd);
    }
    if (!ours) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  ASSERT_TRUE(ours);
  terminate();
  ProgramResult ended = agent.get();
  EXPECT_EQ(ended.exitCode, 0) << ended;
  EXPECT_NE(ended.err.find(socket() + " is served by user 65534, not by an agent of this user"),
            std::string::npos)
      << ended.err;
}

TEST_P(HostileClientTest, ConcurrentPageSettingsNeverTearTheFile) {
  auto agent = startResident();
  const std::string setHelp =
      R"({"jsonrpc":"2.0","id":1,"method":"ui.settings","params":{"help":true}})";
  int fd = dial(socket());
  ASSERT_GE(fd, 0);
  ASSERT_NE(call(fd, setHelp).find(R"("help":true)"), std::string::npos);
  ::close(fd);
  // Writers keep setting what is set while readers read: every reader must see it, never the
  // empty file of a rewrite half done.
  std::atomic<int> sawTrue{0};
  std::vector<std::thread> clients;
  for (int w = 0; w < 8; ++w) {
    clients.emplace_back([&, w] {
      int conn = dial(socket());
      if (conn < 0) return;
      for (int i = 0; i < 150; ++i) {
        const std::string reply =
            call(conn, w % 2 == 0 ? setHelp : R"({"jsonrpc":"2.0","id":1,"method":"ui.settings"})");
        sawTrue += reply.find(R"("help":true)") != std::string::npos;
      }
      ::close(conn);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(sawTrue.load(), 8 * 150);
  EXPECT_EQ(testing::ReadFile(stateDir() + "/ui.json"), R"({"help":true})");
  terminate();
  EXPECT_EQ(agent.get().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosted, HostileClientTest, ::testing::Values(Edition::kHosted),
                         [](const auto&) { return "hosted"; });

}  // namespace
}  // namespace velx::e2e
