/*
 * Exercises deleting a volume, restarting its appliance, and listing the account's containers that
 * no volume uses. Real agent code runs against a fake engine, control plane and Windows host, and
 * the tests compare its answers with the commands, requests and events that were recorded. In the
 * removal and restart fixtures, reset() rebuilds the agent and its surroundings and sets the mark
 * last, so the recorded steps are those of the call under test. Cases therefore call reset() first
 * and change the state afterwards.
 */
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "api/errors.h"
#include "base/context.h"
#include "base/strings.h"
#include "rig/engine_agent.h"
#include "rig/loopback_listener.h"
#include "rig/serving_agent.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"
#include "support/fake_windows_host.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::FakeContainer;
using velx::testing::JsonReply;
using velx::testing::Reply;
using Lines = std::vector<std::string>;

// The RPC answer of what fn throws: {code, message}; null when it throws nothing.
Json failureOf(const std::function<void()>& fn) {
  // A call that throws nothing yields null, which equals none of the expected {code, message}
  // objects, so a missing failure is noticed.
  try {
    fn();
  } catch (const std::exception& e) {
    // This must stay inside the handler: std::current_exception() holds the error only while it is
    // being handled.
    const RPCError r = toRPCError(std::current_exception());
    return {{"code", r.Code}, {"message", r.what()}};
  }
  return Json();
}

// Goes through text to turn the ordered type into Json, the type the expected values are written
// in.
Json plain(const base::OrderedJson& j) { return Json::parse(j.dump()); }

const std::string kStopping =
    "stopping the appliance velx-photos (its last writes reach the vault first)";

// The volume 12, "photos", of the account of bucket bkt-1, with its appliance velx-photos here
// and its drive Z: remembered among the wanted mounts.
class Removal : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    reset();
  }
  // A fresh agent and the volume as above; what ran before is no longer looked at.
  void reset() {
    // A new agent starts signed out, so signIn() has to follow each makeAgent() when a test needs
    // an account.
    makeAgent();
    signIn();
    cp.Route("GET", "/v1/account", JsonReply(200, {{"bucket", "bkt-1"}}));
    volume();
    // Notes the container's state at the moment the delete arrives. It cannot be looked up after
    // the call, because a successful removal has taken the container away by then.
    cp.Route("DELETE", "/v1/volumes/12", [this](const velx::testing::RecordedRequest&) {
      std::lock_guard lock(fakeEngine.mu);
      const FakeContainer* c = fakeEngine.find("velx-photos");
      stateAtDelete = c ? c->state : "none";
      return JsonReply(200, {{"id", 12}, {"state", "deleting"}});
    });
    fakeEngine.containers = {velx::testing::ApplianceContainer("velx-photos", "")};
    fakeEngine.volumes = {"velx-photos-state"};
    // Clears a failure that an earlier case set, such as the one for rm.
    fakeEngine.failing.clear();
    host->MapSMB('Z', "127.0.0.1", "photos");
    writeWantedMounts({{12, "photos"}});
    // Requests and commands are forgotten only after the setup is complete, so that signing in and
    // preparing the volume do not count as steps of the removal.
    cp.ClearRequests();
    markRuns();
  }

  // extra is merged at the top level of the status, next to "volume": passing {"resize": {...}}
  // adds a running resize. Calling this again replaces the routes that reset() registered.
  void volume(const Json& extra = Json::object(), int smbPort = 0) {
    Json status = {{"volume", {{"name", "photos"}, {"presentation_type", "smb"}}}};
    status.update(extra);
    cp.Route("GET", "/v1/volumes/12/status", JsonReply(200, status));
    cp.Route("GET", "/v1/volumes/12/appliance",
             JsonReply(200, {{"identity", {{"container", "velx-photos"}, {"smb_port", smbPort}}}}));
  }

  Json remove(const Json& params = {{"volume_id", 12}}) {
    return plain(volumes->volumesRemove(base::Context::Background(), params));
  }
  // The container steps run inside the engine since the reset.
  Lines dockerSteps() { return ranSinceMark({"docker stop ", "docker start ", "docker rm "}); }
  Lines eventNames() {
    Lines out;
    for (const Json& e : events()) out.push_back(e["event"]);
    return out;
  }
  // The query is not part of the match: a forced delete, whose target ends in ?force=true, is
  // found too.
  std::vector<velx::testing::RecordedRequest> deletes() { return cp.Requests("DELETE", "/v1/volumes/12"); }

  std::string stateAtDelete;
};

