/*
 * Covers the watchdog that notices when the engine cannot reach the control plane although this
 * computer can, and the list of busy methods that holds its repairs back. The first tests take the
 * parts alone: the busy counter, the reading of the probe's output, the probe script and the
 * decision rules. The watchdog tests then run whole checks on a fake engine, where a probe leads
 * to a renewal, to advice or to nothing, and look at events, warning, log and the record file that
 * carries the waiting times across agents. The last test asks agent.busy while calls are held
 * open.
 */
#include "agent/engine/engine_reach.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "agent/core/agent.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "rig/engine_agent.h"
#include "rig/engine_rig.h"
#include "rig/fake_engine_services.h"
#include "rig/fake_volumes_services.h"
#include "rig/serving_agent.h"
#include "support/fake_bin.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"
#include "support/run_program.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using velx::testing::ApplianceContainer;
using namespace std::chrono_literals;

// The counter is kept per method name, so overlapping calls of one method give one entry that
// lasts until the last of them ends.
TEST(BusyOps, CountsEachBusyMethodWhileAnyCallOfItRuns) {
  busyOps ops;
  ops.begin("vm.start");
  ops.begin("vm.start");
  ops.begin("vm.status");
  ops.begin("appliance.move");
  // vm.status was begun too but is not a busy method, so it is left out. The names come sorted:
  // appliance.move is first although it began last.
  EXPECT_EQ(ops.names(), (std::vector<std::string>{"appliance.move", "vm.start"}));
  ops.end("vm.start");
  ops.end("appliance.move");
  // Two begins and one end leave a count of one for vm.start, so it stays listed.
  EXPECT_EQ(ops.names(), std::vector<std::string>{"vm.start"});
  ops.end("vm.start");
  ops.end("vm.status");
  // A leave with nothing counted changes nothing.
  ops.end("vm.stop");
  EXPECT_EQ(ops.names(), std::vector<std::string>{});
}

