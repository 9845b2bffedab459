#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "api/errors.h"
#include "base/files.h"
#include "rig/engine_agent.h"
#include "rig/loopback_listener.h"
#include "support/fake_control_plane.h"
#include "support/fake_windows_host.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::JsonReply;

// Volumes whose attach answers from a script per volume id: nullptr attaches (the drive appears
// on the fake host), else the error is thrown. It records every attach.
class scriptedAttach : public Volumes {
 public:
  scriptedAttach(Agent& agent, velx::testing::FakeWindowsHost& h) : Volumes(agent), host(h) {}

  base::OrderedJson mountAttach(const base::Context&, const base::Json& params) override {
    const std::int64_t id = base::JsonInt(params, "volume_id");
    std::exception_ptr outcome;
    {
      std::lock_guard lock(mu);
      attaches.push_back(id);
      outcome = script[id];
    }
    if (outcome) std::rethrow_exception(outcome);
    host.MapSMB(static_cast<char>('Z' - id % 10), "127.0.0.1", names.at(id));
    return {{"volume_id", id}};
  }
  std::vector<std::int64_t> tried() {
    std::lock_guard lock(mu);
    return attaches;
  }

  std::mutex mu;  // guards script and attaches
  std::map<std::int64_t, std::exception_ptr> script;
  std::vector<std::int64_t> attaches;
  std::map<std::int64_t, std::string> names = {{7, "photos"}, {8, "vault"}, {9, "music"}};
  velx::testing::FakeWindowsHost& host;
};

class Remount : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    settings.remountPass = 2ms;
    makeAgent();
    signIn();
    scripted = std::make_unique<scriptedAttach>(*agent, *host);
  }
  void TearDown() override {
    if (run.joinable()) run.join();
    scripted.reset();
    EngineAgent::TearDown();
  }

  void want(const std::string& text) { velx::testing::WriteFile(wantedMountsPath().string(), text); }
  // Runs restoreMounts on a task of its own; finish() waits for it.
  void start() {
    ended = false;
    run = std::thread([this] {
      scripted->restoreMounts(base::Context::Background());
      ended = true;
    });
  }
  void finish() { run.join(); }
  // Whether the run ends within a few seconds of real time.
  bool endsSoon() {
    for (int i = 0; i < 5000 && !ended; ++i) std::this_thread::sleep_for(1ms);
    return ended;
  }
  // Waits until the script saw n attaches, then lets the 20 minutes pass.
  void endAfter(std::size_t n) {
    while (scripted->tried().size() < n) std::this_thread::sleep_for(1ms);
    clock.Advance(21min);
    finish();
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (const Json& e : events()) out.push_back(e["event"]);
    return out;
  }

  std::unique_ptr<scriptedAttach> scripted;
  std::thread run;
  std::atomic<bool> ended{false};
};

TEST_F(Remount, AnEmptyListStopsAtTheFirstPass) {
  want("null");
  start();
  finish();
  EXPECT_TRUE(scripted->tried().empty());
  EXPECT_TRUE(cp.Requests().empty());
}

TEST_F(Remount, AMissingFileIsSeededOnceSignedIn) {
  makeAgent();  // signed out
  scripted = std::make_unique<scriptedAttach>(*agent, *host);
  host->MapSMB('Z', "127.0.0.1", "photos");
  host->MapSMB('Y', "127.0.0.1", "other");
  cp.Route("GET", "/v1/volumes", JsonReply(200, Json::array({{{"id", 7}, {"name", "photos"}},
                                                             {{"id", 8}, {"name", "vault"}}})));
  start();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(std::filesystem::exists(wantedMountsPath()));
  signIn();
  finish();  // seeded; photos is there already: nothing to retry
  EXPECT_EQ(base::ReadFile(wantedMountsPath()),
            "[\n  {\n    \"volume_id\": 7,\n    \"name\": \"photos\"\n  }\n]");
  EXPECT_TRUE(scripted->tried().empty());
}