TEST_F(Removal, StopsTheAppliancesDeletesTheVolumeThenRemovesTheAppliance) {
  EXPECT_EQ(remove(), (Json{{"volume_id", 12},
                            {"deleted", true},
                            {"result", {{"id", 12}, {"state", "deleting"}}},
                            {"appliance_removed", true}}));
  EXPECT_EQ(stateAtDelete, "exited");  // stopped before the delete
  // The number after -t is the seconds docker waits before it kills the container: 3600 gives the
  // last uploads up to an hour.
  EXPECT_EQ(dockerSteps(), (Lines{"docker stop -t 3600 velx-photos", "docker rm velx-photos"}));
  const std::vector<Json> sent = events();
  // An assertion that ends the test, since the lines below index both events.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["event"], "appliance.progress");
  EXPECT_EQ(sent[0]["result"], (Json{{"volume_id", 12}, {"message", kStopping}}));
  EXPECT_EQ(sent[1]["event"], "mount.changed");
  // The event carries the drives that remain; Z: was the only one, so the list is empty.
  EXPECT_EQ(sent[1]["result"], Json::array());
  EXPECT_EQ(netRunsSinceMark(), Lines{"use Z: /delete /y"});
  EXPECT_EQ(volumes->readWantedMounts(), std::vector<wantedMount>{});
  EXPECT_EQ(deletes().at(0).target, "/v1/volumes/12");
  // The last appliance has gone, so idle holds a value. The next test shows that it stays unset
  // while another appliance is here.
  EXPECT_NE(engine->idle.read(), std::nullopt);
  // The state volume is the appliance's cache: a deleted volume's appliance keeps it here.
  EXPECT_EQ(fakeEngine.volumes, Lines{"velx-photos-state"});
}