TEST(ReachCause, ByWhatTheProbePrinted) {
  struct Case {
    const char* out;
    const char* want;
  };
  // An empty cause means that the engine is not known to be cut off: either a server answered,
  // even with 404, or the output does not hold both marks and tells nothing. Curl's 6, 7 and 28
  // have texts of their own. 60 and 75 begin with the same digits as 6 and 7, and a match on the
  // first digit would give them the wrong text. Status 0 with HTTP code 000 is still a failure, as
  // no answer was received.
  const Case cases[] = {
      {"VELX-HTTP-000 VELX-RC-7", "the connection is refused"},
      {"VELX-HTTP-000 VELX-RC-28", "no answer within 8 seconds"},
      {"VELX-HTTP-000 VELX-RC-6", "its name does not resolve inside the engine"},
      {"VELX-HTTP-000 VELX-RC-35", "the connection fails"},
      // Curl's status is read as a whole number.
      {"VELX-HTTP-000 VELX-RC-60", "the connection fails"},
      {"VELX-HTTP-000 VELX-RC-75\n", "the connection fails"},
      {"VELX-HTTP-404 VELX-RC-0", ""},
      {"VELX-HTTP-000 VELX-RC-0", "the connection fails"},
      {"VELX-NO-CURL\n", ""},
      {"VELX-NO-CURL VELX-RC-7", ""},
      {"", ""},
      {"curl: (7) Failed to connect", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(reachCause(c.out), c.want);
  }
}

TEST(ReachProbeScript, RunsInAShellAsTheEngineWould) {
  velx::testing::FakeBin bin;
  // The fake curl prints the HTTP mark without a line feed, writes to its error stream and exits
  // with 7. The script has to add that exit status to the same line and keep the error text out.
  bin.Add("curl", velx::testing::FakeAnswer{"VELX-HTTP-000", "curl: (7) refused\n", 7});
  const std::string script = reachProbeScript("https://cp.example:8443");
  velx::testing::ProgramOptions withCurl;
  withCurl.path = bin.dir();
  const auto refused = velx::testing::RunProgram("/bin/sh", {"-c", script}, withCurl);
  EXPECT_EQ(refused.out, "VELX-HTTP-000 VELX-RC-7\n");
  EXPECT_EQ(refused.err, "");
  ASSERT_EQ(bin.Calls("curl").size(), 1u);
  // "-m 8" is the limit behind the text "no answer within 8 seconds". With "-k" a certificate the
  // engine does not know is no failure, since the probe asks about the connection alone. Curl
  // itself fills in %{http_code}, so the script has to pass it on unchanged.
  EXPECT_EQ(bin.Calls("curl")[0].args,
            (std::vector<std::string>{"-s", "-k", "-m", "8", "-o", "/dev/null", "-w",
                                      "VELX-HTTP-%{http_code}",
                                      "https://cp.example:8443/v1/version"}));

  velx::testing::TempDir empty;
  velx::testing::ProgramOptions noCurl;
  // The search path holds one empty folder, so the script finds no curl. The shell is started by
  // its full path and is not affected.
  noCurl.path = empty.path();
  EXPECT_EQ(velx::testing::RunProgram("/bin/sh", {"-c", script}, noCurl).out, "VELX-NO-CURL\n");

  for (const char* address : {"https://cp.example", "http://127.0.0.1:8080/base"}) {
    EXPECT_TRUE(probeableAddress(address)) << address;
  }
  // The address becomes part of a shell script, so characters with a meaning to the shell are
  // turned down, as are a scheme in upper case, another scheme and an empty text.
  for (const char* address :
       {"https://cp example", "https://cp.example;reboot", "https://cp.example'", "HTTPS://cp",
        "ftp://cp.example", "https://$(id)", "https://a&b", "https://a|b", "https://a<b",
        "https://a>b", "https://a\\b", "https://a`b", "https://a\"b", ""}) {
    EXPECT_FALSE(probeableAddress(address)) << address;
  }
}

TEST(ReachDecide, InTheOrderOfItsRules) {
  const base::TimePoint now = base::TimePoint(std::chrono::hours(500000));
  // The wait after the first renewal, after the second, and after the third and each later one:
  // with 9 renewals the last step still applies.
  const ReachLadder ladder = {1h, 6h, 24h};
  // As the cases show, the fields are: signed in, engine running, number of this edition's
  // appliances, the cause (empty when the engine reaches the server), and whether this computer
  // reaches it.
  const ReachMeasurement cut{true, true, 1, "the connection is refused", true};
  struct Case {
    const char* label;
    ReachMeasurement m;
    reachRecord rec;
    ReachDecision want;
  };
  // The order of the rules shows in the first cases: they carry a cause that would otherwise lead
  // to a renewal, but an earlier rule answers. A step ends exactly on time: after one renewal 59
  // minutes are too few and 1 hour is enough.
  const Case cases[] = {
      {"signed out", {false, true, 1, "x", true}, {}, ReachDecision::notApplicable},
      {"engine stopped", {true, false, 1, "x", true}, {}, ReachDecision::notApplicable},
      {"no appliance here", {true, true, 0, "x", true}, {}, ReachDecision::notApplicable},
      {"reaches", {true, true, 2, "", false}, {3, now}, ReachDecision::reaches},
      {"computer cut off too", {true, true, 1, "x", false}, {}, ReachDecision::hostCutOff},
      {"first renewal", cut, {0, now}, ReachDecision::renew},
      {"1 renewal, 59 min ago", cut, {1, now - 59min}, ReachDecision::backOff},
      {"1 renewal, 1 h ago", cut, {1, now - 1h}, ReachDecision::renew},
      {"2 renewals, 5 h ago", cut, {2, now - 5h}, ReachDecision::backOff},
      {"2 renewals, 6 h ago", cut, {2, now - 6h}, ReachDecision::renew},
      {"9 renewals, 23 h ago", cut, {9, now - 23h}, ReachDecision::backOff},
      {"9 renewals, 24 h ago", cut, {9, now - 24h}, ReachDecision::renew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(reachDecide(c.m, now, c.rec, ladder), c.want);
  }
}

// An agent signed in to a fake control plane, whose engine is the real one on the fake engine's
// limactl, running one of this edition's appliances and unable to reach the control plane; a
// connection of its own receives its events.
class WatchdogTest : public testing::EngineAgent {
 protected:
  // Sets up the one state that calls for a repair: this computer gets an answer from /v1/version,
  // the engine does not, and one appliance of this edition runs. The settings and the fake engine
  // are prepared before the agent is built.
  void SetUp() override {
    EngineAgent::SetUp();
    cp.Route("GET", "/v1/version", velx::testing::JsonReply(200, {{"version", "1.0.0"}}));
    fakeEngine.containers = {ApplianceContainer("velx-photos", testing::kMyURL)};
    fakeEngine.reachesControlPlane = false;
    settings.netSettle = 1ms;
    makeAgent(cp.Base());
  }

  // A second call builds a new agent on the same state folder, which is how a test imitates a
  // restart. Signed out, the agent has the address but no session.
  void makeAgent(const std::string& api, bool signedIn = true) {
    Options opts;
    opts.APIBase = api;
    EngineAgent::makeAgent(opts);
    if (signedIn)
      agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, api, "", ""});
  }

  // Runs one whole check directly, without asking reachDue, so these tests choose the time of each
  // check with the clock alone.
  void check() { engine->reachCheck(base::Context::Background()); }

  // The events sent so far.
  std::vector<std::string> events() { return testing::networkEvents(peer.get()); }

  // The warning is read under net.mu, the lock that also guards the schedule's running flag.
  std::string warning() {
    std::lock_guard lock(engine->net.mu);
    return engine->net.warning;
  }
  int renewals() {
    std::lock_guard lock(fakeEngine.mu);
    return fakeEngine.renewals;
  }
  // The arguments of each run of the reach probe inside the engine.
  std::vector<std::vector<std::string>> probes() {
    std::vector<std::vector<std::string>> out;
    for (const velx::testing::RunCall& call : runner.Calls("limactl")) {
      // A probe is "shell --workdir / velx sudo sh -c" and the script, eight arguments with the
      // script last, so the size check also keeps the index 7 in range.
      if (call.args.size() == 8 && base::Contains(call.args[7], "VELX-RC-"))
        out.push_back(call.args);
    }
    return out;
  }
  // The log's messages, without prefix and time.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(lines.all(), "\n")) {
      // The name with its colon and space takes 12 characters, the date and time with their spaces
      // 20, together 32. Shorter pieces, such as the empty one after the last line feed, are
      // skipped.
      if (line.size() > 32) out.push_back(line.substr(32));  // "velx-agent: 2006/01/02 15:04:05 "
    }
    return out;
  }

  fs::path recordFile() const { return stateDir() / "engine-reach-repairs.json"; }
  // The record file's exact text, closing line feed included, so that a test can both compare with
  // it and write it.
  std::string recordText(std::int64_t repairs, base::TimePoint last) const {
    return base::Sprintf(R"({"repairs":%d,"last":"%s"})", repairs,
                         base::FormatRFC3339NanoLocal(last)) +
           "\n";
  }

  // The advice for an engine that runs no appliance of the other edition; the last argument is
  // what adds that part.
  static std::string advice(const std::string& host, const std::string& cause) {
    return engineLANAdviceGeneric(host, cause, false).what();
  }
};

