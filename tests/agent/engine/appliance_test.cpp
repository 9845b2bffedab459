// The appliance methods besides the deploy, over the socket: appliance.move against the deploy's
// fake control plane with the retirement's routes, and appliance.stop, appliance.remove,
// appliance.list and appliance.logs against the fake engine and the fake volumes' ownership and
// resizes.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/retired.h"
#include "rig/deploy_rig.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::Deploy;
using testing::kName;
using testing::Lines;
using velx::testing::ApplianceContainer;
using velx::testing::FakeContainer;
using velx::testing::JsonReply;

// Fixture for the appliance.* calls: the deploy rig plus three routes for volume 5 that play the
// control plane's side of a retirement. A test scripts them through retireStatus and polls, calls
// answer(), then compares the reply, the progress messages, the requests that reached the control
// plane and the docker commands.
class Appliances : public Deploy {
 protected:
  void SetUp() override {
    Deploy::SetUp();
    // The wait between two looks is real time, so it is cut to 1ms. The hour a move allows is
    // measured on the fake clock, which the GET route below pushes forward.
    environment.settings.moveRetirePoll = 1ms;
    // Ownership as the agent sees it; a container whose name is not in this set is treated as
    // belonging to another account. Tests add to or replace the set.
    volumes->owned = {kName, "velx-a"};
    // The status is read when the request arrives, so a test can change retireStatus between two
    // calls. Anything but 200 carries the detail "no answer", which a test later finds in the
    // agent's error.
    cp.Route("POST", "/v1/volumes/5/appliance/retire", [this](const auto&) {
      std::lock_guard lock(mu);
      return JsonReply(retireStatus, retireStatus == 200 ? Json::object()
                                                         : Json{{"detail", "no answer"}});
    });
    // Each look at the retirement's progress takes five minutes of the agent's clock and answers
    // the next scripted document, the last one again and again.
    cp.Route("GET", "/v1/volumes/5/appliance/retire", [this](const auto&) {
      clock.Advance(5min);
      std::lock_guard lock(mu);
      // Copied, not referenced: the erase on the next line would leave a reference to the front
      // dangling.
      const Json answer = polls.front();
      // The last document stays, so a script with one entry answers any number of looks and
      // front() always has something to return.
      if (polls.size() > 1) polls.erase(polls.begin());
      return JsonReply(200, answer);
    });
    cp.Route("POST", "/v1/volumes/5/appliance/disconnect", JsonReply(200, Json::object()));
    // The volume starts out connected and online, with "linux" as the recorded host, so by default
    // a move has to retire an appliance elsewhere first. Tests edit this record to take the other
    // paths.
    record = Json{{"identity", identity()},
                  {"state", {{"connected", true}, {"online", true}}},
                  {"recorded_host_os", "linux"}};
  }

  // The reply's result, or its error as "<code> <message>".
  Json answer(const std::string& method, const Json& params) {
    const Json reply = call(method, params);
    progress();
    // Errors become a plain string, so one EXPECT_EQ or one table column can hold either a result
    // or a failure.
    return reply.contains("result") ? reply["result"] : Json(error(reply));
  }
  // The appliance.progress messages of the last call.
  Lines messages() {
    Lines out;
    for (const Json& e : received) {
      // Other events in received are skipped; the order of the messages is kept, and tests compare
      // the whole list.
      if (e["event"] == "appliance.progress") out.push_back(e["result"]["message"]);
    }
    return out;
  }
  std::size_t requests(const char* method, const std::string& path) {
    return cp.Requests(method, path).size();
  }
  // The Docker commands run in the engine.
  Lines docker() { return runs("shell --workdir / velx docker "); }

  static const Json done;
  std::mutex mu;  // guards retireStatus and polls against the control plane's threads
  int retireStatus = 200;
  // Must not be empty when the GET route is called, since that route takes front() without a
  // check.
  std::vector<Json> polls = {done};
};

// The document that ends the wait. The table in the waiting test shows what it takes: mounted set
// to true, or a missing dirty_blocks, keeps the move waiting.
const Json Appliances::done = {
    {"answering", true}, {"retired", true}, {"mounted", false}, {"dirty_blocks", 0}};