// The delete goes through in each of these cases; what varies is how much is done to the local
// container. Without a container that is both here and the account's own, no docker step runs and
// appliance_removed is false.
TEST_F(Removal, WhatItStopsRemovesAndArms) {
  struct Case {
    const char* label;
    std::function<void()> shape;
    Lines steps;
    bool removed;
    const char* note;
    bool armed;
  };
  // Kept in a named string because Case::note stores just the pointer from c_str(). The volume is
  // already deleted when docker rm fails, so the failure is reported as a note in a successful
  // answer and not as an error.
  const std::string failedRm =
      "the volume is deleted; its appliance velx-photos could not be removed here: limactl "
      "shell --workdir / velx docker rm velx-photos: Error response from daemon: the fake daemon "
      "fails rm";
  const Case cases[] = {
      {"another appliance stays here", [&] {
         // velx-photos is still stopped and removed, but the remaining velx-music keeps idle from
         // being set.
         fakeEngine.containers.push_back(velx::testing::ApplianceContainer("velx-music", ""));
       },
       {"docker stop -t 3600 velx-photos", "docker rm velx-photos"}, true, "", false},
      {"a container of another bucket",
       [&] { fakeEngine.containers[0].labels["io.vellumix.bucket"] = "bkt-2"; }, {}, false, "",
       false},
      {"the appliance is on another computer", [&] { fakeEngine.containers.clear(); }, {}, false,
       "", false},
      {"the control plane names no appliance container",
       [&] {
         // The ";x" makes this no valid container name. It is treated as if no appliance were
         // named, and no docker step is run with it.
         cp.Route("GET", "/v1/volumes/12/appliance",
                  JsonReply(200, {{"identity", {{"container", "velx-photos;x"}}}}));
       },
       {}, false, "", false},
      {"the appliance and status lookups fail",
       [&] {
         // With both lookups failing, neither the appliance nor a resize can be known; the delete
         // still goes ahead and leaves the container alone.
         cp.Route("GET", "/v1/volumes/12/appliance", JsonReply(500, {{"detail", "down"}}));
         cp.Route("GET", "/v1/volumes/12/status", JsonReply(500, {{"detail", "down"}}));
       },
       {}, false, "", false},
      {"docker rm fails", [&] { fakeEngine.failing = {"rm"}; },
       {"docker stop -t 3600 velx-photos", "docker rm velx-photos"}, false, failedRm.c_str(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // reset() comes before shape(), as it would otherwise overwrite what the case has changed.
    reset();
    c.shape();
    const Json answer = remove();
    EXPECT_EQ(answer["deleted"], true);
    EXPECT_EQ(answer["appliance_removed"], c.removed);
    // An answer without a note reads as "", so the same comparison covers cases with and without
    // one.
    EXPECT_EQ(answer.value("note", ""), c.note);
    EXPECT_EQ(dockerSteps(), c.steps);
    EXPECT_EQ(deletes().size(), 1u);
    EXPECT_EQ(engine->idle.read() != std::nullopt, c.armed);
    // The progress event belongs to stopping the appliance, so it is expected only where docker
    // steps are. The drive is taken off in each case, which gives mount.changed.
    EXPECT_EQ(eventNames(), c.steps.empty() ? Lines{"mount.changed"}
                                            : (Lines{"appliance.progress", "mount.changed"}));
  }
}

TEST_F(Removal, ARunningResizeRefusesUnlessForced) {
  // "step 2 of 5" is repeated word for word in the refusal below.
  volume({{"resize", {{"short", "step 2 of 5"}}}});
  EXPECT_EQ(failureOf([&] { remove(); }),
            (Json{{"code", -32002},
                  {"message", "photos is being resized (step 2 of 5). Deleting it now would "
                              "interrupt it, and what has not been uploaded yet could be lost. "
                              "Wait for the resize to finish; the volume's row shows how far it "
                              "is."}}));
  // The refusal has to come before the first side effect: the container keeps running, the drive
  // stays, no delete is sent and the mount is still wanted.
  EXPECT_EQ(dockerSteps(), Lines{});
  EXPECT_EQ(netRunsSinceMark(), Lines{});
  EXPECT_TRUE(deletes().empty());
  EXPECT_EQ(volumes->readWantedMounts(), (std::vector<wantedMount>{{12, "photos"}}));

  // The resize is still reported as running. force gets past the local check and is also passed on
  // to the control plane in the query.
  EXPECT_EQ(remove({{"volume_id", 12}, {"force", true}})["appliance_removed"], true);
  ASSERT_EQ(deletes().size(), 1u);
  EXPECT_EQ(deletes()[0].target, "/v1/volumes/12?force=true");
}

TEST_F(Removal, ARefusedDeleteStartsTheApplianceAgainAndTheDriveComesBack) {
  // The remount attaches the drive again through the appliance's SMB port.
  testing::listener smb{1445, 1544};
  // These are set before reset(), because the agent it makes is the one that has to work with
  // them.
  settings.remountPass = 1ms;
  settings.portReadWait = 20ms;
  reset();
  // Has to follow reset(), which registers the appliance with port 0; the remount needs the port
  // that the listener really has.
  volume(Json::object(), smb.port);
  cp.Route("GET", "/v1/volumes/12/mount", JsonReply(200, {{"username", ""}, {"password", "pw"}}));
  // Replaces the accepting handler from reset() with a refusal.
  cp.Route("DELETE", "/v1/volumes/12", JsonReply(409, {{"detail", "the volume has exports"}}));

  const Json failed = failureOf([&] { remove(); });
  EXPECT_NE(failed.value("message", ""), "");
  // The expected answer is made by converting the same error directly, so the test demands that
  // the control plane's refusal arrives unchanged, without fixing its wording here.
  EXPECT_EQ(failed, failureOf([&] {
              throw velx::api::Error(409, "the volume has exports", "/v1/volumes/12", false);
            })) << failed;
  // The volume still exists, so its stopped appliance is started again and not removed.
  EXPECT_EQ(dockerSteps(),
            (Lines{"docker stop -t 3600 velx-photos", "docker start velx-photos"}));
  EXPECT_EQ(volumes->readWantedMounts(), (std::vector<wantedMount>{{12, "photos"}}));
  // The drive returns in the background after remove() has already failed, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !volumes->mountpointOf("photos").empty(); }));
  EXPECT_EQ(volumes->mountpointOf("photos"), "Z:");
  EXPECT_EQ(engine->idle.read(), std::nullopt);
}

TEST_F(Removal, RefusedWithoutASignInOrAVolume) {
  // The agent is signed in here, so it is the missing volume_id alone that is refused.
  EXPECT_EQ(failureOf([&] { remove(Json::object()); }),
            (Json{{"code", -32602}, {"message", "volume_id is required"}}));
  // The new agent is signed out. Its refusal also comes before the control plane is asked, as the
  // empty request list shows.
  makeAgent();
  EXPECT_EQ(failureOf([&] { remove(); }), (Json{{"code", -32001}, {"message", "not signed in"}}));
  EXPECT_TRUE(cp.Requests().empty());
}

// Volumes whose attach answers from a script: each entry attaches (null) or throws its error; an
// exhausted script attaches. It records every attach's parameters.
class scriptedAttach : public Volumes {
 public:
  using Volumes::Volumes;
  base::OrderedJson mountAttach(const base::Context&, const base::Json& params) override {
    std::function<void()> next;
    {
      std::lock_guard lock(mu);
      attaches.push_back(params);
      if (!script.empty()) {
        // Copied before the erase, which destroys the front entry. Each entry thus serves one
        // attach, and it is called after mu has been released.
        next = script.front();
        script.erase(script.begin());
      }
    }
    if (next) next();
    // No drive is mapped on the fake host, so a test that restarts a second time has to map Z:
    // again itself.
    return {{"volume_id", base::JsonInt(params, "volume_id")}};
  }
  std::mutex mu;
  std::vector<std::function<void()>> script;
  std::vector<Json> attaches;
};

class Restart : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    // Kept tiny because one test goes through 24 failing attaches.
    settings.restartRemountWait = 1ms;
    reset();
  }
  void TearDown() override {
    // scripted was built on the agent, so it goes before the base fixture is torn down.
    scripted.reset();
    EngineAgent::TearDown();
  }
  // A fresh agent with velx-photos here and its drive Z:; what ran before is no longer looked at.
  void reset() {
    // Dropped first for the same reason: makeAgent() replaces the agent it refers to.
    scripted.reset();
    makeAgent();
    signIn();
    cp.Route("GET", "/v1/account", JsonReply(200, {{"bucket", "bkt-1"}}));
    fakeEngine.containers = {velx::testing::ApplianceContainer("velx-photos", "")};
    fakeEngine.failing.clear();
    host->MapSMB('Z', "127.0.0.1", "photos");
    scripted = std::make_unique<scriptedAttach>(*agent);
    markRuns();
  }

  Json restart(const Json& params, const base::Context& ctx = base::Context::Background()) {
    // Called on scripted and not on the agent's own volumes, so that the remount reaches the
    // overridden mountAttach.
    return plain(scripted->applianceRestart(ctx, params));
  }
  // Keeps the progress messages in order and skips other events; each one must name the container
  // being restarted.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const Json& e : events()) {
      if (e["event"] == "appliance.progress") {
        EXPECT_EQ(e["result"]["container"], "velx-photos");
        out.push_back(e["result"]["message"]);
      }
    }
    return out;
  }
  Lines dockerSteps() { return ranSinceMark({"docker stop ", "docker start "}); }

  std::unique_ptr<scriptedAttach> scripted;
};