TEST_F(WatchdogTest, ChecksThirtySecondsAfterTheFirstLookThenEvery180) {
  const base::TimePoint t = clock.Now();
  struct Step {
    std::chrono::seconds at;
    bool due;
  };
  // The first look only starts the count. The check is due at 30 s and the next at 30 + 180 = 210
  // s, so 29 s and 209 s are too early. A true answer moves the schedule on, which is why 31 s is
  // false again.
  for (const Step& s : {Step{0s, false}, Step{29s, false}, Step{30s, true}, Step{31s, false},
                        Step{209s, false}, Step{210s, true}}) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(engine->reachDue(t + s.at), s.due);
  }
  // While a check runs nothing is due and the schedule stays; the due check comes after it.
  {
    std::lock_guard lock(engine->net.mu);
    engine->net.running = true;
  }
  // The next check was due at 390 s, so the running flag alone makes this false.
  EXPECT_FALSE(engine->reachDue(t + 400s));
  {
    std::lock_guard lock(engine->net.mu);
    engine->net.running = false;
  }
  // The late check is due at once, and the next one counts from it: 401 + 180 = 581 s.
  EXPECT_TRUE(engine->reachDue(t + 401s));
  EXPECT_FALSE(engine->reachDue(t + 580s));
  EXPECT_TRUE(engine->reachDue(t + 581s));
}

