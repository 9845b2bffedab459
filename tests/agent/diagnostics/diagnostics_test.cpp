#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/diagnostics/diagnostics_settings.h"
#include "agent/diagnostics/diagnostics.h"
#include "api/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "rig/fake_engine_services.h"
#include "rig/fake_volumes_services.h"
#include "rig/serving_agent.h"
#include "support/fake_control_plane.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

TEST(CollapseRepeats, RunsOfLinesThatDifferInNumbers) {
  struct Case {
    const char* label;
    std::string text, want;
  };
  const Case cases[] = {
      {"three lines differing in a number",
       "retry 1 of 9\nretry 2 of 9\nretry 3 of 9\ndone",
       "retry 1 of 9\n  ... the line above repeated 3 times (numbers differ)\ndone"},
      {"two equal blank lines stay", "a\n\n\nb", "a\n\n\nb"},
      {"a run at the end", "x\nt=10ms\nt=200ms", "x\nt=10ms\n  ... the line above repeated 2 times (numbers differ)"},
      {"other text ends a run", "n 1\nn 2\nm 3\nn 4", "n 1\n  ... the line above repeated 2 times (numbers differ)\nm 3\nn 4"},
      {"a blank line ends a run", "n 1\n\nn 2", "n 1\n\nn 2"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(collapseRepeats(c.text), c.want);
  }
}

// An agent with the fake engine and volumes, a fake clock, its log in the ring, a control plane
// that takes reports, and automatic reports on. test.fail throws whatever `next` holds.
class DiagnosticsTest : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    env.Set("LIMA_HOME", tmp / "lima");
    saveDiagSettings(true);
    cp.Route("POST", "/v1/diagnostics", velx::testing::JsonReply(200, {{"id", "r-1"}}));
    cp.Route("GET", "/v1/volumes", velx::testing::JsonReply(200, Json::array()));
  }
  void TearDown() override {
    agent.reset();
    AgentHome::TearDown();
  }

  Agent& make() {
    Environment e;
    e.engine = engine;
    e.volumes = volumes;
    e.clock = &clock;
    if (run) e.run = run;
    Options opts;
    opts.APIBase = cp.Base();
    agent = New(std::make_shared<testing::memoryStore>(), Logger::WithRing("velx-agent: ", {}),
                opts, e);
    for (const char* name : {"test.fail", "test.other"}) {
      agent->addLocal(name, [this](const base::Context&, const Json&) -> base::OrderedJson {
        std::exception_ptr err;
        {
          std::lock_guard lock(mu);
          err = next;
        }
        if (err) std::rethrow_exception(err);
        return {{"ok", true}};
      });
    }
    return *agent;
  }
  void signIn() { agent->setSession({"tok", 5, "ann@example.com", "acme", false, cp.Base(), "", ""}); }

  template <class E>
  void failWith(const E& e) {
    std::lock_guard lock(mu);
    next = std::make_exception_ptr(e);
  }
  void succeed() {
    std::lock_guard lock(mu);
    next = nullptr;
  }

  Json call(const std::string& method, Json params = Json::object()) {
    Request req{"2.0", 1, method, std::move(params)};
    return base::ParseJSON(
        encodeResponse(agent->Handle(base::Context::Background(), nullptr, req)));
  }
  // What the agent's diagnostics records hold now.
  RingsSnapshot snapshot() const {
    return snapshotRings(agent->failures, agent->calls, agent->log);
  }
  // The reports the control plane has received once every report task has ended.
  std::vector<velx::testing::RecordedRequest> posts() {
    agent->reports->Wait(std::chrono::milliseconds::max());
    return cp.Requests("POST", "/v1/diagnostics");
  }

  static api::ConnectError unreachable() {
    return api::ConnectError("http://127.0.0.1:9", std::make_exception_ptr(base::Error("refused")));
  }

  velx::testing::FakeControlPlane cp;
  base::FakeClock clock;
  std::shared_ptr<testing::FakeEngineServices> engine =
      std::make_shared<testing::FakeEngineServices>();
  std::shared_ptr<testing::FakeVolumesServices> volumes =
      std::make_shared<testing::FakeVolumesServices>();
  ProcessRunner run;
  std::mutex mu;  // guards next
  std::exception_ptr next;
  std::unique_ptr<Agent> agent;
};

