// velx-agent runs as a process: its version and flags, the engine-folder record, and the
// resident agent's single instance on the socket and its end at SIGTERM.
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/build_info.h"
#include "platform/net.h"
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

// A guard against a hang, far above what any step takes.
constexpr std::chrono::seconds kPatience{20};

// A connected client of a Unix socket; -1 when nothing answers.
int dial(const std::string& path) {
  try {
    return platform::UnixConnect(path, kPatience).release();
  } catch (const std::exception&) {
    return -1;
  }
}

// One request and its reply line; empty when none came.
std::string call(int fd, const std::string& request) {
  std::string line = request + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string got;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1 || c == '\n') break;
    got += c;
  }
  return got;
}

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
  };
  const Case cases[] = {
      {"a usable sign-in", "", true},
      {"its authority's file has gone", home / "gone/ca.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saveSignIn(c.caCert);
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
  }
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

}  // namespace
}  // namespace velx::e2e
