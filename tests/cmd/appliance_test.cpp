// The appliance family: the OS choices, status, the token request of deploy and move (the
// agent's way and the control plane's drain), update through the agent, the mount commands and
// steps, disconnect, flush and cleanup.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/app.h"
#include "hw/hw.h"
#include "host_fixture.h"

namespace velx::cmd {
namespace {

using velx::testing::AgentAnswer;
using velx::testing::AgentWant;
using velx::testing::Case;
using velx::testing::FakeAgent;
using velx::testing::JsonReply;
using velx::testing::kGiB;
using velx::testing::Reply;
using velx::testing::Route;
using velx::testing::Sequence;
using velx::testing::W;
using velx::testing::Want;
using velx::testing::WhoamiRoute;
using Json = base::Json;

// Commands that take a volume by name read this list first to turn the name into an id and a
// container. It therefore leads the expected requests of the cases that get past their argument
// checks with a volume name.
const Want kList{"GET", "/v1/volumes"};
const Want kWhoami{"POST", "/v1/auth/whoami"};
// Expected ahead of appliance.move, where the agent's account decides whether it may do the work.
// The appliance.update cases do not expect it.
const AgentWant kAuthStatus{"auth.status"};

// This computer passes the hardware check with room for 8 GiB on the engine's drive.
hwFacts roomyComputer() {
  // Fields not set here, such as the vmCPUs, vmMem and running that tokenFor reads, keep the
  // defaults of hwFacts.
  hwFacts f;
  f.hostCPUs = 8;
  f.hostMem = 32 * kGiB;
  f.source = "host only";
  f.diskKnown = true;
  f.diskPath = "D";
  // 8 GiB is 8,589,934,592 bytes, which the refusal message rounds to "9 GB free". That has room
  // for photos (2 GB) and for a 4096 MB cache, but not for big (100 GB), so one figure serves both
  // the passing and the failing hardware cases.
  f.diskFree = 8 * kGiB;
  return f;
}

// Fixes what the commands would otherwise learn from the real machine, its hardware and its taken
// ports, and shortens the waits of a move. Expected bodies and blocks can then be written down
// exactly. A test that needs other hardware replaces hardwareFacts again in its own body.
class ApplianceTest : public velx::testing::HostTest {
 protected:
  void SetUp() override {
    // The base goes first, so the profile, probes and timings below are applied on top of whatever
    // it sets up.
    HostTest::SetUp();
    SaveProfile();
    hardwareFacts = [] { return roomyComputer(); };
    // Records the container it is asked about and reports port 8080 as taken, which is the
    // taken_ports value in the expected token bodies. The lambda captures this, so it must not
    // stay installed after the fixture is gone; TearDown puts the earlier probe back.
    takenPortsProbe = [this](std::string_view container) {
      portsAskedFor.emplace_back(container);
      return std::vector<int>{8080};
    };
    // With a poll every 5 ms and a deadline of 200 ms, a move that never drains gives up after at
    // most about 40 polls. The message expected then still speaks of an hour, because its wording
    // does not follow this setting.
    settings.movePoll = std::chrono::milliseconds(5);
    settings.moveDeadline = std::chrono::milliseconds(200);
  }
  void TearDown() override {
    // Put back before the base is torn down, since the installed lambda refers to this fixture
    // object.
    takenPortsProbe = m_ports;
    HostTest::TearDown();
  }