TEST_F(DiagnosticsTest, TransportFailuresReportFromTheThirdInARow) {
  make();
  signIn();
  failWith(unreachable());
  for (int i = 0; i < 2; ++i) call("test.fail");
  EXPECT_EQ(posts().size(), 0u);
  call("test.fail");
  ASSERT_EQ(posts().size(), 1u);
  call("test.fail");
  call("test.fail");
  EXPECT_EQ(posts().size(), 1u) << "the same key within the hour";

  // A success in between starts the count again.
  call("test.other");
  call("test.other");
  succeed();
  call("test.other");
  failWith(unreachable());
  call("test.other");
  call("test.other");
  EXPECT_EQ(posts().size(), 1u);
  call("test.other");
  const auto all = posts();
  ASSERT_EQ(all.size(), 2u);
  const Json record = all[1].Json();
  EXPECT_EQ(record["where"], "test.other");
  EXPECT_EQ(record["context"]["automatic"], true);
  EXPECT_EQ(record["app"], "agent");
  EXPECT_EQ(all[1].Header("Authorization"), "Bearer tok");
  EXPECT_NE(agent->log.RingTail().find("error report sent for test.other"), std::string::npos);
}

TEST_F(DiagnosticsTest, WhichFailuresReport) {
  make();
  signIn();
  // A time-out of a call that began before the computer slept neither reports nor counts.
  failWith(api::TimeoutError("GET", "/v1/volumes", 91s, 30s));
  for (int i = 0; i < 3; ++i) call("test.fail");
  EXPECT_EQ(posts().size(), 0u);
  failWith(unreachable());
  call("test.fail");
  call("test.fail");
  EXPECT_EQ(posts().size(), 0u);
  call("test.fail");
  EXPECT_EQ(posts().size(), 1u);

  cp.ClearRequests();
  failWith(api::Error(404, "no such volume", "/v1/volumes/9", false));
  for (int i = 0; i < 3; ++i) call("test.other");
  failWith(paramError("volume_id is required"));
  for (int i = 0; i < 3; ++i) call("test.other");
  EXPECT_EQ(posts().size(), 0u);
  failWith(api::Error(500, "internal trouble", "/v1/volumes/9", false));
  call("test.other");
  EXPECT_EQ(posts().size(), 1u) << "a 500 with a JSON body reports at once";
  failWith(api::Error(503, "(no detail)", "/v1/volumes/9", true));
  call("test.other");
  call("test.other");
  EXPECT_EQ(posts().size(), 1u) << "a front-door 503 is a transport failure";
  call("test.other");
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(DiagnosticsTest, TwentyAWindowAndOneAKeyAnHour) {
  make();
  signIn();
  // Messages that differ only in a redacted secret share a key.
  failWith(localError("refused with token=aaaa1111"));
  call("test.fail");
  failWith(localError("refused with token=bbbb2222"));
  call("test.fail");
  EXPECT_EQ(posts().size(), 1u);
  for (int i = 2; i <= 21; ++i) {
    failWith(localError("failure " + std::string(1, static_cast<char>('a' + i))));
    call("test.fail");
  }
  EXPECT_EQ(posts().size(), 20u) << "the 21st in the window is not made";
  clock.Advance(24h + 1s);
  call("test.fail");
  EXPECT_EQ(posts().size(), 21u) << "a new window";
  // A wall clock set back does not hold reports up: the limits use the steady time.
  clock.Set(clock.Now() - std::chrono::hours(24 * 30));
  clock.Advance(1h + 1s);
  call("test.fail");
  EXPECT_EQ(posts().size(), 22u);
}

TEST_F(DiagnosticsTest, SwitchedOffNothingIsMadeAndNothingCounts) {
  make();
  signIn();
  EXPECT_EQ(call("diagnostics.settings", {{"auto", false}})["result"],
            (Json{{"auto", false}, {"path", diagSettingsPath().string()}}));
  EXPECT_EQ(call("diagnostics.settings", {{"auto", "true"}})["result"]["auto"], false)
      << "a text changes nothing";
  failWith(unreachable());
  for (int i = 0; i < 3; ++i) call("test.fail");
  EXPECT_EQ(posts().size(), 0u);
  EXPECT_EQ(call("diagnostics.send")["result"], (Json{{"id", "r-1"}})) << "sending by hand works";
  EXPECT_EQ(posts().size(), 1u);

  EXPECT_EQ(call("diagnostics.settings", {{"auto", true}})["result"]["auto"], true);
  EXPECT_EQ(call("diagnostics.settings", {{"auto", "false"}})["result"]["auto"], true);
  EXPECT_EQ(base::ReadFile(diagSettingsPath()), R"({"auto":true})");
  call("test.fail");
  call("test.fail");
  EXPECT_EQ(posts().size(), 1u) << "the switched-off failures did not count";
  call("test.fail");
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(DiagnosticsTest, SendByHand) {
  make();
  EXPECT_EQ(call("diagnostics.send")["error"],
            (Json{{"code", -32602},
                  {"message", "this computer is not signed in; a report needs the account's token"}}));
  signIn();
  EXPECT_EQ(call("diagnostics.send")["result"], (Json{{"id", "r-1"}}));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  const Json record = sent[0].Json();
  EXPECT_EQ(record["where"], "manual");
  EXPECT_EQ(record["message"], "sent by the user from Account & engine");
  EXPECT_FALSE(record["context"].contains("automatic"));
  EXPECT_EQ(record["context"]["signed_in"], true);
  EXPECT_EQ(record["context"]["token_id"], 5);
  EXPECT_EQ(record["context"]["api"], cp.Base());
  EXPECT_EQ(record["context"]["uptime"], "");
  EXPECT_EQ(record["os"], "linux ");
  EXPECT_EQ(record["occurred_at"], "2024-01-02T03:04:05Z");
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "arch", "context", "message", "occurred_at",
                                            "os", "trace", "version", "where"}));

  cp.Route("POST", "/v1/diagnostics", velx::testing::JsonReply(500, {{"detail", "down"}}));
  EXPECT_EQ(call("diagnostics.send")["error"]["code"], -32000);
  EXPECT_EQ(posts().size(), 2u) << "its own failure starts no report";
}