TEST_F(WatchdogTest, RenewsAtOnceThenAfterOneSixAndEveryTwentyFourHours) {
  const std::string cpHost = "127.0.0.1";
  const std::string cause = "the connection is refused";
  const base::TimePoint t0 = clock.Now();
  check();
  EXPECT_EQ(renewals(), 1);
  // The record is written with the renewal, so the wait holds even if the agent ends right after
  // it.
  EXPECT_EQ(base::ReadFile(recordFile()), recordText(1, t0));
  EXPECT_EQ(testing::modeOf(recordFile()), 0600u);
  // The first text announces the renewal. The advice follows because the second probe, after the
  // renewal, still fails.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "vm.progress: The engine on this computer cannot reach the Velx server "
                          "at 127.0.0.1: renewing the engine's network connection.",
                          "vm.progress: " + advice(cpHost, cause), "vm.changed"}));
  EXPECT_EQ(warning(), advice(cpHost, cause));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "engine reach: the engine cannot reach 127.0.0.1 (the connection is refused), "
                "this computer can; repair 1: \"renewed\"",
                "engine reach: still cut off from 127.0.0.1 (the connection is refused) after "
                "repair 1; the next repair is 1h0m0s away at the earliest",
                "network: " + advice(cpHost, cause)}));

  struct Step {
    std::chrono::minutes after;  // since the start
    int renewals;                // made by then
  };
  // The waits add up from the start: 1 h, 1 + 6 = 7 h, 7 + 24 = 31 h, 31 + 24 = 55 h. The steps
  // between them are one minute short: 60 + 359 minutes is 6 h 59 min, and 1439 minutes is 23 h 59
  // min.
  const Step steps[] = {
      {59min, 1}, {60min, 2}, {60min + 359min, 2}, {7h, 3},
      {7h + 1439min, 3}, {31h, 4}, {31h + 1439min, 4}, {55h, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.after.count());
    // The times count from t0, so the clock is set and not advanced.
    clock.Set(t0 + s.after);
    check();
    EXPECT_EQ(renewals(), s.renewals);
    // The advice stays, and says nothing again.
    EXPECT_EQ(warning(), advice(cpHost, cause));
  }
  EXPECT_EQ(base::ReadFile(recordFile()), recordText(5, t0 + 55h));
  const std::string all = lines.all();
  for (const char* wait : {"repair 2; the next repair is 6h0m0s", "repair 3; the next repair is 24h0m0s",
                           "repair 4; the next repair is 24h0m0s"}) {
    EXPECT_NE(all.find(wait), std::string::npos) << wait;
  }

  // A new agent goes on where the record stands.
  makeAgent(cp.Base());
  // The fifth renewal was at 55 h, so the sixth is due at 79 h. An agent that forgot the record
  // would renew here at once.
  clock.Set(t0 + 55h + 1439min);
  check();
  EXPECT_EQ(renewals(), 5);
  clock.Set(t0 + 79h);
  check();
  EXPECT_EQ(renewals(), 6);
}