// The first of the three messages of a move that retires another appliance. They are compared as
// whole strings and in order, so a change of wording in the agent has to be repeated here.
const std::string kAsk =
    "asking the appliance on the other computer to stop: its last writes reach the vault first";
const std::string kDisconnect = "disconnecting the appliance on the other computer";
const std::string kStarting = "starting the appliance in the Velx VM";

TEST_F(Appliances, AMoveOfAVolumeConnectedNowhereIsAPlainDeploy) {
  // With connected false there is nothing to retire, which turns the move into a deploy.
  serveSignedIn();
  (*record)["state"]["connected"] = false;
  const Json moved = answer("appliance.move", {{"volume_id", 5}, {"cache_mb", 512}});
  // Compares the whole object, so it also proves that moved_from and old_appliance_answered are
  // absent when nothing was moved.
  EXPECT_EQ(moved, (Json{{"volume_id", 5},
                         {"identity", identity()},
                         {"output", std::string(64, 'c')},
                         {"mount", token["mount"]}}));
  EXPECT_EQ(requests("POST", "/v1/volumes/5/appliance/retire"), 0u);
  const Json body = tokenBodies().at(0);
  EXPECT_EQ(body["cache_mb"], 512);
  // False here, while a move that retired another appliance sends true: rebuild depends on the
  // path taken and not on the method called.
  EXPECT_EQ(body["rebuild"], false);
}