TEST_F(DiagnosticsTest, TheRecordOfAReport) {
  make();
  engine->status = base::OrderedJson{{"exists", true}, {"status", "Stopped"}};
  engine->runFails = true;
  const std::string where300 = std::string(100, 'x') + std::string(200, 'y');
  const Json record =
      report(*agent, where300, "the Projects share failed", "goroutine 1 [running]\n",
             Json{{"app", "desktop-windows"},
                  {"engine", "mine"},
                  {"signed_in", "yes"},
                  {"names", {"Projects"}},
                  {"page", {{"note", {"mail ann@example.com", 7}}}}},
             snapshot());
  EXPECT_EQ(record["app"], "desktop-windows");
  EXPECT_EQ(record["where"], std::string(200, 'y'));
  EXPECT_EQ(record["message"], "the volume-1 share failed");
  const std::string trace = record["trace"];
  EXPECT_TRUE(base::HasPrefix(trace, "== " + where300 + " ==\ngoroutine 1 [running]\n\n== this computer"))
      << trace.substr(0, 400);
  const Json& context = record["context"];
  EXPECT_FALSE(context.contains("app"));
  EXPECT_FALSE(context.contains("names"));
  EXPECT_FALSE(context.contains("_names"));
  EXPECT_EQ(context["engine"], "Stopped");
  EXPECT_EQ(context["engine_exists"], true);
  EXPECT_EQ(context["signed_in"], false);
  EXPECT_EQ(context["page"], (Json{{"note", {"mail [email]", 7}}}));
  EXPECT_EQ(context["hostname_hash"], hostHash());

  // The engine is stopped: no section from inside it, the listing's error, no appliance.
  EXPECT_EQ(trace.find("inside the engine"), std::string::npos);
  EXPECT_NE(trace.find("== docker ps -a ==\nerror: limactl shell: exit status 1"),
            std::string::npos);
  EXPECT_EQ(trace.find("== appliance"), std::string::npos);
  EXPECT_NE(trace.find("== engine (vm.status) ==\n{\"exists\":true,\"status\":\"Stopped\"}"),
            std::string::npos);
  EXPECT_NE(trace.find("== preflight ==\nerror: "), std::string::npos);
  EXPECT_NE(trace.find("== agent log (last lines) =="), std::string::npos);

  // An empty app stays in the context.
  const Json plain = report(*agent, "w", "m", "", Json{{"app", ""}}, snapshot());
  EXPECT_EQ(plain["app"], "agent");
  EXPECT_EQ(plain["context"]["app"], "");
}