TEST_F(WatchdogTest, ARenewalThatWorksAndTheRecordDroppedADayAfterIt) {
  const base::TimePoint t0 = clock.Now();
  // The answers are used up in order: the probe before the renewal fails and the one after it
  // succeeds.
  fakeEngine.reachAnswers = {false, true};
  check();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "vm.progress: The engine on this computer cannot reach the Velx server "
                          "at 127.0.0.1: renewing the engine's network connection.",
                          "vm.progress: The engine reaches the Velx server at 127.0.0.1 again."}));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "engine reach: the engine cannot reach 127.0.0.1 (the connection is refused), "
                "this computer can; repair 1: \"renewed\"",
                "engine reach: the engine reaches 127.0.0.1 again"}));
  EXPECT_EQ(warning(), "");
  // The probe ran inside the engine, the second time after the renewal.
  ASSERT_EQ(probes().size(), 2u);
  EXPECT_EQ(probes()[0], (std::vector<std::string>{"shell", "--workdir", "/", "velx", "sudo", "sh",
                                                   "-c", reachProbeScript(cp.Base())}));

  // Reaching two hours later: the record stays. A warning shown meanwhile is cleared, and the
  // user told.
  fakeEngine.reachesControlPlane = true;
  engine->netSet(base::Context::Background(), "some warning", true);
  // Takes away the events of the warning just set, so that the comparison below sees those of the
  // check alone.
  events();
  clock.Set(t0 + 2h);
  check();
  // A connection that works does not clear the record at once. If it broke again soon, the waits
  // would go on from the first renewal and not start over.
  EXPECT_EQ(base::ReadFile(recordFile()), recordText(1, t0));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "vm.progress: The engine reaches the Velx server at 127.0.0.1 again.",
                          "vm.changed"}));
  // Exactly 24 h after the last renewal is enough to drop the record.
  clock.Set(t0 + 24h);
  check();
  EXPECT_FALSE(fs::exists(recordFile()));
  EXPECT_EQ(renewals(), 1);
}