  // photos (id 12, 2 GB, SMB, served by velx-photos), big (id 9, 100 GB, no appliance), lun
  // (id 8, iSCSI, being resized) and vault (id 6, encrypted with the customer's key).
  static Route volumes() {
    // The ids return in the expected paths and the container names in the port probe and the agent
    // calls. A volume added or changed here affects every test that serves this route.
    return {"GET", "/v1/volumes", JsonReply(200, Json::parse(R"([
      {"id": 12, "name": "photos", "size_bytes": 2e9, "presentation_type": "smb",
       "appliance": {"container": "velx-photos"}},
      {"id": 9, "name": "big", "size_bytes": 1e11, "presentation_type": "nfs", "appliance": null},
      {"id": 8, "name": "lun", "size_bytes": 1e10, "presentation_type": "iscsi",
       "appliance": {"container": "velx-lun"}, "resize": {"phase": "copying"}},
      {"id": 6, "name": "vault", "size_bytes": 2e9, "presentation_type": "smb",
       "encryption": "customer", "appliance": {"container": "velx-vault"}}])"))};
  }

  // Container names in the order the probe was called. It is not cleared between cases, so it
  // gathers the calls of a whole test.
  std::vector<std::string> portsAskedFor;

 private:
  // The initializer runs while the fixture is constructed, before SetUp replaces the probe, so
  // this holds the probe that was there before the test.
  decltype(takenPortsProbe) m_ports = takenPortsProbe;
};

// The wildcard answers for any volume id; the exact id and body are checked by the Want that
// tokenFor builds. Both values of the answer reappear in the text that block expects.
const Route kToken{"POST", "/v1/volumes/*/appliance/token",
                   JsonReply(200, {{"run_command", "docker run appliance"},
                                   {"expires_at", "in 1h"}})};

// The block that the token answer above gives for name on a computer of os.
std::string block(const std::string& name, const std::string& os, const std::string& others,
                  const std::string& budget = "") {
  // The heading shows the OS in capitals while the --os hint keeps it in lower case, so both forms
  // are needed: "windows" gives "a WINDOWS computer (--os windows".
  std::string upper = os;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty budget leaves out its whole line, newline included. That is the form expected when
  // the hardware was not checked.
  return W("# Appliance for " + name + " on a " + upper + " computer (--os " + os +
           "; for another OS: velx appliance deploy " + name + " --os " + others + ").\n") +
         (budget.empty() ? "" : budget + "\n") +
         "# Run this on that computer (token expires in 1h):\n"
         "docker run appliance\n" +
         W("# Then: velx appliance mount " + name + "\n");
}

// A token request with body (and the hardware figures of roomyComputer when checked is set).
Want tokenFor(std::int64_t id, Json body, bool checked) {
  // The figures come from the same roomyComputer that the fixture installs, so a change there
  // moves the expectation along with the command. With checked unset the body has no hardware key
  // at all, rather than an empty one.
  if (checked) {
    const hwFacts f = roomyComputer();
    body["hardware"] = hw::Facts(f.host(), f.vmCPUs, f.vmMem, f.running);
  }
  return {"POST", "/v1/volumes/" + std::to_string(id) + "/appliance/token", body.dump()};
}

// Expected in a block only when the hardware of this computer was checked, so not with --os
// windows and not with --skip-hardware-check.
const std::string kBudget = roomyComputer().budgetLine();

// Shows that status passes on an OS only when one was typed: the recorded host OS is windows, yet
// the request without --os carries no os parameter. The word is normalised first, so " MAC" with
// its leading space and capitals becomes os=macos.
TEST_F(ApplianceTest, StatusRowsAndTheOSAsked) {
  // The pattern has no query string, yet the same route also serves the request ending in
  // ?os=macos; the query is checked through the expected requests instead.
  const Route appliance{
      "GET", "/v1/volumes/12/appliance",
      JsonReply(200, Json::parse(R"({
        "state": {"connected": true, "state": "running"},
        "identity": {"container": "velx-photos", "image": "appliance:1.4", "port": 10809,
                     "share": "\\\\ann-pc\\photos", "mount": null},
        "recorded_host_os": "windows"})"))};
  // The positional values of a Case are label, arguments, routes, expected requests, exit code and
  // output. A seventh value such as appliance/status.table takes the place of the output text, and
  // the eighth is the error text. Empty routes and requests in the last case show that a bad
  // option is refused before the control plane is contacted.
  const Case cases[] = {
      {"no --os sends none", {"appliance", "status", "photos"}, {volumes(), appliance},
       {kList, {"GET", "/v1/volumes/12/appliance"}}, 0, "", "appliance/status.table"},
      {"--os MAC", {"appliance", "status", "photos", "--os", " MAC"}, {volumes(), appliance},
       {kList, {"GET", "/v1/volumes/12/appliance?os=macos"}}, 0, "", "appliance/status.table"},
      {"json is the answer", {"appliance", "status", "photos", "-o", "json"},
       {volumes(), appliance}, {kList, {"GET", "/v1/volumes/12/appliance"}}, 0, "",
       "appliance/status.json"},
      {"a bad --os before the volume", {"appliance", "status", "photos", "--os", "beos"}, {}, {},
       2, "", "", W("velx: --os \"beos\": use linux, macos or windows\n")},
  };
  RunCases(cases);
}

// Covers what goes into the token request and which checks come before it. Ports and hardware are
// facts about this computer, so they are sent only when the appliance will run here. Arguments and
// the answer to the question are validated before the volume is looked up.
TEST_F(ApplianceTest, DeployBodiesAndChecks) {
  // No taken_ports here: ports found on this Linux computer would say nothing about the Windows
  // one.
  const Json windows = {{"host_os", "windows"}, {"rebuild", false}};
  const Json here = {{"host_os", "linux"}, {"rebuild", false}, {"taken_ports", {8080}}};
  Json forced = here;
  // The key is added only for --force; the other bodies have no force key instead of a false one.
  // rebuild stays false, as one option does not imply the other.
  forced["force"] = true;
  Json cached = here;
  // 4096 MB fits in the 8 GiB free although big itself is 100 GB, so the token request is reached
  // only if the cache size replaces the volume's size in the check.
  cached["cache_mb"] = 4096;
  // Asked when there is a terminal and no --os. An answer of blanks alone counts as Enter and
  // chooses this computer, while any other answer goes through the same check as --os, with the
  // same error text.
  const std::string question =
      "Which computer will run the appliance for photos? linux / macos / windows [Enter = this "
      "one, linux]: ";
  // The last two values of the interactive cases are the typed input and the flag for a terminal.
  // With --cache-mb 0 the message asks for 104 GB, 4 more than the 100 GB of big, and the list is
  // the only request, so no token is issued for an appliance that cannot fit.
  const Case cases[] = {
      {"another OS: no ports, no hardware, no budget",
       {"appliance", "deploy", "photos", "--os", "windows"},
       {volumes(), kToken},
       {kList, tokenFor(12, windows, false)},
       0,
       block("photos", "windows", "linux|macos")},
      {"this computer: ports, hardware and the budget line",
       {"appliance", "deploy", "photos", "--os", "linux"},
       {volumes(), kToken},
       {kList, tokenFor(12, here, true)},
       0,
       block("photos", "linux", "macos|windows", kBudget)},
      {"--skip-hardware-check still sends the ports",
       {"appliance", "deploy", "photos", "--skip-hardware-check"},
       {volumes(), kToken},
       {kList, tokenFor(12, here, false)},
       0,
       block("photos", "linux", "macos|windows")},
      {"--force without --rebuild",
       {"appliance", "deploy", "photos", "--force"},
       {volumes(), kToken},
       {kList, tokenFor(12, forced, true)},
       0,
       block("photos", "linux", "macos|windows", kBudget)},
      {"the cache's size is checked instead of the volume's",
       {"appliance", "deploy", "big", "--cache-mb", "4096"},
       {volumes(), kToken},
       {kList, tokenFor(9, cached, true)},
       0,
       block("big", "linux", "macos|windows", kBudget)},
      {"--cache-mb 0 checks the volume's size",
       {"appliance", "deploy", "big", "--cache-mb", "0"},
       {volumes()},
       {kList},
       1,
       "",
       "",
       W("velx: The disk where the engine lives (D) has 9 GB free, and this appliance needs "
         "104 GB: its cache grows with the data it holds. Move the engine to a drive with room "
         "(Account & engine, Move), or free space on this one. (velx engine move <folder> moves "
         "it; the block for another computer of the same kind: --skip-hardware-check)\n")},
      {"a negative cache after the question, before the volume",
       {"appliance", "deploy", "photos", "--cache-mb", "-1"},
       {},
       {},
       2,
       "",
       "",
       question + W("velx: --cache-mb wants a size in MB (0 = match the volume; the dashboard "
                    "offers 1024, 2048, 4096, 8192, 16384)\n"),
       "linux\n",
       true},
      {"Enter takes this computer",
       {"appliance", "deploy", "photos", "--skip-hardware-check"},
       {volumes(), kToken},
       {kList, tokenFor(12, here, false)},
       0,
       block("photos", "linux", "macos|windows"),
       "",
       question,
       "  \n",
       true},
      {"a bad answer", {"appliance", "deploy", "photos"}, {}, {}, 2, "", "",
       question + W("velx: --os \"beos\": use linux, macos or windows\n"), "beos\n", true},
  };
  RunCases(cases);
  // The first case is for Windows and probes no ports, so the front entry comes from the second
  // one, which deploys photos here. The probe must receive the container name from the volume
  // list, not the bare volume name. Reading front() requires that at least one case has probed.
  EXPECT_EQ(portsAskedFor.front(), "velx-photos");
}

// The control plane's way of a move, after the agent's.
TEST_F(ApplianceTest, MoveThroughTheAgent) {
  // In this test the answer says connected is false, so a move that reaches the control plane
  // finds nothing to drain and carries on as a deploy.
  const Route connected{"GET", "/v1/volumes/12/appliance",
                        JsonReply(200, {{"state", {{"connected", false}}}})};
  // What follows the volume lookup once the agent does not do the move: whoami, asked to compare
  // accounts, then the appliance's state, then a token. There is no retire or disconnect, and
  // rebuild is false because no old appliance is replaced.
  const std::vector<Want> controlPlane = {
      kWhoami, {"GET", "/v1/volumes/12/appliance?os=linux"},
      tokenFor(12, {{"host_os", "linux"}, {"rebuild", false}, {"taken_ports", {8080}}}, true)};
  const std::string deployHere =
      "no appliance is connected to photos: nothing to move, deploying here\n" +
      block("photos", "linux", "macos|windows", kBudget);
  const AgentWant move{"appliance.move", {{"volume_id", 12}, {"force", false}}};
  // Takes its argument by value, so the shared controlPlane list is left unchanged and each case
  // gets its own full sequence.
  auto with = [&](std::vector<Want> first) {
    first.insert(first.end(), controlPlane.begin(), controlPlane.end());
    return first;
  };
  // The agent is asked only after its account matches. If it does not know appliance.move, or
  // belongs to another account, the control plane takes over; only the second is announced with a
  // message. Any other error from the agent ends the move with exit code 1, so a real failure
  // there is not followed by a deploy.
  const Case cases[] = {
      {.label = "the agent moves it",
       .args = {"appliance", "move", "photos"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .out = "moved photos to this computer; its appliance runs here now\n",
       .agent = OurAgent({{"appliance.move", AgentAnswer::Result({{"ok", true}})}}),
       .agentCalls = {kAuthStatus, {"appliance.move", {{"volume_id", 12}, {"force", false}}}}},
      {.label = "--force goes to the agent",
       .args = {"appliance", "move", "photos", "--force", "-o", "json"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .out = "{\n  \"ok\": true\n}\n",
       .agent = OurAgent({{"appliance.move", AgentAnswer::Result({{"ok", true}})}}),
       .agentCalls = {kAuthStatus, {"appliance.move", {{"volume_id", 12}, {"force", true}}}}},
      {.label = "an older agent",
       .args = {"appliance", "move", "photos"},
       .routes = {volumes(), WhoamiRoute(), connected, kToken},
       .requests = with({kList}),
       .out = deployHere,
       .agent = OurAgent(),
       .agentCalls = {kAuthStatus, move}},
      {.label = "another failure of the agent",
       .args = {"appliance", "move", "photos"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .code = 1,
       .err = W("velx: the engine is not running\n"),
       .agent = OurAgent({{"appliance.move", AgentAnswer::Error(-32000, "the engine is not running")}}),
       .agentCalls = {kAuthStatus, move}},
      {.label = "an agent of another account",
       .args = {"appliance", "move", "photos"},
       .routes = {volumes(), WhoamiRoute(), connected, kToken},
       .requests = with({kList}),
       .out = W("the Vellumix app on this computer is signed in to another account "
                "(bob@example.test at " +
                cp().Base() + "); doing this on the control plane instead\n") +
              deployHere,
       .agent = [this](FakeAgent& agent) { agent.SignedIn("bob@example.test", cp().Base()); },
       .agentCalls = {kAuthStatus}},
  };
  RunCases(cases);
  // An appliance answer of any other shape, or without its state, is no connected appliance.
  for (const char* shape : {"{}", "[]", "5", "null", R"({"state":"up"})", R"({"state":[true]})"}) {
    SCOPED_TRACE(shape);
    // The shape is sent as the raw body, so it arrives exactly as written. For example,
    // {"state":[true]} has a true value but no connected field, and the move must deploy here just
    // as it does for connected false.
    RunCase({.label = shape,
             .args = {"appliance", "move", "photos"},
             .routes = {volumes(), WhoamiRoute(),
                        {"GET", "/v1/volumes/12/appliance", Reply{200, shape, {}, {}}}, kToken},
             .requests = with({kList}),
             .out = deployHere,
             .agent = OurAgent(),
             .agentCalls = {kAuthStatus, move}});
  }
}

// No agent is set up, so neither whoami nor agent calls are expected. The safe order is retire,
// poll until drained, disconnect, then ask for a token: disconnecting earlier could lose writes
// that the old appliance has not uploaded yet.
TEST_F(ApplianceTest, MoveOnTheControlPlane) {
  const Route connected{"GET", "/v1/volumes/12/appliance",
                        JsonReply(200, {{"state", {{"connected", true}}}})};
  const Route retire{"POST", "/v1/volumes/12/appliance/retire", JsonReply(200, {{"ok", true}})};
  // A 502 to the retire request means the other computer cannot be reached. Without --force the
  // move stops there with exit code 5; with it, polling is skipped and the appliance is
  // disconnected at once.
  const Route offline{"POST", "/v1/volumes/12/appliance/retire",
                      JsonReply(502, {{"detail", "no answer"}})};
  const Route disconnect{"POST", "/v1/volumes/12/appliance/disconnect",
                         JsonReply(200, {{"disconnected", 1}})};
  // The answer that ends the polling: the appliance answers, is retired and has zero dirty blocks.
  // The last two cases each spoil one part of this condition.
  const Json drained = {{"answering", true}, {"retired", true}, {"dirty_blocks", 0}};
  // Three answers give three polls. The 500 does not end the move, the 7 dirty blocks produce the
  // one progress line, and the third answer lets the disconnect go ahead.
  const Route drains = Sequence("GET", "/v1/volumes/12/appliance/retire",
                                {JsonReply(500, {{"detail", "busy"}}),
                                 JsonReply(200, {{"answering", true}, {"dirty_blocks", 7}}),
                                 JsonReply(200, drained)});
  const Want get{"GET", "/v1/volumes/12/appliance?os=linux"};
  const Want retired{"POST", "/v1/volumes/12/appliance/retire", "{}"};
  const Want poll{"GET", "/v1/volumes/12/appliance/retire"};
  const Want disconnected{"POST", "/v1/volumes/12/appliance/disconnect", "{}"};
  // rebuild is true here, unlike in the deploy after a move with nothing connected, because an
  // existing appliance is being replaced.
  const Want rebuilt =
      tokenFor(12, {{"host_os", "linux"}, {"rebuild", true}, {"taken_ports", {8080}}}, true);
  // Expected in every case of this test, even when the retire request fails, so it has to be
  // printed before that answer is known.
  const std::string asking = W(
      "asking the appliance on the other computer to stop (its last writes reach the vault "
      "first)…\n");
  const std::string takesOver = "the old appliance is disconnected; this computer takes over\n";
  // Gives the same answer to each poll. A refusal ends the move at the first one, while an answer
  // that is never complete keeps it polling until the deadline.
  auto draining = [](Json answer) {
    return Route{"GET", "/v1/volumes/12/appliance/retire", JsonReply(200, std::move(answer))};
  };
  // An empty list of requests is a marker in this table: the loop below runs such a case by hand.
  // In those two, mounted true, or a dirty_blocks that is the text "0" instead of a number, must
  // not count as drained, because the next step would cut off the old appliance.
  const Case cases[] = {
      {"drained after a failed read and 7 blocks",
       {"appliance", "move", "photos"},
       {volumes(), connected, retire, drains, disconnect, kToken},
       {kList, get, retired, poll, poll, poll, disconnected, rebuilt},
       0,
       asking + "still 7 blocks to upload there (its share stays up until nothing is left)\n" +
           takesOver + block("photos", "linux", "macos|windows", kBudget)},
      {"the other computer does not answer",
       {"appliance", "move", "photos"},
       {volumes(), connected, offline},
       {kList, get, retired},
       5,
       asking,
       "",
       W("velx: the computer that runs photos does not answer (off, asleep or offline), so its "
         "last writes cannot be confirmed in the vault; the volume stays there. Start that "
         "computer and move again, or --force to take it over and give up what it had not "
         "uploaded\n")},
      {"--force takes it over without waiting",
       {"appliance", "move", "photos", "--force"},
       {volumes(), connected, offline, disconnect, kToken},
       {kList, get, retired, disconnected, rebuilt},
       0,
       asking +
           "it does not answer (off, asleep or gone): --force, disconnecting it as it is; what it "
           "had not uploaded is given up\n" +
           takesOver + block("photos", "linux", "macos|windows", kBudget)},
      {"the drain is refused",
       {"appliance", "move", "photos"},
       {volumes(), connected, retire, draining({{"refused", "a restore runs"}, {"answering", true}})},
       {kList, get, retired, poll},
       1,
       asking,
       "",
       W("velx: the move stopped; photos stays on the other computer: a restore runs\n")},
      {"mounted is not drained",
       {"appliance", "move", "photos"},
       {volumes(), connected, retire,
        draining({{"answering", true}, {"retired", true}, {"mounted", true}, {"dirty_blocks", 0}})},
       {},
       1,
       asking,
       "",
       W("velx: the appliance on the other computer has not finished stopping after an hour; "
         "try again later, or remove it there and run: velx appliance deploy photos --rebuild\n")},
      {"no number of blocks never completes and says nothing",
       {"appliance", "move", "photos"},
       {volumes(), connected, retire,
        draining({{"answering", true}, {"retired", true}, {"dirty_blocks", "0"}})},
       {},
       1,
       asking,
       "",
       W("velx: the appliance on the other computer has not finished stopping after an hour; "
         "try again later, or remove it there and run: velx appliance deploy photos --rebuild\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.requests.empty()) {
      RunCase(c);
      continue;
    }
    // The polls until the deadline are as many as the clock allows: only what comes before
    // them is checked, and that nothing was disconnected.
    cp().ClearRoutes();
    // Earlier cases have already recorded polls and disconnects. Without clearing them, the two
    // request checks below would count those as well.
    cp().ClearRequests();
    for (const Route& r : c.routes) cp().Route(r.method, r.pattern, r.reply);
    velx::testing::Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // Two polls are enough to show that the move kept waiting after the first incomplete answer.
    // An exact number would depend on the speed of the machine.
    EXPECT_GE(cp().Requests("GET", "/v1/volumes/12/appliance/retire").size(), 2u);
    EXPECT_TRUE(cp().Requests("POST", "/v1/volumes/12/appliance/disconnect").empty());
  }
}

// Both obstacles must be found before the retire request, since that request makes the working
// appliance on the other computer stop. Finding them later would leave the volume without an
// appliance on either side.
TEST_F(ApplianceTest, MoveStopsBeforeTheRetireWithoutRoomOrKeyHere) {
  // 1 GiB is about 1.07 GB, shown as "1 GB", and is too little for the 2 GB of photos.
  hwFacts small = roomyComputer();
  small.diskFree = kGiB;
  hardwareFacts = [small] { return small; };
  const Route listed = volumes();
  cp().Route(listed.method, listed.pattern, listed.reply);
  velx::testing::Outcome o = Run({"appliance", "move", "photos"});
  EXPECT_EQ(o.code, 1);
  // A position of 0 means the error starts with this text; the rest of the message is not checked
  // here.
  EXPECT_EQ(o.err.find(W("velx: The disk where the engine lives (D) has 1 GB free")), 0u)
      << o.err;
  EXPECT_TRUE(cp().Requests("POST", "/v1/volumes/12/appliance/retire").empty());
  // Not even the appliance's state is read, so the room check comes before any request about the
  // appliance itself.
  EXPECT_TRUE(cp().Requests("GET", "/v1/volumes/12/appliance").empty());

  // The key of an encrypted volume is not here and no terminal can give it.
  hardwareFacts = [] { return roomyComputer(); };
  // The list route set above is still in place, so vault can be looked up. The answer says
  // connected is true, which would lead on to a retire if the key check did not stop the move
  // first.
  cp().Route("GET", "/v1/volumes/6/appliance",
             JsonReply(200, {{"key", {{"protected", true}, {"file", "velx-vault.key"}}},
                             {"state", {{"connected", true}}}}));
  cp().Route("GET", "/v1/volumes/6/key-check", JsonReply(200, {{"present", false}}));
  o = Run({"appliance", "move", "vault"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.find(W("velx: vault is protected by a key only you hold")), 0u) << o.err;
  EXPECT_TRUE(cp().Requests("POST", "/v1/volumes/6/appliance/retire").empty());
}

// Unlike move, update has no way round through the control plane: without an agent that knows
// appliance.update it ends with exit code 1. The volume list is read only to turn a given volume
// name into its container name.
TEST_F(ApplianceTest, UpdateThroughTheAgentOnly) {
  const std::string noApp = W(
      "velx: no Vellumix desktop app from 1.0.71 runs on this computer; on the computer running "
      "the appliance: velx appliance deploy <volume> --rebuild\n");
  // The bare 3 among the skipped entries has neither a container nor a reason. It must print as "
  // skipped: " with both parts blank and not break the command.
  const Json answer = {{"updated", {"velx-photos"}},
                       {"skipped", {{{"container", "velx-lun"}, {"reason", "being resized"}}, 3}}};
  // A named volume whose appliance the agent neither updated nor skipped: it was not checked.
  const auto notChecked = [this](const char* label, std::vector<std::string> format) {
    std::vector<std::string> args = {"appliance", "update", "photos"};
    args.insert(args.end(), format.begin(), format.end());
    return Case{.label = label,
                .args = args,
                .routes = {volumes()},
                .requests = {kList},
                .code = 1,
                .err = W("velx: ") +
                       "nothing was updated: photos's appliance velx-photos is not among the "
                       "appliances checked on this computer\n",
                .agent =
                    [](FakeAgent& agent) {
                      // The same empty answer counts as success when no volume was named, because
                      // then nothing needed updating. For a named volume it is a failure, and -o
                      // json does not change that: the error and exit code stay and no JSON is
                      // printed.
                      agent.On("appliance.update", AgentAnswer::Result(Json::object()));
                    },
                .agentCalls = {{"appliance.update", {{"container", "velx-photos"}}}}};
  };
  // An absent agent and one that does not know the method give the same message. For big, which
  // has no appliance, the command fails after the lookup and expects no agent call, as there is no
  // container name to send.
  const Case cases[] = {
      {.label = "no agent", .args = {"appliance", "update"}, .requests = {}, .code = 1, .err = noApp},
      {.label = "an older agent",
       .args = {"appliance", "update"},
       .requests = {},
       .code = 1,
       .err = noApp,
       .agent = [](FakeAgent&) {},
       .agentCalls = {{"appliance.update", Json::object()}}},
      {.label = "updated and skipped",
       .args = {"appliance", "update", "photos"},
       .routes = {volumes()},
       .requests = {kList},
       .out = "velx-photos runs the current image now\nvelx-lun skipped: being resized\n"
              " skipped: \n",
       .agent = [answer](FakeAgent& agent) { agent.On("appliance.update", AgentAnswer::Result(answer)); },
       .agentCalls = {{"appliance.update", {{"container", "velx-photos"}}}}},
      {.label = "nothing to do",
       .args = {"appliance", "update"},
       .requests = {},
       .out = "every appliance on this computer runs the current image\n",
       .agent = [](FakeAgent& agent) { agent.On("appliance.update", AgentAnswer::Result(Json::object())); },
       .agentCalls = {{"appliance.update", Json::object()}}},
      {.label = "json is the agent's answer",
       .args = {"appliance", "update", "-o", "json"},
       .requests = {},
       .out = answer.dump(2) + "\n",
       .agent = [answer](FakeAgent& agent) { agent.On("appliance.update", AgentAnswer::Result(answer)); },
       .agentCalls = {{"appliance.update", Json::object()}}},
      {.label = "a volume without an appliance",
       .args = {"appliance", "update", "big"},
       .routes = {volumes()},
       .requests = {kList},
       .code = 1,
       .err = W("velx: big has no appliance\n")},
      {.label = "nothing could be checked",
       .args = {"appliance", "update", "photos"},
       .routes = {volumes()},
       .requests = {kList},
       .code = 1,
       .err = W("velx: nothing could be checked: the engine is not running (Stopped); start it "
                "and try again\n"),
       .agent =
           [](FakeAgent& agent) {
             // The agent's own text reaches the user unchanged behind the "velx: " prefix, with
             // exit code 1.
             agent.On("appliance.update",
                      AgentAnswer::Error(-32002,
                                         "nothing could be checked: the engine is not running "
                                         "(Stopped); start it and try again"));
           },
       .agentCalls = {{"appliance.update", {{"container", "velx-photos"}}}}},
      notChecked("a named appliance the agent did not check", {}),
      notChecked("the same in json", {"-o", "json"}),
  };
  RunCases(cases);
}

TEST_F(ApplianceTest, UpdateOfAllNeedsNoSignIn) {
  SaveProfile("default", "");
  agent().On("appliance.update", AgentAnswer::Result(Json::object()));
  velx::testing::Outcome o = Run({"appliance", "update"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Without a volume name there is nothing to look up, so the work stays between the command and
  // the agent.
  EXPECT_TRUE(cp().Requests().empty());
}

// The OS is chosen in this order: --os, then the one recorded for the appliance, then this
// computer. The appliance is read only when --os is absent, which is why the cases with --os
// expect one request fewer. The heading states the choice and its reason.
TEST_F(ApplianceTest, MountAndRemoveSayWhichComputer) {
  const Route recorded{"GET", "/v1/volumes/*/appliance",
                       JsonReply(200, {{"recorded_host_os", "linux"}})};
  // An unknown recorded word is treated like no record at all: the heading falls back to this
  // computer and the request carries os=linux.
  const Route unknownOS{"GET", "/v1/volumes/*/appliance",
                        JsonReply(200, {{"recorded_host_os", "beos"}})};
  const Route mount{"GET", "/v1/volumes/12/mount",
                    JsonReply(200, {{"notes", {"on the appliance's computer"}},
                                    {"commands", {"mount -t cifs //localhost/photos /mnt"}}})};
  const Route iscsi{"GET", "/v1/volumes/8/iscsi",
                    JsonReply(200, {{"volume", "lun"}, {"target", "iqn.2026-01.test:lun"},
                                    {"portal", "10.0.0.5"}, {"portal_is_set", true},
                                    {"port", 3260}, {"lun", 0}, {"chap", false}})};
  const Route steps{"GET", "/v1/volumes/*/remove-steps",
                    JsonReply(200, {{"steps", {{{"title", "stop it"}, {"commands", {"docker rm -f x"}}}}}})};
  // The reason text tells which step of the choice was used, so a wrong order fails here even
  // where the resulting OS is the same.
  auto say = [](const std::string& os, const std::string& name, const std::string& reason) {
    return "# For the " + os + " computer that runs the appliance for " + name + " (" + reason +
           "; --os linux|macos|windows for another).\n";
  };
  // Comes from the resize phase "copying" in the volume list, so no extra request is expected for
  // it. On remove it stands before the steps, where it is read before the commands are run.
  const std::string resizing = W(
      "WARNING: lun is being resized (copying). Removing its appliance now would interrupt it, "
      "and what has not been uploaded yet could be lost. Wait for the resize to finish (`velx "
      "volume status lun --watch`).\n");
  const Case cases[] = {
      {"--os", {"appliance", "mount", "photos", "--os", "mac"}, {volumes(), mount},
       {kList, {"GET", "/v1/volumes/12/mount?os=macos"}}, 0,
       say("MACOS", "photos", "--os") +
           "# on the appliance's computer\nmount -t cifs //localhost/photos /mnt\n"},
      {"recorded, and kept with --quiet", {"appliance", "mount", "photos", "-q"},
       {volumes(), recorded, mount},
       {kList, {"GET", "/v1/volumes/12/appliance"}, {"GET", "/v1/volumes/12/mount?os=linux"}}, 0,
       say("LINUX", "photos", "recorded when its appliance was deployed") +
           "# on the appliance's computer\nmount -t cifs //localhost/photos /mnt\n"},
      {"a recorded word not known", {"appliance", "remove", "photos"},
       {volumes(), unknownOS, steps},
       {kList, {"GET", "/v1/volumes/12/appliance"}, {"GET", "/v1/volumes/12/remove-steps?os=linux"}},
       0, say("LINUX", "photos", "this computer; no appliance deployed yet") +
              "# 1. stop it\ndocker rm -f x\n"},
      {"iSCSI asks without an OS; the warning first", {"appliance", "mount", "lun", "--os", "linux"},
       {volumes(), iscsi}, {kList, {"GET", "/v1/volumes/8/iscsi"}}, 0, "", "appliance/mount-iscsi.table"},
      {"remove warns of the resize", {"appliance", "remove", "lun", "--os", "linux"},
       {volumes(), steps}, {kList, {"GET", "/v1/volumes/8/remove-steps?os=linux"}}, 0,
       say("LINUX", "lun", "--os") + resizing + "# 1. stop it\ndocker rm -f x\n"},
  };
  RunCases(cases);
}

// Without a terminal and without --yes, disconnect ends with exit code 5 after the lookup and
// posts nothing. In the flush output STARTED and REASON come before the other fields. Plain key
// order would put REASON first, so the case also proves that STARTED is moved ahead. Values line
// up after the longest label, and true is shown as yes.
TEST_F(ApplianceTest, DisconnectAndFlush) {
  const Case cases[] = {
      {"disconnect asks", {"appliance", "disconnect", "photos"}, {volumes()}, {kList}, 5, "", "",
       W("velx: Disconnect the appliance serving photos? Unflushed writes on it are lost. (add "
         "--yes to confirm non-interactively)\n")},
      {"disconnect",
       {"appliance", "disconnect", "photos", "--yes"},
       {volumes(), {"POST", "/v1/volumes/12/appliance/disconnect",
                    JsonReply(200, {{"disconnected", 1}})}},
       {kList, {"POST", "/v1/volumes/12/appliance/disconnect", "{}"}},
       0,
       "disconnected 1 appliance(s) from photos\n"},
      {"flush: STARTED and REASON first",
       {"appliance", "flush", "photos"},
       {volumes(), {"POST", "/v1/volumes/12/flush",
                    JsonReply(200, {{"blocks", 12}, {"REASON", "asked"}, {"STARTED", true},
                                    {"at", "now"}})}},
       {kList, {"POST", "/v1/volumes/12/flush", "{}"}},
       0,
       "STARTED: yes\nREASON:  asked\nat:      now\nblocks:  12\n"},
  };
  RunCases(cases);
}

// Without --names the names come from the account's deleted volumes, joined with commas, so a and
// b are sent as a%2Cb. Names given by hand skip that lookup and keep their inner blank, which is
// sent as a plus sign. When --os is absent, the request names this computer's OS.
TEST_F(ApplianceTest, Cleanup) {
  const Route steps{"GET", "/v1/cleanup",
                    JsonReply(200, {{"steps", {{{"title", "remove the containers"}}}}})};
  const Route deleted{"GET", "/v1/volumes/deleted/list",
                      JsonReply(200, {{"deleted_volumes", {{{"name", "a"}}, {{"name", "b"}}}}})};
  // An empty list ends the command with exit code 0 and no cleanup request, since there are no
  // names to ask about.
  const Route none{"GET", "/v1/volumes/deleted/list",
                   JsonReply(200, {{"deleted_volumes", Json::array()}})};
  const Want deletedList{"GET", "/v1/volumes/deleted/list"};
  // In "a,-b" the first name is valid and the second is not, so every entry has to be checked
  // before anything is sent.
  const Case cases[] = {
      {"no deleted volumes", {"appliance", "cleanup"}, {none}, {deletedList}, 0,
       "no deleted volumes on this account; pass --names <volume,...> for appliances of volumes "
       "that are gone for good\n"},
      {"the deleted volumes' names", {"appliance", "cleanup", "--os", "linux"}, {deleted, steps},
       {deletedList, {"GET", "/v1/cleanup?names=a%2Cb&os=linux"}}, 0,
       "# for your deleted volumes: a,b\n# 1. remove the containers\n"},
      {"the names as given", {"appliance", "cleanup", "--names", "a, b"}, {steps},
       {{"GET", "/v1/cleanup?names=a%2C+b&os=linux"}}, 0, "# 1. remove the containers\n"},
      {"a bad name", {"appliance", "cleanup", "--names", "a,-b"}, {}, {}, 2, "", "",
       W("velx: --names: \"-b\" is not a volume name (a letter or digit, then letters, digits, - "
         "and _)\n")},
  };
  RunCases(cases);

  // The profile belongs to the whole fixture, so this must come after the signed-in cases have
  // run.
  SaveProfile("default", "");
  // Only the lookup of deleted volumes needs an account. With names given the cleanup request is
  // sent all the same; without them the command stops as a usage error, exit code 2, before any
  // request.
  const Case signedOut[] = {
      {"no names and no sign-in", {"appliance", "cleanup"}, {}, {}, 2, "", "",
       W("velx: --names <volume,...> is required when not logged in (the names the appliances "
         "served)\n")},
      {"names without a sign-in", {"appliance", "cleanup", "--names", "a"}, {steps},
       {{"GET", "/v1/cleanup?names=a&os=linux"}}, 0, "# 1. remove the containers\n"},
  };
  RunCases(signedOut);
}

}  // namespace
}  // namespace velx::cmd