TEST_F(DiagnosticsTest, CollectedSectionsOfARunningEngine) {
  make();
  engine->status = base::OrderedJson{{"exists", true}, {"status", "Running"}};
  // In the order collection asks: the listing, the engine's facts, its containers, one log.
  engine->outputs = {"NAME STATUS\nvelx Running\n", "Mem: 3900 1200\n",
                     "velx-mine\tUp 2 hours\timg:1\nvelx-theirs\tUp 1 hour\timg:1\nother\tUp\tx\n",
                     "tick 1\ntick 2\ntick 3\n"};
  volumes->bucket = "b-1";
  volumes->owned = {"velx-mine"};
  const Collected c = collect(*agent, base::Context::Background(), snapshot());
  const std::string all = base::Join(c.sections, "\n\n");
  EXPECT_NE(all.find("== limactl list ==\nNAME STATUS\nvelx Running"), std::string::npos);
  EXPECT_NE(all.find("== inside the engine (free, df, load, docker stats) ==\nMem: 3900 1200"),
            std::string::npos);
  EXPECT_NE(all.find("== appliance velx-mine (last 300 log lines, repeats collapsed) ==\ntick 1\n"
                     "  ... the line above repeated 3 times (numbers differ)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("== appliance velx-theirs ==\n(another account's appliance on this engine; "
                     "its log is not included)"),
            std::string::npos);
  EXPECT_EQ(all.find("appliance other"), std::string::npos);
  EXPECT_EQ(c.facts["_names"], (Json{"velx-mine", "velx-theirs"}));
  EXPECT_EQ(c.facts["engine"], "Running");
  bool logged = false;
  for (const auto& args : engine->runs) {
    if (args == std::vector<std::string>{"shell", "--workdir", "/", "velx", "docker", "logs",
                                         "--tail", "300", "velx-mine"}) {
      logged = true;
    }
    EXPECT_EQ(std::find(args.begin(), args.end(), "velx-theirs") != args.end() &&
                  std::find(args.begin(), args.end(), "logs") != args.end(),
              false);
  }
  EXPECT_TRUE(logged);
}

TEST_F(DiagnosticsTest, SaveWritesARedactedFileInTheHomeFolder) {
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  fs::create_directories(cliDir());
  velx::testing::WriteFile((cliDir() / "history.log").string(),
                           "velx auth login velx-ABCD1234EFGH\nvelx config set token=s3cr3tTokenValue\n");
  make();
  agent->log.Print("signed in with token=s3cr3tTokenValue for ann@example.com");
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----";
  const Json reply = call("diagnostics.save",
                          {{"where", "mount.attach"},
                           {"message", "failed for ann@example.com"},
                           {"context", {{"page", {{"list", {"ann@example.com", key}}}}}}});
  const fs::path path = home / "Vellumix-report-20240102-030405.txt";
  ASSERT_EQ(reply["result"]["path"], path.string()) << reply;
  const std::string text = base::ReadFile(path);
  EXPECT_EQ(reply["result"]["bytes"], text.size());
  EXPECT_TRUE(base::HasPrefix(text, "Vellumix error report (redacted: no data, keys or addresses)\n"
                                    "app: agent\nversion: "))
      << text.substr(0, 200);
  EXPECT_NE(text.find("\nwhere: mount.attach\nmessage: failed for [email]\noccurred_at: "
                      "2024-01-02T03:04:05Z\n"),
            std::string::npos);
  for (const char* secret : {"s3cr3tTokenValue", "MIIEvQ", "ann@example.com", "ABCD1234EFGH"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("signed in with token=***"), std::string::npos) << "the log ring is in it";
  EXPECT_NE(text.find("\nsigned_in: false\n"), std::string::npos);
  EXPECT_NE(text.find("\nram_bytes: " + std::to_string(hw::Probe().MemBytes) + "\n"),
            std::string::npos)
      << "sizes as digits";
  EXPECT_NE(text.find("velx auth login velx-***"), std::string::npos) << "the history is in it";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second save in the same second replaces the first.
  call("diagnostics.save", {{"message", "second"}});
  EXPECT_NE(base::ReadFile(path).find("message: second\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);

  // A link planted under the name is replaced, and what it pointed to stays as it was.
  const fs::path target = tmp / "target.txt";
  velx::testing::WriteFile(target.string(), "keep me");
  fs::remove(path);
  fs::create_symlink(target, path);
  EXPECT_TRUE(call("diagnostics.save").contains("result"));
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(base::ReadFile(target), "keep me");
  const std::string empty = base::ReadFile(path);
  EXPECT_NE(empty.find("\nwhere: \nmessage: \n"), std::string::npos);
}

TEST_F(DiagnosticsTest, NoPasswordOfAnAddressLeavesInAReportOrAnAnswer) {
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  make();
  const std::string base = cp.Base();
  const std::string withPassword =
      "http://bob:Hunter2Pwd@" + base.substr(std::string_view("http://").size());
  agent->setSession({"tok", 5, "ann@example.com", "acme", false, withPassword, "", ""});
  // A failed call that names the address, as a transport failure does, and a log line.
  failWith(api::ConnectError(withPassword, std::make_exception_ptr(base::Error(
                                               "DELETE \"" + withPassword + "/v1/volumes/1\""))));
  const Json answer = call("test.fail");
  agent->log.Printf("calling %s", withPassword);
  succeed();

  const std::string answerText = answer.dump();
  EXPECT_EQ(answerText.find("Hunter2Pwd"), std::string::npos) << answerText;
  EXPECT_NE(answerText.find("bob:xxxxx@"), std::string::npos) << answerText;

  ASSERT_TRUE(call("diagnostics.send").contains("result"));
  const auto sent = posts();
  ASSERT_FALSE(sent.empty());
  for (const auto& post : sent) {
    EXPECT_EQ(post.body.find("Hunter2Pwd"), std::string::npos) << post.body.substr(0, 2000);
  }
  EXPECT_EQ(sent.back().Json()["context"]["api"],
            "http://bob:xxxxx@" + base.substr(std::string_view("http://").size()));

  const Json saved = call("diagnostics.save");
  ASSERT_TRUE(saved.contains("result")) << saved;
  const std::string text = base::ReadFile(saved["result"]["path"].get<std::string>());
  EXPECT_EQ(text.find("Hunter2Pwd"), std::string::npos);
  EXPECT_NE(text.find("recent failed calls"), std::string::npos);
}

// A runner whose page-file query blocks until the test releases it.
struct blockingRunner {
  ProcessRunner runner() {
    return [this](const base::Context&, const platform::ProcessOptions& o) {
      platform::ProcessResult r;
      r.exitCode = 1;
      if (o.argv.at(0) != "powershell.exe") return r;
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, testing::kPatience, [this] { return released; });
      return r;
    };
  }
  bool waitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::kPatience, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};

TEST_F(DiagnosticsTest, TheReplyNeverWaitsForTheReport) {
  blockingRunner blocking;
  run = blocking.runner();
  make();
  signIn();
  failWith(api::Error(500, "internal trouble", "/v1/x", false));
  EXPECT_EQ(call("test.fail")["error"]["code"], -32000);
  ASSERT_TRUE(blocking.waitEntered()) << "the collection runs";
  EXPECT_TRUE(cp.Requests("POST", "/v1/diagnostics").empty());
  blocking.release();
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(DiagnosticsTest, AStopLetsASendFinishWithinTheBound) {
  make();
  signIn();
  cp.Route("POST", "/v1/diagnostics",
           velx::testing::Reply{200, R"({"id":"r-2"})", {}, std::chrono::milliseconds(1500)});
  failWith(api::Error(500, "internal trouble", "/v1/x", false));
  call("test.fail");
  const auto start = std::chrono::steady_clock::now();
  agent->reports->Wait(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the wait is bounded";
  agent->reports->Wait(agent->settings.reportWait);
  EXPECT_NE(agent->log.RingTail().find("error report sent for test.fail"), std::string::npos)
      << agent->log.RingTail();
}

}  // namespace
}  // namespace velx::agent