TEST_F(WatchdogTest, ClearsTheWarningSilentlyWhereTheWatchdogHasNothingToWatch) {
  base::MkdirAll(stateDir(), 0700);
  // No check has run yet in this test, so the folder is made here before the record is written
  // into it.
  const std::string kept = recordText(2, clock.Now() - 1h);
  base::WriteFile(recordFile(), kept);
  struct Case {
    const char* label;
    std::string status;
    bool installed;  // false: the engine tool cannot be started, so its status cannot be read
    std::vector<std::string> mine;
    bool signedIn;
  };
  // Each case takes away one thing the watchdog needs: a running engine, a readable status, an
  // appliance of this edition, or a session.
  const Case cases[] = {
      {"engine stopped", "Stopped", true, {"velx-photos"}, true},
      {"engine status unknown", "Running", false, {"velx-photos"}, true},
      {"no appliance of this edition", "Running", true, {}, true},
      {"signed out", "Running", true, {"velx-photos"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeEngine.instance.status = c.status;
    fakeEngine.installed = c.installed;
    // The other edition's appliance is there in every case, so the one without an appliance of
    // this edition shows that it does not count.
    fakeEngine.containers = {ApplianceContainer("velx-other", testing::kOtherURL)};
    for (const std::string& name : c.mine) {
      fakeEngine.containers.push_back(ApplianceContainer(name, testing::kMyURL));
    }
    makeAgent(cp.Base(), c.signedIn);
    engine->netSet(base::Context::Background(), "an earlier warning", true);
    events();
    check();
    EXPECT_EQ(warning(), "");
    // The engine's status always answers, an unreadable one too.
    EXPECT_EQ(events(), std::vector<std::string>{"vm.changed"});
    // Having nothing to watch is no proof that the network works, so the two renewals stay on
    // record with their time.
    EXPECT_EQ(base::ReadFile(recordFile()), kept);
    EXPECT_EQ(renewals(), 0);
  }
}

TEST_F(WatchdogTest, LeavesEverythingWhenThisComputerIsCutOffToo) {
  // Nothing listens there: this computer cannot reach it either.
  makeAgent("http://127.0.0.1:1");
  engine->netSet(base::Context::Background(), "an earlier warning", true);
  events();
  check();
  // When this computer is cut off as well, the engine is not to blame and nothing is known about
  // it: the earlier warning is neither cleared nor replaced, and the user is told nothing.
  EXPECT_EQ(warning(), "an earlier warning");
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(renewals(), 0);
  EXPECT_FALSE(fs::exists(recordFile()));
}

TEST_F(WatchdogTest, NoRenewalWhileABusyMethodRuns) {
  // Marks the method as running by hand; renewing the network under a move could break the move.
  agent->ops->begin("appliance.move");
  // An appliance of the other edition keeps the engine running too, so the advice has to mention
  // that product; hence the true passed to engineLANAdviceGeneric below.
  fakeEngine.containers.push_back(ApplianceContainer("velx-selfhosted-docs", testing::kOtherURL));
  check();
  const std::string other(edition::OtherProductName());
  const std::string shown = engineLANAdviceGeneric("127.0.0.1", "the connection is refused", true).what();
  EXPECT_EQ(shown,
            "The engine on this computer cannot reach the Velx server at 127.0.0.1 (the "
            "connection is refused), although this computer itself can, and " +
                other + "'s volumes keep the engine running. Stop safely in " + other +
                ", then Start the engine here (Account & engine) and mount again. If a VPN or a "
                "firewall was turned on since, it must let the engine through.");
  EXPECT_EQ(renewals(), 0);
  // The check that was held back leaves no record, so it uses up no step of the waits.
  EXPECT_FALSE(fs::exists(recordFile()));
  EXPECT_EQ(warning(), shown);
  EXPECT_EQ(events(), (std::vector<std::string>{"vm.progress: " + shown, "vm.changed"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "engine reach: the engine cannot reach 127.0.0.1 (the connection is "
                          "refused); no repair while [appliance.move] runs",
                          "network: " + shown}));
  agent->ops->end("appliance.move");
  // The clock has not moved since the check above, and the renewal still comes at once.
  check();
  EXPECT_EQ(renewals(), 1);
}

TEST_F(WatchdogTest, ARecordDatedAheadCountsFromNow) {
  const base::TimePoint now = clock.Now();
  base::MkdirAll(stateDir(), 0700);
  base::WriteFile(recordFile(), recordText(2, now + 24h * 365));
  check();
  EXPECT_EQ(renewals(), 0);
  // Left alone, the date a year ahead would hold repairs back for that year. The check replaces it
  // with the present time and keeps the count of 2, so the wait of 6 h starts now.
  EXPECT_EQ(base::ReadFile(recordFile()), recordText(2, now));
  clock.Set(now + 6h - 1s);
  check();
  EXPECT_EQ(renewals(), 0);
  clock.Set(now + 6h);
  check();
  EXPECT_EQ(renewals(), 1);
  EXPECT_EQ(base::ReadFile(recordFile()), recordText(3, now + 6h));

  // A record that cannot be read counts as none.
  base::WriteFile(recordFile(), "{\"repairs\":");
  // The last renewal was at this very time, so with a readable record the check would have waited.
  check();
  EXPECT_EQ(renewals(), 2);
}

TEST_F(WatchdogTest, TheProbeRunsNothingForAnAddressTheShellWouldRead) {
  for (const char* address : {"http://127.0.0.1:1 ;reboot", "http://127.0.0.1;reboot"}) {
    SCOPED_TRACE(address);
    // An empty cause is also what an engine that reaches the server gives, so the empty list of
    // limactl calls below is what proves that no probe ran.
    EXPECT_EQ(engine->engineCannotReach(base::Context::Background(), address), "");
  }
  EXPECT_TRUE(runner.Calls("limactl").empty());
  // A failed run's output still counts; a run that failed without any tells nothing.
  std::string output = "VELX-HTTP-000 VELX-RC-28";
  // The handler holds output by reference, so the change further down applies to the next run.
  runner.Handle("limactl", [&](const base::Context&, const velx::testing::RunCall&) {
    return velx::testing::FakeRunner::Exit(1, output, "limactl shell: exit status 1");
  });
  EXPECT_EQ(engine->engineCannotReach(base::Context::Background(), cp.Base()),
            "no answer within 8 seconds");
  output = "";
  EXPECT_EQ(engine->engineCannotReach(base::Context::Background(), cp.Base()), "");
}

// The busy methods as agent.busy lists them, with the resizes that run in the engine.
class BusyTest : public testing::AgentHome {
 protected:
  // An agent on the fake engine and volumes, signed in to the control plane at api.
  void makeAgent(const std::string& api) {
    Environment e;
    e.clock = &clock;
    e.engine = engine;
    e.volumes = volumes;
    Options opts;
    opts.APIBase = api;
    agent = New(std::make_shared<testing::memoryStore>(), lines.logger(), opts, e);
    agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, api, "", ""});
  }

  // Holds vm.start until released.
  struct holdingEngine : testing::FakeEngineServices {
    // Reports that the call has arrived, then waits to be let go. Each release lets exactly one
    // waiting call end, which is how the test ends the two starts one at a time.
    base::OrderedJson vmPrepare(const base::Context&, const Json&) override {
      started.release();
      release.acquire();
      return {{"exists", true}, {"status", "Running"}};
    }
    std::counting_semaphore<2> started{0}, release{0};
  };

  Json call(const std::string& method) {
    Request req{"2.0", 1, method, Json::object()};
    // The request goes straight to Handle, without a socket, and the response is encoded and
    // parsed again so that the test sees the JSON a client would get. Only the result is returned.
    Json reply =
        base::ParseJSON(encodeResponse(agent->Handle(base::Context::Background(), nullptr, req)));
    return reply["result"];
  }

  velx::testing::FakeControlPlane cp;
  base::FakeClock clock;
  // Empty until a test sets it, and it has to be set before makeAgent, which hands it to the
  // agent.
  std::shared_ptr<testing::FakeEngineServices> engine;
  std::shared_ptr<testing::FakeVolumesServices> volumes =
      std::make_shared<testing::FakeVolumesServices>();
  testing::logLines lines;
  // Declared last, so it is destroyed first, while the clock it points to and the log still exist.
  std::unique_ptr<Agent> agent;
};