const Lines kRestarted = {"docker stop -t 3600 velx-photos", "docker start velx-photos"};

TEST_F(Restart, TakesTheDriveOffRestartsAndAttachesItAgain) {
  EXPECT_EQ(restart({{"container", "velx-photos"}, {"name", "photos"}, {"volume_id", 12}}),
            (Json{{"restarted", "velx-photos"}, {"remounted", true}}));
  // The drive comes off before the container is stopped, so nothing is using the share when it
  // goes away.
  EXPECT_EQ(progress(),
            (Lines{"unmounting photos", "restarting velx-photos (waiting for its uploads)"}));
  EXPECT_EQ(netRunsSinceMark(), Lines{"use Z: /delete /y"});
  EXPECT_EQ(dockerSteps(), kRestarted);
  // The attach gets the volume's id alone; name and container are not handed on.
  EXPECT_EQ(scripted->attaches, (std::vector<Json>{{{"volume_id", 12}}}));
}

TEST_F(Restart, WithoutANameOrADriveNoDriveIsTouched) {
  // The first request gives no name, so the mapped Z: is left alone although volume_id is present.
  // The second names music, which has no drive here. With nothing taken off, nothing is attached
  // afterwards, and remounted is false.
  for (const Json& params : {Json{{"container", "velx-photos"}, {"volume_id", 12}},
                             Json{{"container", "velx-photos"}, {"name", "music"}, {"volume_id", 13}}}) {
    SCOPED_TRACE(params.dump());
    reset();
    EXPECT_EQ(restart(params), (Json{{"restarted", "velx-photos"}, {"remounted", false}}));
    EXPECT_EQ(progress(), Lines{"restarting velx-photos (waiting for its uploads)"});
    EXPECT_EQ(dockerSteps(), kRestarted);
    EXPECT_EQ(netRunsSinceMark(), Lines{});
    EXPECT_TRUE(scripted->attaches.empty());
  }
}