// These checks must come before the retirement request. Once the other appliance has been asked to
// stop, a refusal here would leave the volume running on neither computer.
TEST_F(Appliances, AMoveRefusedBeforeTheRetirement) {
  serveSignedIn();
  struct Case {
    const char* label;
    Json params;
    std::function<void()> setup;
    std::string want;  // the code and the start of the message
  };
  const Case cases[] = {
      {"no volume id", {{"volume_id", 0}}, [] {}, "-32602 volume_id is required"},
      {"the volume's container runs here",
       {{"volume_id", 5}},
       [this] { fakeEngine.containers = {photos()}; },
       "-32002 the appliance for this volume is already on this computer"},
      // A move asks for the key even before a first deploy.
      {"a protected volume whose key is not here",
       {{"volume_id", 5}},
       [this] { (*record)["key"] = {{"protected", true}, {"file", "photos.key"}}; },
       "-32003 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes what the setup of the previous case did; otherwise the container of the second case
    // would also refuse the third one, with the wrong error.
    fakeEngine.containers.clear();
    record->erase("key");
    c.setup();
    const Json got = answer("appliance.move", c.params);
    // Compares the start only. For the protected volume that is just the code -32003, so the
    // wording of that message is not pinned here.
    EXPECT_TRUE(got.is_string() && base::HasPrefix(got.get<std::string>(), c.want)) << got;
    // The count runs over all cases so far. The record says connected, so a case that slipped past
    // its check would show up here as a request.
    EXPECT_EQ(requests("POST", "/v1/volumes/5/appliance/retire"), 0u);
  }
}

TEST_F(Appliances, AMoveWaitsUntilTheOtherComputerHasNothingLeftToUpload) {
  serveSignedIn();
  const std::string late =
      "-32002 the appliance on the other computer has not finished stopping after an hour; try "
      "again later, or remove it there and deploy the volume here with Rebuild";
  struct Case {
    const char* label;
    std::vector<Json> polls;
    std::string want;  // "" when the move goes through
    Lines between;     // the messages between asking and disconnecting
    std::size_t looks;
  };
  // The second case takes three looks: 5.7 dirty blocks are reported as 5, the answer that is no
  // object neither ends the wait nor adds a message, and the third document is done. A missing
  // dirty_blocks does not count as zero. Blocks reported by an appliance that does not answer give
  // no message, but the wait goes on. A refused entry ends the move at the first look, even though
  // the appliance answers.
  const Case cases[] = {
      {"done at the first look", {done}, "", {}, 1},
      {"blocks left, an answer that is no object, then done",
       {{{"answering", true}, {"retired", true}, {"dirty_blocks", 5.7}}, Json("no object"), done},
       "",
       {"the other computer still has 5 blocks to upload; its share stays up until nothing is "
        "left"},
       3},
      // Fourteen looks five minutes apart: the last one is past 65 minutes.
      {"no dirty_blocks", {{{"answering", true}, {"retired", true}, {"mounted", false}}}, late, {},
       14},
      {"still mounted there",
       {{{"answering", true}, {"retired", true}, {"mounted", true}, {"dirty_blocks", 0}}},
       late,
       {},
       14},
      {"blocks left while it does not answer",
       {{{"answering", false}, {"dirty_blocks", 3}}, done},
       "",
       {},
       2},
      {"refused",
       {{{"refused", "it is being resized"}, {"answering", true}}},
       "-32002 the move stopped; the volume stays on the other computer: it is being resized",
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(mu);
      // Replaced whole for each case, because the looks of the case before have used up its script
      // down to the last entry.
      polls = c.polls;
    }
    // A container of this volume in the fake engine would have the next move refused as already on
    // this computer, so each case starts without one.
    fakeEngine.containers.clear();
    // Makes the counts below per case. Without it the second case would find 1 + 3 = 4 looks where
    // it expects 3.
    cp.ClearRequests();
    const Json moved = answer("appliance.move", {{"volume_id", 5}});
    EXPECT_EQ(requests("GET", "/v1/volumes/5/appliance/retire"), c.looks);
    Lines want = {kAsk};
    want.insert(want.end(), c.between.begin(), c.between.end());
    if (!c.want.empty()) {
      EXPECT_EQ(moved, c.want);
      // A move that gives up must not disconnect the other appliance: the volume is still served
      // from there.
      EXPECT_EQ(requests("POST", "/v1/volumes/5/appliance/disconnect"), 0u);
      EXPECT_EQ(messages(), want);
      continue;
    }
    // Taken from recorded_host_os in the record, not from anything the retirement answers.
    EXPECT_EQ(moved["moved_from"], "linux") << moved;
    EXPECT_EQ(moved["old_appliance_answered"], true);
    EXPECT_EQ(moved["identity"], identity());
    EXPECT_EQ(requests("POST", "/v1/volumes/5/appliance/disconnect"), 1u);
    // The call did not ask for a rebuild; the move asks for it itself once the other appliance has
    // been retired.
    EXPECT_EQ(tokenBodies().at(0)["rebuild"], true);
    want.insert(want.end(), {kDisconnect, kStarting});
    EXPECT_EQ(messages(), want);
  }
}

TEST_F(Appliances, AMoveFromAComputerThatDoesNotAnswer) {
  serveSignedIn();
  // The control plane cannot reach the other computer. Without force this ends the move before any
  // disconnect; with force the move goes on.
  retireStatus = 502;
  EXPECT_EQ(answer("appliance.move", {{"volume_id", 5}}),
            "-32002 the computer that runs this volume does not answer (off, asleep or offline), "
            "so its last writes cannot be confirmed in the vault and the volume stays there. "
            "Start that computer and move again. If it is gone for good, deploy the volume here "
            "with Rebuild: whatever it had not uploaded is then given up.");
  EXPECT_EQ(requests("POST", "/v1/volumes/5/appliance/disconnect"), 0u);

  const Json moved = answer("appliance.move", {{"volume_id", 5}, {"force", true}});
  EXPECT_EQ(moved["old_appliance_answered"], false) << moved;
  EXPECT_EQ(moved["moved_from"], "linux");
  // With no one answering there is no progress to wait for, so a forced move skips the looks and
  // goes straight to the disconnect.
  EXPECT_EQ(requests("GET", "/v1/volumes/5/appliance/retire"), 0u);
  EXPECT_EQ(requests("POST", "/v1/volumes/5/appliance/disconnect"), 1u);
  EXPECT_EQ(messages(), (Lines{kAsk, kDisconnect, kStarting}));
  // The caller's force is passed on to the control plane in the token request.
  EXPECT_EQ(tokenBodies().at(0)["force"], true);

  // Another refusal is the control plane's, even with force.
  retireStatus = 409;
  fakeEngine.containers.clear();
  // Force covers the 502 but not this 409. The text "no answer" is the detail sent by the
  // fixture's route, handed on under the code -32000.
  EXPECT_EQ(answer("appliance.move", {{"volume_id", 5}, {"force", true}}), "-32000 no answer");
}

TEST_F(Appliances, AMoveRemovesTheContainerAnEarlierMoveLeftHere) {
  serveSignedIn();
  (*record)["recorded_host_os"] = "";
  FakeContainer left = photos();
  // This marker file separates a left-over from a running appliance. The same photos() container
  // without it has the move refused as already on this computer.
  left.appliance.files["/var/lib/velx/retired"] = "2026-04-01T00:00:00Z\n";
  // The agent's own note of the same retirement, kept apart from the container; a successful move
  // has to clear both.
  rememberRetired(kName, {"2026-04-01T00:00:00Z", 5, "photos", "2026-04-01T00:02:00Z"});
  fakeEngine.containers = {left};
  fakeEngine.volumes = {"velx-photos-state"};
  const Json moved = answer("appliance.move", {{"volume_id", 5}});
  EXPECT_EQ(moved["moved_from"], "") << moved;
  EXPECT_EQ(moved["old_appliance_answered"], true);
  // The order matters: the left-over goes after the disconnect and before the start, because the
  // new container takes the same name.
  EXPECT_EQ(messages(), (Lines{kAsk, kDisconnect,
                               "removing the appliance velx-photos left here when the volume "
                               "moved away",
                               kStarting}));
  EXPECT_FALSE(retiredRecorded(kName));
  EXPECT_EQ(fakeEngine.removed, Lines{kName});
  // The old state volume goes with the container, so the new appliance does not start on state
  // from before the volume moved away.
  EXPECT_EQ(fakeEngine.removedVolumes, Lines{"velx-photos-state"});
  // The deploy's run made the state volume again.
  EXPECT_EQ(fakeEngine.volumes, Lines{"velx-photos-state"});
  const Json body = tokenBodies().at(0);
  EXPECT_EQ(body["rebuild"], true);
  // The deploy clears nothing of its own: it does not even look for the container.
  EXPECT_EQ(runs("shell --workdir / velx docker ps -a --filter name=^velx-photos$ --format "
                 "{{.Names}}\t{{.State}}"),
            Lines{});

  // A left-over container that cannot be removed ends the move after the disconnect.
  left.appliance.files["/var/lib/velx/retired"] = "2026-04-01T00:00:00Z\n";
  // The note on this computer was forgotten by the move above, so this time the marker file alone
  // identifies the container as a left-over.
  fakeEngine.containers = {left};
  // Names the docker subcommand the fake engine refuses. By then the other computer is already
  // disconnected, which is why the error tells the user to remove the container and then mount,
  // not to move again.
  fakeEngine.failing = {"rm"};
  EXPECT_EQ(answer("appliance.move", {{"volume_id", 5}}),
            "-32002 the volume is stopped on the other computer, and the appliance velx-photos "
            "left on this one could not be removed (limactl shell --workdir / velx docker rm -f "
            "velx-photos: Error response from daemon: the fake daemon fails rm): remove it "
            "(Remove), then Mount");
}

TEST_F(Appliances, StopAndRemoveTakeOnlyTheAccountsAppliancesThatDoNotResize) {
  serveSignedIn();
  // velx-theirs exists in the engine but is missing from volumes->owned, so it is its owner and
  // not its absence that gets it refused.
  fakeEngine.containers = {ApplianceContainer("velx-a", testing::kMyURL),
                           ApplianceContainer("velx-theirs", testing::kMyURL, "bkt-2")};
  volumes->resizing = {{"velx-a", "step 2 of 5, copying blocks"}};
  const std::string theirs =
      "-32002 velx-theirs does not belong to the account this app is signed in to (or is not on "
      "this computer); it was not touched";
  struct Case {
    const char* method;
    Json params;
    std::string want;
  };
  // The name is checked first: a wrong prefix, nothing after "velx-" and a space are all invalid
  // parameters. Then comes ownership, which force does not override, and then a running resize,
  // which it does for a stop, as shown after the loop.
  const Case cases[] = {
      {"appliance.stop", {{"container", "photos"}}, "-32602 container must be a velx-* name"},
      {"appliance.remove", {{"container", "velx-"}}, "-32602 container must be a velx-* name"},
      {"appliance.logs", {{"container", "velx-a b"}}, "-32602 container must be a velx-* name"},
      {"appliance.stop", {{"container", "velx-theirs"}}, theirs},
      {"appliance.remove", {{"container", "velx-theirs"}, {"force", true}}, theirs},
      {"appliance.stop",
       {{"container", "velx-a"}},
       "-32002 velx-a is being resized (step 2 of 5, copying blocks). Stopping its appliance now "
       "would interrupt it, and what has not been uploaded yet could be lost. Wait for the resize "
       "to finish; the volume's row shows how far it is."},
      {"appliance.remove",
       {{"container", "velx-a"}},
       "-32002 velx-a is being resized (step 2 of 5, copying blocks). Removing its appliance now "
       "would interrupt it, and what has not been uploaded yet could be lost. Wait for the resize "
       "to finish; the volume's row shows how far it is."},
  };
  for (const Case& c : cases) {
    // The parentheses make a std::string first; c.method + " " would add two pointers and not
    // compile.
    SCOPED_TRACE(c.method + (" " + c.params.dump()));
    EXPECT_EQ(answer(c.method, c.params), c.want);
  }
  // None of the refusals above may reach Docker, not even to look something up.
  EXPECT_EQ(docker(), Lines{});

  EXPECT_EQ(answer("appliance.stop", {{"container", "velx-a"}, {"force", true}}),
            (Json{{"stopped", "velx-a"}}));
  EXPECT_EQ(messages(), Lines{"stopping velx-a (waiting for its uploads)"});
  EXPECT_EQ(received.at(0)["result"]["container"], "velx-a");
  // docker stop kills the container when its time is up. 3600 seconds give the appliance an hour
  // to finish its uploads.
  EXPECT_EQ(docker(), Lines{"shell --workdir / velx docker stop -t 3600 velx-a"});
}

TEST_F(Appliances, RemoveForgetsStopsAndRemovesWithItsStateVolume) {
  serveSignedIn();
  volumes->owned.insert("velx-b");
  rememberRetired("velx-a", {"2026-01-01T00:00:00Z", 5, "photos", "2026-01-01T00:01:00Z"});
  fakeEngine.containers = {ApplianceContainer("velx-a", testing::kMyURL)};
  fakeEngine.volumes = {"velx-a-state", "photos-data"};
  const Json withState = {{"container", "velx-a"}, {"state_volume", "velx-a-state"}};
  // The stop fails, and so the removal of the running container.
  fakeEngine.failing = {"stop"};
  // The failed stop is not reported itself. The removal runs without -f, so Docker refuses the
  // container that is still running, and that refusal is the error returned.
  EXPECT_EQ(answer("appliance.remove", withState),
            "-32002 limactl shell --workdir / velx docker rm velx-a: Error response from daemon: "
            "cannot remove container \"/velx-a\": container is running: stop the container before "
            "removing or force remove");
  // The note is forgotten before the container is touched, so it is gone even though the removal
  // failed.
  EXPECT_FALSE(retiredRecorded("velx-a"));
  fakeEngine.failing.clear();

  EXPECT_EQ(answer("appliance.remove", withState), (Json{{"removed", "velx-a"}}));
  EXPECT_EQ(fakeEngine.removed, Lines{"velx-a"});
  // Only the volume named in the call is removed along with the container; the other one in the
  // engine stays.
  EXPECT_EQ(fakeEngine.volumes, Lines{"photos-data"});

  // A state volume that is not an appliance's stays; a stopped container is removed all the same.
  fakeEngine.containers = {ApplianceContainer("velx-b", testing::kMyURL)};
  fakeEngine.containers[0].state = "exited";
  // The stop fails again, but this container has exited, so the plain removal succeeds and the
  // call does too.
  fakeEngine.failing = {"stop"};
  EXPECT_EQ(answer("appliance.remove", {{"container", "velx-b"}, {"state_volume", "photos-data"}}),
            (Json{{"removed", "velx-b"}}));
  // The caller asked for photos-data to be removed as the state volume. The name is not that of an
  // appliance's state volume, so the request is passed over without an error.
  EXPECT_EQ(fakeEngine.volumes, Lines{"photos-data"});
  EXPECT_EQ(messages(), Lines{});
}

TEST_F(Appliances, TheListOfTheAccountsAppliances) {
  serveSignedIn();
  auto with = [](const std::string& name, const std::string& status) {
    FakeContainer c = ApplianceContainer(name, testing::kMyURL);
    // The file that the list's script reads from inside each running container.
    c.appliance.files["/var/lib/velx/status"] = status;
    return c;
  };
  FakeContainer stopped = with("velx-stopped", "OFFLINE_SINCE_EPOCH=86400\n");
  stopped.state = "exited";
  FakeContainer moved = with("velx-moved", "OFFLINE_SINCE_EPOCH=86400\n");
  // Marker file but no note on this computer: the row can give retired_at but has no stopped_at.
  moved.appliance.files["/var/lib/velx/retired"] = "2026-03-01T00:00:00Z\n";
  // The opposite of velx-moved: a note but no marker file. The note holds both moments, so the row
  // gets retired_at and stopped_at.
  rememberRetired("velx-gone", {"2026-02-01T10:00:00Z", 7, "docs", "2026-02-01T10:05:00Z"});
  // Three names differ in their moment: 0 means not offline, 86400 gives a time and x cannot be
  // read, so just velx-a gets offline_since. The stopped and the retired ones carry 86400 as well,
  // to show that they are not asked.
  fakeEngine.containers = {with("velx-zero", "OFFLINE_SINCE_EPOCH=0\n"),
                           with("velx-a", "VERSION=3\nOFFLINE_SINCE_EPOCH=86400\n"),
                           ApplianceContainer("velx-theirs", testing::kMyURL, "bkt-2"),
                           stopped,
                           with("velx-gone", "OFFLINE_SINCE_EPOCH=86400\n"),
                           moved,
                           with("velx-x", "OFFLINE_SINCE_EPOCH=x\n"),
                           with("velx-a b", "OFFLINE_SINCE_EPOCH=86400\n"),
                           with("velx-q'", "OFFLINE_SINCE_EPOCH=86400\n")};
  volumes->owned = {"velx-zero", "velx-a", "velx-stopped", "velx-gone", "velx-moved", "velx-x",
                    "velx-a b", "velx-q'"};
  const std::string image = "vellumix/appliance:latest";
  auto row = [&](const std::string& name, const std::string& status = "Up 2 hours") {
    return Json{{"container", name}, {"status", status}, {"image", image}};
  };
  Json a = row("velx-a");
  // 86400 seconds is exactly one day after the epoch.
  a["offline_since"] = "1970-01-02T00:00:00Z";
  Json gone = row("velx-gone");
  gone.update({{"retired", true},
               {"retired_at", "2026-02-01T10:00:00Z"},
               {"stopped_at", "2026-02-01T10:05:00Z"}});
  Json movedRow = row("velx-moved");
  movedRow.update({{"retired", true}, {"retired_at", "2026-03-01T00:00:00Z"}});
  // Rows come in the engine's order, and velx-theirs is left out as not owned. The two odd names
  // are still listed, although they are kept out of the script.
  EXPECT_EQ(answer("appliance.list", Json::object()),
            (Json{row("velx-zero"), a, row("velx-stopped", "Exited (0) 3 minutes ago"), gone,
                  movedRow, row("velx-x"), row("velx-a b"), row("velx-q'")}));
  // One script, over the running appliances that did not move away and whose names are
  // appliances' whole.
  EXPECT_EQ(fakeEngine.statusScripts,
            Lines{"for c in velx-zero velx-a velx-x; do echo \"VELX-APPLIANCE $c\"; docker exec "
                  "\"$c\" cat /var/lib/velx/status 2>/dev/null; done; true"});

  volumes->owned = {"velx-a b"};
  EXPECT_EQ(answer("appliance.list", Json::object()), Json{row("velx-a b")});
  // Still the one script from before: with no name fit to ask about, none is run.
  EXPECT_EQ(fakeEngine.statusScripts.size(), 1u);

  fakeEngine.failing = {"ps"};
  // When docker ps fails the list is empty and not an error.
  EXPECT_EQ(answer("appliance.list", Json::object()), Json::array());
}

TEST(ParseOfflineSince, MarkersThenTheirMoments) {
  // Values belong to the last marker that had a name. velx-a first gets 86400; the marker without
  // a name does not change the current one, so the 5 overwrites it and gives 00:00:05. Spaces and
  // \r are trimmed, and a plus sign is accepted for velx-b. All four values of velx-c are refused:
  // negative, trailing letter, too large for 64 bits, and the largest 64-bit number. velx-d has no
  // value, so it gets no entry.
  EXPECT_EQ(parseOfflineSince("VELX-APPLIANCE velx-a\r\nOFFLINE_SINCE_EPOCH=86400\r\n"
                              "VELX-APPLIANCE \n"
                              "OFFLINE_SINCE_EPOCH=5\n"
                              "  VELX-APPLIANCE velx-b  \n"
                              "OTHER=1\n"
                              "  OFFLINE_SINCE_EPOCH=+1700000000  \n"
                              "VELX-APPLIANCE velx-c\n"
                              "OFFLINE_SINCE_EPOCH=-5\n"
                              "OFFLINE_SINCE_EPOCH=12x\n"
                              "OFFLINE_SINCE_EPOCH=99999999999999999999\n"
                              "OFFLINE_SINCE_EPOCH=9223372036854775807\n"
                              "VELX-APPLIANCE velx-d\n"),
            (std::map<std::string, std::string>{{"velx-a", "1970-01-01T00:00:05Z"},
                                                {"velx-b", "2023-11-14T22:13:20Z"}}));
  // A moment before any marker belongs to no appliance and is dropped.
  EXPECT_TRUE(parseOfflineSince("OFFLINE_SINCE_EPOCH=86400\n").empty());
}

TEST_F(Appliances, LogsAreTheLastLinesOfStandardOutput) {
  serveSignedIn();
  FakeContainer a = ApplianceContainer("velx-a", testing::kMyURL);
  // The two empty lines at the end are there to be trimmed from the reply; Docker still counts
  // them for --tail.
  a.stdoutLines = {"one", "two", "", ""};
  a.stderrLines = {"not this"};
  FakeContainer quiet = ApplianceContainer("velx-quiet", testing::kMyURL);
  // A container without output gives one empty line in the reply, not an empty array.
  quiet.stdoutLines.clear();
  fakeEngine.containers = {a, quiet};
  const Json two = {{"container", "velx-a"}, {"lines", {"one", "two"}}};
  struct Case {
    Json params;
    Json want;
    std::string tail;
  };
  // A count of 0 or a string falls back to 60, and 3.9 is cut to 3. The last 3 of the 4 lines are
  // "two" and the two empty ones; trimming leaves just "two".
  const Case cases[] = {
      {{{"container", "velx-a"}}, two, "60"},
      {{{"container", "velx-a"}, {"lines", 0}}, two, "60"},
      {{{"container", "velx-a"}, {"lines", "9"}}, two, "60"},
      {{{"container", "velx-a"}, {"lines", 3.9}}, {{"container", "velx-a"}, {"lines", {"two"}}}, "3"},
      {{{"container", "velx-quiet"}}, {{"container", "velx-quiet"}, {"lines", {""}}}, "60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(answer("appliance.logs", c.params), c.want);
    EXPECT_EQ(docker().back(), "shell --workdir / velx docker logs --tail " + c.tail + " " +
                                   c.params["container"].get<std::string>());
  }
  // One docker command per case: the logs are fetched without a look at the container first.
  EXPECT_EQ(docker().size(), std::size(cases));
  // The name is well formed, so it goes to Docker, and Docker's own refusal comes back behind the
  // command that was run.
  EXPECT_EQ(answer("appliance.logs", {{"container", "velx-none"}}),
            "-32002 limactl shell --workdir / velx docker logs --tail 60 velx-none: Error "
            "response from daemon: No such container: velx-none");
}

}  // namespace
}  // namespace velx::agent