TEST_F(BusyTest, AgentBusyNamesRunningMethodsOnceAndResizes) {
  auto holding = std::make_shared<holdingEngine>();
  holding->status = base::OrderedJson{{"exists", true}, {"status", "Stopped"}};
  engine = holding;
  makeAgent(cp.Base());

  std::atomic<int> ended{0};
  auto start = [&] {
    call("vm.start");
    ++ended;
  };
  std::thread first(start);
  std::thread second(start);
  // Two acquires mean that both calls are inside vmPrepare and not just that both threads have
  // started.
  holding->started.acquire();
  holding->started.acquire();
  // Runs to its end while the two starts wait; it must not add a name to the list below.
  call("vm.status");
  EXPECT_EQ(call("agent.busy"), Json({{"busy", true}, {"what", {"vm.start"}}}));
  holding->release.release();
  // One of the two ended: still listed, once.
  const auto until = std::chrono::steady_clock::now() + testing::kPatience;
  while (ended < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // One call has ended and the other is still waiting, so the name has to stay. The wait above has
  // a time limit, so a call that never ends fails the test and does not spin there forever.
  EXPECT_EQ(call("agent.busy"), Json({{"busy", true}, {"what", {"vm.start"}}}));
  holding->release.release();
  first.join();
  second.join();
  EXPECT_EQ(call("agent.busy"), Json({{"busy", false}, {"what", Json::array()}}));

  // A resize in one of this edition's appliances, while the engine runs.
  {
    std::lock_guard lock(holding->mu);
    // The lock ends with its block, before agent.busy is called and the fakes are asked.
    holding->status = base::OrderedJson{{"exists", true}, {"status", "Running"}};
    holding->names.mine = {"velx-a", "velx-b"};
  }
  {
    std::lock_guard lock(volumes->mu);
    volumes->resizing["velx-b"] = "step 2 of 5, grow";
  }
  // No method runs here, so the resize alone makes the agent busy. velx-a has none and is not
  // mentioned.
  EXPECT_EQ(call("agent.busy"),
            Json({{"busy", true}, {"what", {"a resize of velx-b (step 2 of 5, grow)"}}}));
}

}  // namespace
}  // namespace velx::agent