// A mounts.json written while the seed listed the volumes (the user attached vault meanwhile) is
// the user's: the seed leaves it as it is.
TEST_F(Remount, ASeedKeepsAFileWrittenWhileItListed) {
  host->MapSMB('Z', "127.0.0.1", "photos");
  cp.Route("GET", "/v1/volumes", [&](const velx::testing::RecordedRequest&) {
    host->MapSMB('Y', "127.0.0.1", "vault");
    scripted->rememberMount(8, "vault");
    return JsonReply(200, Json::array({{{"id", 7}, {"name", "photos"}}}));
  });
  start();
  finish();
  EXPECT_EQ(volumes->readWantedMounts(), (std::vector<wantedMount>{{8, "vault"}}));
  EXPECT_TRUE(scripted->tried().empty());
}

TEST_F(Remount, NothingIsAttachedWhileTheEngineIsNotRunning) {
  want(R"([{"volume_id":7,"name":"photos"}])");
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.instance.status = "Stopped";
  }
  start();
  std::this_thread::sleep_for(30ms);
  clock.Advance(21min);
  finish();
  EXPECT_TRUE(scripted->tried().empty());
}

TEST_F(Remount, EachOutcomeOfAnAttach) {
  want(R"([{"volume_id":7,"name":"photos"},{"volume_id":8,"name":"vault"},)"
       R"({"volume_id":9,"name":"music"}])");
  scripted->script[8] = std::make_exception_ptr(
      adminStepError(std::make_exception_ptr(paramError("the administrator step was declined"))));
  scripted->script[9] = std::make_exception_ptr(localError(
      "net use: The network path was not found."));  // a failure to retry, not a gone volume
  start();
  // photos attaches, vault is given up, music keeps failing until the 20 minutes are over.
  endAfter(6);
  const std::vector<std::int64_t> tried = scripted->tried();
  EXPECT_EQ(std::vector<std::int64_t>(tried.begin(), tried.begin() + 4),
            (std::vector<std::int64_t>{7, 8, 9, 9}));
  EXPECT_EQ(std::count(tried.begin(), tried.end(), 8), 1);
  EXPECT_EQ(eventNames(), std::vector<std::string>{"mount.changed"});
  EXPECT_EQ(volumes->readWantedMounts().size(), 3u);  // nothing forgotten

  // The control plane no longer knows music: it is forgotten, and the run ends.
  scripted->script[9] = std::make_exception_ptr(
      base::Wrap("attach", std::make_exception_ptr(
                               api::Error(404, "volume not found", "/v1/volumes/9/status", false))));
  scripted->attaches.clear();
  host->drives.clear();
  start();
  finish();
  EXPECT_EQ(scripted->tried(), (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(volumes->readWantedMounts(),
            (std::vector<wantedMount>{{7, "photos"}, {8, "vault"}}));
}

// The 20 minutes are elapsed time: a wall clock set back does not stretch the run.
TEST_F(Remount, TheRunLastsTwentyMinutesOfElapsedTime) {
  want(R"([{"volume_id":9,"name":"music"}])");
  scripted->script[9] = std::make_exception_ptr(localError("net use: The network path was not found."));
  start();
  while (scripted->tried().empty()) std::this_thread::sleep_for(1ms);
  clock.Set(clock.Now() - 1h);
  clock.Advance(21min);
  EXPECT_TRUE(endsSoon()) << "the run went on after 21 minutes";
  clock.Advance(2h);  // lets a run that goes on by the wall clock end
  finish();
}

// The whole way: an engine start asks for the remount, which brings the wanted drive back.
TEST_F(Remount, AfterAnEngineStartTheWantedDriveIsBack) {
  agentClock = &base::SystemClock();
  settings.smbPortWait = 2s;
  settings.portRetryWait = 10ms;
  makeAgent();
  signIn();
  engine->probeHost = [] { return hw::Host{16, 64 * velx::testing::kGiB, 0, 0}; };
  testing::listener smb(1445, 1544);
  cp.Route("GET", "/v1/volumes/7/status",
           JsonReply(200, {{"volume", {{"name", "photos"}, {"presentation_type", "smb"}}}}));
  cp.Route("GET", "/v1/volumes/7/appliance",
           JsonReply(200, {{"identity", {{"smb_port", smb.port}}}}));
  cp.Route("GET", "/v1/volumes/7/mount", JsonReply(200, {{"password", "pw"}}));
  want(R"([{"volume_id":7,"name":"photos"}])");
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.instance.status = "Stopped";
  }
  engine->vmPrepare(base::Context::Background(), Json::object());
  engine->Wait();
  EXPECT_EQ(volumes->mountpointOf("photos"), "Z:");
}

}  // namespace
}  // namespace velx::agent