TEST_F(Restart, RefusalsAndFailuresTouchNothingMore) {
  struct Case {
    const char* label;
    Json params;
    std::function<void()> shape;
    Json want;
    Lines steps;
  };
  // Names a volume with a mapped drive, so a refusal that came after the unmount would be caught
  // by the check on net runs.
  const Json photos = {{"container", "velx-photos"}, {"name", "photos"}, {"volume_id", 12}};
  const Json notAName = {{"code", -32602}, {"message", "container must be a velx-* name"}};
  const Case cases[] = {
      {"not a velx- name", {{"container", "photos"}}, [] {}, notAName, {}},
      {"the prefix alone", {{"container", "velx-"}}, [] {}, notAName, {}},
      {"a blank in the name", {{"container", "velx-a b"}}, [] {}, notAName, {}},
      {"another account's container", photos,
       [&] { fakeEngine.containers[0].labels["io.vellumix.bucket"] = "bkt-2"; },
       {{"code", -32002},
        {"message", "velx-photos does not belong to the account this app is signed in to (or is "
                    "not on this computer); it was not touched"}},
       {}},
      {"a running resize", photos,
       [&] {
         // An empty resize-running file is enough to mark a resize. The tab-separated fields of
         // resize-phase become the message: "2", "5" and "grow" give "(step 2 of 5, grow)".
         fakeEngine.containers[0].appliance.files["/var/lib/velx/resize-running"] = "";
         fakeEngine.containers[0].appliance.files["/var/lib/velx/resize-phase"] = "2\t5\tgrow\n";
       },
       {{"code", -32002},
        {"message", "photos is being resized (step 2 of 5, grow). Restarting its appliance now "
                    "would interrupt it, and what has not been uploaded yet could be lost. Wait "
                    "for the resize to finish; the volume's row shows how far it is."}},
       {}},
      {"the stop fails", {{"container", "velx-photos"}}, [&] { fakeEngine.failing = {"stop"}; },
       {{"code", -32002},
        {"message", "limactl shell --workdir / velx docker stop -t 3600 velx-photos: Error "
                    "response from daemon: the fake daemon fails stop"}},
       {"docker stop -t 3600 velx-photos"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    c.shape();
    EXPECT_EQ(failureOf([&] { restart(c.params); }), c.want);
    EXPECT_EQ(dockerSteps(), c.steps);
    // This holds for the failing stop as well, because that case gives no name and so has no drive
    // to take off.
    EXPECT_EQ(netRunsSinceMark(), Lines{});
  }
}

TEST_F(Restart, GivesUpAfterTwentyFourAttachesOrWhenTheRequestEnds) {
  const Json photos = {{"container", "velx-photos"}, {"name", "photos"}, {"volume_id", 12}};
  // An exhausted script attaches, so a 25th try would succeed and the restart would not fail: the
  // expected error itself shows that the tries end at 24.
  scripted->script.assign(24, [] { throw localError("the share is not there"); });
  EXPECT_EQ(failureOf([&] { restart(photos); }),
            (Json{{"code", -32002},
                  {"message", "velx-photos restarted, but photos could not be mounted again: "
                              "the share is not there"}}));
  // The container was stopped and started just once; only the attach is repeated.
  EXPECT_EQ(scripted->attaches.size(), 24u);
  EXPECT_EQ(dockerSteps(), kRestarted);

  // The 24th try may succeed; a request that ends stops the tries with its own error.
  host->MapSMB('Z', "127.0.0.1", "photos");
  scripted->attaches.clear();
  // With 23 failures the 24th attach finds the script empty and succeeds, which checks the limit
  // from the other side.
  scripted->script.assign(23, [] { throw localError("the share is not there"); });
  EXPECT_EQ(restart(photos)["remounted"], true);
  EXPECT_EQ(scripted->attaches.size(), 24u);

  // A declined administrator step is not asked again.
  host->MapSMB('Z', "127.0.0.1", "photos");
  scripted->attaches.clear();
  // 24 failures are ready, but only the first may be used: this kind of error ends the tries at
  // once.
  scripted->script.assign(24, [] {
    throw adminStepError(std::make_exception_ptr(paramError("the step was declined")));
  });
  EXPECT_EQ(failureOf([&] { restart(photos); }),
            (Json{{"code", -32002},
                  {"message", "velx-photos restarted, but photos could not be mounted again: "
                              "the step was declined"}}));
  EXPECT_EQ(scripted->attaches.size(), 1u);

  // The previous restart took Z: off. Without a drive to take off, restart() would skip the attach
  // and the script would not run.
  host->MapSMB('Z', "127.0.0.1", "photos");
  scripted->attaches.clear();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The request ends during the first attach, which then fails in the ordinary way. The caller
  // must get Cancelled and not the message about the failed mount, and no second attach may
  // follow.
  scripted->script.assign(24, [&cancel] {
    cancel();
    throw localError("the share is not there");
  });
  EXPECT_THROW(restart(photos, ctx), base::Cancelled);
  EXPECT_EQ(scripted->attaches.size(), 1u);
}

class Orphans : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    makeAgent();
    signIn();
    cp.Route("GET", "/v1/account", JsonReply(200, {{"bucket", "bkt-1"}}));
  }
  void listed(const Json& volumesList) { cp.Route("GET", "/v1/volumes", JsonReply(200, volumesList)); }
  Json orphans() { return plain(volumes->applianceOrphans(base::Context::Background(), {})); }
  // A volume as the control plane lists it. id and name are the same in each, since these tests
  // tell volumes apart by container.
  static Json named(const std::string& container) {
    return {{"id", 1}, {"name", "v"}, {"appliance", {{"container", container}}}};
  }
};

TEST_F(Orphans, WithoutVolumesEveryContainerOfTheAccountIsOne) {
  FakeContainer a = velx::testing::ApplianceContainer("velx-a", "");
  a.ports = {{"127.0.0.1", 1445, 445, "tcp"}};
  // Belongs to bkt-2, so it must be missing from the result although no volume names it.
  FakeContainer other = velx::testing::ApplianceContainer("velx-other", "", "bkt-2");
  FakeContainer b = velx::testing::ApplianceContainer("velx-b", "");
  // A stopped container is listed too, with its exit status.
  b.state = "exited";
  FakeContainer c = velx::testing::ApplianceContainer("velx-c", "");
  fakeEngine.containers = {a, other, b, c};
  listed(Json::array());
  // A line with an empty third column has it, but the last one's blank end is trimmed away.
  EXPECT_EQ(orphans(), (Json{{{"container", "velx-a"},
                              {"status", "Up 2 hours"},
                              {"ports", "127.0.0.1:1445->445/tcp"}},
                             {{"container", "velx-b"},
                              {"status", "Exited (0) 3 minutes ago"},
                              {"ports", ""}},
                             {{"container", "velx-c"}, {"status", "Up 2 hours"}}}));
}

TEST_F(Orphans, AContainerAVolumeNamesShowsOnlyWhenItMovedAway) {
  FakeContainer moved = velx::testing::ApplianceContainer("velx-photos", "");
  // This file marks an appliance that has moved away. Its text, without the line end, becomes the
  // time in the status.
  moved.appliance.files["/var/lib/velx/retired"] = "2026-12-20T08:00:00Z\n";
  fakeEngine.containers = {velx::testing::ApplianceContainer("velx-old", ""), moved,
                           velx::testing::ApplianceContainer("velx-music", "")};
  // velx-music is named by a volume and has not moved, so it is left out. velx-old is named by
  // none and is listed. velx-photos is named but retired, so it appears with "moved" set. The name
  // without the velx- prefix matches nothing and does no harm.
  listed({named("velx-photos"), named("velx-music"), named("not-a-container")});
  EXPECT_EQ(orphans(),
            (Json{{{"container", "velx-old"}, {"status", "Up 2 hours"}, {"ports", ""}},
                  {{"container", "velx-photos"},
                   {"status", "moved to another computer on 2026-12-20T08:00:00Z; serves nothing "
                              "here"},
                   {"ports", ""},
                   {"moved", true}}}));
}

TEST_F(Orphans, NothingToAskOrNothingToTell) {
  fakeEngine.containers = {velx::testing::ApplianceContainer("velx-a", "")};
  // There are volumes, but none names a velx- container. The answer is then empty without a
  // command in the engine, unlike an empty volume list, for which every container of the account
  // is an orphan.
  listed({{{"id", 1}, {"name", "v"}}, named("photos")});
  EXPECT_EQ(orphans(), Json::array());
  EXPECT_EQ(inEngine(), Lines{});

  listed(Json::array());
  // A failing docker ps gives an empty list and no error.
  fakeEngine.failing = {"ps"};
  EXPECT_EQ(orphans(), Json::array());

  // A failing control plane is an error, however: an empty list here would look as if there were
  // no orphans. Only the code is compared, not the message.
  cp.Route("GET", "/v1/volumes", JsonReply(503, {{"detail", "down"}}));
  EXPECT_EQ(failureOf([&] { orphans(); })["code"],
            failureOf([] { throw velx::api::Error(503, "down", "/v1/volumes", false); })["code"]);
  makeAgent();
  EXPECT_EQ(failureOf([&] { orphans(); }), (Json{{"code", -32001}, {"message", "not signed in"}}));
}

}  // namespace
}  // namespace velx::agent
