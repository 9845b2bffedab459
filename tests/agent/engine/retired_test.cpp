/*
 * Checks the sweep that clears this computer of appliances whose volume now runs elsewhere. The
 * fixture sets up a fake control plane, two such containers and a mounted drive. A test changes
 * one part of that model, sweeps, and compares the events sent, the commands run and what is left
 * in the fake engine. A container is removed with its state volume only when its own report says
 * nothing is left to upload; otherwise it is kept running or only stopped. Sweeps are a minute
 * apart on the test's clock, so a second one needs the clock moved on or a reset().
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/retired.h"
#include "agent/volumes/volumes.h"
#include "base/context.h"
#include "base/strings.h"
#include "rig/engine_agent.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"
#include "support/fake_windows_host.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::FakeContainer;
using velx::testing::JsonReply;
using Lines = std::vector<std::string>;

// Comes back unchanged in events and records, without the line feed that the file in the container
// has after it.
constexpr const char* kMovedAt = "2026-12-20T08:00:00Z";

// An appliance here whose volume moved away, whose key the control plane no longer lists and
// whose cache is uploaded.
FakeContainer movedAway(const std::string& name) {
  FakeContainer c = velx::testing::ApplianceContainer(name, "");
  c.appliance.files["/var/lib/velx/retired"] = std::string(kMovedAt) + "\n";
  c.appliance.wgPublicKey = "key-" + name;
  // Both values are needed for a removal: 0 blocks left and a coherent cache. Tests that want the
  // container kept change one of them.
  c.appliance.retireStatus = {{"DIRTY_BLOCKS", "0"}, {"COHERENT", "yes"}, {"UPLOADED", "9"}};
  return c;
}

// The volumes 12 "photos" and 13 "music", whose appliances velx-photos and velx-music moved to
// another computer; photos has its drive Z: here and among the wanted mounts.
class Sweep : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    reset();
  }
  // A fresh agent and the model above, with no retired record; what ran before is no longer
  // looked at.
  void reset() {
    // A new agent does not remember when the last sweep ran, so a test that loops over cases can
    // sweep again at once without moving the clock.
    makeAgent();
    signIn();
    // The record is a file and outlives the agent. Left from an earlier case, it would make the
    // sweep pass over velx-photos.
    std::filesystem::remove(retiredPath());
    cp.Route("GET", "/v1/volumes",
             JsonReply(200, {volume(12, "photos", "velx-photos"), volume(13, "music", "velx-music")}));
    for (int id : {12, 13}) {
      // Neither container's key, key-velx-photos or key-velx-music, is among the peers. This is
      // what shows that the volume has moved on.
      cp.Route("GET", "/v1/volumes/" + std::to_string(id) + "/appliance",
               JsonReply(200, {{"state", {{"peer_pubkeys", {"key-elsewhere"}}}}}));
    }
    fakeEngine.containers = {movedAway("velx-photos"), movedAway("velx-music")};
    fakeEngine.volumes = {"velx-photos-state", "velx-music-state"};
    fakeEngine.failing.clear();
    host->MapSMB('Z', "127.0.0.1", "photos");
    writeWantedMounts({{12, "photos"}, {13, "music"}});
    // Comes last, so that commands run while setting up do not count as the sweep's.
    markRuns();
  }

  static Json volume(int id, const std::string& name, const std::string& container) {
    return {{"id", id}, {"name", name}, {"appliance", {{"container", container}}}};
  }
  void sweep() { volumes->retiredSweep(base::Context::Background()); }
  // The name must be one of the fake's containers, as the result of find is used directly.
  FakeContainer& container(const std::string& name) { return *fakeEngine.find(name); }
  // The events as "<event>: <message>", appliance.moved as "moved <container> <retired_at>".
  Lines told() {
    Lines out;
    // events() gives what came since it was last asked, so a second told() holds only the later
    // sweep's events.
    for (const Json& e : events()) {
      const Json& r = e["result"];
      if (e["event"] == "appliance.moved") {
        EXPECT_EQ(r.size(), 3u);
        out.push_back("moved " + r["container"].get<std::string>() + " " +
                      r["retired_at"].get<std::string>() + " of " + r["volume_id"].dump());
      } else if (e["event"] == "appliance.progress") {
        out.push_back(r["volume_id"].dump() + ": " + r["message"].get<std::string>());
      } else {
        // Other events appear by their bare name, so one that a test does not expect still breaks
        // its comparison.
        out.push_back(e["event"]);
      }
    }
    return out;
  }
  // The steps that change a container or volume since the last markRuns, in the order run.
  Lines changes() { return ranSinceMark({"docker stop ", "docker rm ", "docker volume rm "}); }
  bool ranWith(std::string_view part) {
    const Lines ran = ranSinceMark();
    return std::any_of(ran.begin(), ran.end(),
                       [&](const std::string& line) { return base::Contains(line, part); });
  }
};

// The order is that of the events. Tests in which the container is only stopped take the first and
// the last line and leave out the one about the removal.
const Lines kPhotosRetired = {
    "12: photos now runs on another computer: unmounting it here and stopping the idle appliance",
    "12: photos: its appliance and local cache were removed from this computer (everything is in "
    "the vault)",
    std::string("moved velx-photos ") + kMovedAt + " of 12"};

TEST_F(Sweep, RetiresOneContainerPerSweepAMinuteApartDockersFirstFirst) {
  // Has no retired file, so it must survive the sweep. It also keeps the computer from counting as
  // without appliances.
  FakeContainer staying = velx::testing::ApplianceContainer("velx-staying", "");
  fakeEngine.containers.push_back(staying);
  sweep();
  EXPECT_EQ(told(), kPhotosRetired);
  // The order is needed: Docker does not remove a running container without force, nor a volume
  // that a container still uses.
  EXPECT_EQ(changes(), (Lines{"docker stop -t 60 velx-photos", "docker rm velx-photos",
                              "docker volume rm velx-photos-state"}));
  EXPECT_EQ(fakeEngine.volumes, Lines{"velx-music-state"});
  EXPECT_EQ(netRunsSinceMark(), Lines{"use Z: /delete /y"});
  EXPECT_EQ(volumes->readWantedMounts(), (std::vector<wantedMount>{{13, "music"}}));
  // A record is for a container that stays behind. This one is gone, so there is nothing to
  // remember.
  EXPECT_EQ(retiredRecorded("velx-photos"), std::nullopt);
  EXPECT_EQ(engine->idle.read(), std::nullopt);  // velx-staying is still here

  // 59 seconds are one too few and the sweep does nothing at all; the one second added below makes
  // the full 60.
  clock.Advance(59s);
  markRuns();
  sweep();
  EXPECT_EQ(told(), Lines{});
  EXPECT_EQ(ranSinceMark(), Lines{});

  clock.Advance(1s);
  // After the first sweep the list is velx-music and velx-staying, so the last entry is the one
  // that stays.
  fakeEngine.containers.pop_back();  // velx-staying went meanwhile
  sweep();
  EXPECT_EQ(told(), (Lines{"13: music now runs on another computer: unmounting it here and "
                           "stopping the idle appliance",
                           "13: music: its appliance and local cache were removed from this "
                           "computer (everything is in the vault)",
                           std::string("moved velx-music ") + kMovedAt + " of 13"}));
  EXPECT_EQ(fakeEngine.containers.size(), 0u);
  // The last appliance has gone, and only now is the engine marked idle.
  EXPECT_NE(engine->idle.read(), std::nullopt);
  EXPECT_EQ(lines.all(), "");
}

TEST_F(Sweep, PassesOverWhatMustStayOrCannotBeTold) {
  struct Case {
    const char* label;
    std::function<void()> shape;
  };
  // Each case spoils one condition of the model that reset() builds, and the container must then
  // be left running. When the control plane fails or a key is missing, the sweep cannot tell
  // whether the volume moved, and that counts as a reason to stay.
  const Case cases[] = {
      {"not moved away",
       [&] { container("velx-photos").appliance.files.erase("/var/lib/velx/retired"); }},
      {"already recorded",
       [&] { rememberRetired("velx-photos", {kMovedAt, 12, "photos", "2026-12-20T09:00:00Z"}); }},
      {"no WireGuard key", [&] { container("velx-photos").appliance.wgPublicKey.clear(); }},
      {"no volume names it",
       [&] { cp.Route("GET", "/v1/volumes", JsonReply(200, Json::array({volume(13, "music", "velx-music")}))); }},
      {"the appliance record fails",
       [&] { cp.Route("GET", "/v1/volumes/12/appliance", JsonReply(500, {{"detail", "down"}})); }},
      {"its key is still a peer of the volume",
       [&] {
         // The appliance's own key is still listed beside the other one, so it is still in use for
         // the volume despite its retired file.
         cp.Route("GET", "/v1/volumes/12/appliance",
                  JsonReply(200, {{"state", {{"peer_pubkeys", {"key-elsewhere", "key-velx-photos"}}}}}));
       }},
      {"a volume name that cannot go into the dispatch command",
       [&] {
         // The name would become part of the retire-status command, so it is turned down before
         // the question is put.
         cp.Route("GET", "/v1/volumes",
                  JsonReply(200, Json::array({volume(12, "photos; rm -rf /", "velx-photos")})));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    fakeEngine.containers.pop_back();  // velx-photos alone
    c.shape();
    sweep();
    EXPECT_EQ(told(), Lines{});
    EXPECT_EQ(changes(), Lines{});
    // The sweep gives up before it asks the container anything, not merely before it removes it.
    EXPECT_FALSE(ranWith("retire-status"));
    EXPECT_EQ(netRunsSinceMark(), Lines{});
    const FakeContainer* left = fakeEngine.find("velx-photos");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->state, "running");
  }
  EXPECT_EQ(lines.all(), "");
}

TEST_F(Sweep, BlocksLeftToUploadAreAnnouncedOnEverySweep) {
  // Photos has 5 blocks left. Music has none but reports no COHERENT value, which is not taken as
  // yes; its message shows the gap after the colon.
  container("velx-photos").appliance.retireStatus = {{"DIRTY_BLOCKS", "5"}, {"COHERENT", "yes"}};
  container("velx-music").appliance.retireStatus = {{"DIRTY_BLOCKS", "0"}};
  const Lines both = {
      "12: photos moved away but its appliance here still holds 5 blocks to upload (cache "
      "coherent: yes): left running until they are gone",
      "13: music moved away but its appliance here still holds 0 blocks to upload (cache "
      "coherent: ): left running until they are gone"};
  sweep();
  // Both come from one sweep: an appliance that has to wait does not use up the one removal a
  // sweep may do, so the next is looked at too.
  EXPECT_EQ(told(), both);
  // Each appliance is asked about its own volume.
  EXPECT_EQ(ranSinceMark({"docker exec -e "}),
            (Lines{"docker exec -e SSH_ORIGINAL_COMMAND=retire-status photos velx-photos "
                   "/root/velx-remote-dispatch.sh",
                   "docker exec -e SSH_ORIGINAL_COMMAND=retire-status music velx-music "
                   "/root/velx-remote-dispatch.sh"}));
  clock.Advance(60s);
  sweep();
  EXPECT_EQ(told(), both);
  EXPECT_EQ(changes(), Lines{});
  EXPECT_EQ(netRunsSinceMark(), Lines{});
}

TEST_F(Sweep, WithoutAReportOrAfterAFailedRemovalTheContainerIsStoppedAndRecorded) {
  // Without a report nobody knows whether blocks are left, so no removal is tried. In the other
  // case docker rm is tried and fails, and the state volume is then left alone. Both end with a
  // stopped container and its data still here.
  for (bool reportFails : {true, false}) {
    SCOPED_TRACE(reportFails ? "the retire-status question fails" : "the removal fails");
    reset();
    if (reportFails) {
      container("velx-photos").appliance.retireStatusFails = true;
    } else {
      fakeEngine.failing = {"rm"};
    }
    sweep();
    EXPECT_EQ(told(), (Lines{kPhotosRetired[0], kPhotosRetired[2]}));
    EXPECT_EQ(changes(), reportFails ? Lines{"docker stop -t 60 velx-photos"}
                                     : (Lines{"docker stop -t 60 velx-photos", "docker rm velx-photos"}));
    EXPECT_EQ(container("velx-photos").state, "exited");
    EXPECT_EQ(fakeEngine.volumes, (Lines{"velx-photos-state", "velx-music-state"}));
    // The record makes later sweeps pass over the stopped container, as the case "already
    // recorded" above shows.
    EXPECT_EQ(retiredRecorded("velx-photos"),
              (retiredRecord{kMovedAt, 12, "photos", "2024-01-02T03:04:05Z"}));
  }
}

TEST_F(Sweep, AStateVolumeOfAnotherNameStays) {
  fakeEngine.containers.pop_back();
  // The volume mounted at /var/lib/velx is not named like an appliance's. The container goes, but
  // the volume may belong to something else and stays.
  container("velx-photos").mounts = {{"volume", "cache-photos", "/var/lib/velx"}};
  fakeEngine.volumes = {"cache-photos"};
  sweep();
  EXPECT_EQ(told(), kPhotosRetired);
  EXPECT_EQ(changes(), (Lines{"docker stop -t 60 velx-photos", "docker rm velx-photos"}));
  EXPECT_EQ(fakeEngine.volumes, Lines{"cache-photos"});
}

TEST_F(Sweep, AStateVolumeNameThatIsNoAppliancesStays) {
  // The velx- prefix alone is not enough. Names with a semicolon, a dollar sign or a space would
  // change the command they are put into, and the bare prefix names nothing.
  for (const char* name : {"velx-photos-state;reboot", "velx-$(id)", "velx-", "velx-a b"}) {
    SCOPED_TRACE(name);
    reset();
    fakeEngine.containers.pop_back();
    container("velx-photos").mounts = {{"volume", name, "/var/lib/velx"}};
    fakeEngine.volumes = {name};
    sweep();
    EXPECT_EQ(changes(), (Lines{"docker stop -t 60 velx-photos", "docker rm velx-photos"}));
    EXPECT_EQ(fakeEngine.volumes, Lines{name});
  }
}

TEST_F(Sweep, NothingRunsSignedOutWhileTheEngineIsNotRunningOrWithinTheMinute) {
  struct Case {
    const char* label;
    std::function<void()> shape;
  };
  const Case cases[] = {
      {"signed out", [&] { makeAgent(); }},
      {"the engine is stopped", [&] { fakeEngine.instance.status = "Stopped"; }},
      {"there is no engine", [&] { fakeEngine.instance.exists = false; }},
      {"the engine cannot be listed", [&] { fakeEngine.installed = false; }},
      {"a minute has not passed since a sweep that ended early",
       [&] {
         // This sweep does no work, yet it starts the minute. 59 seconds later the next one is
         // still held back, although the engine runs again.
         fakeEngine.instance.status = "Stopped";
         sweep();
         fakeEngine.instance.status = "Running";
         clock.Advance(59s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    c.shape();
    // Set after shape(), since the last case sweeps by itself and its commands must not count.
    markRuns();
    sweep();
    EXPECT_FALSE(ranWith("docker ps"));
    EXPECT_EQ(told(), Lines{});
    // reset() does not touch these two, so they are put back here for the next case.
    fakeEngine.instance = {};
    fakeEngine.installed = true;
  }
  EXPECT_EQ(lines.all(), "");
}

TEST(ParseKV, KeepsWhatFollowsTheFirstEqualsSignAndTheLastOfAKey) {
  // The carriage return and the blanks around a line go. URL=a=b is split at its first sign,
  // giving a=b. The later DIRTY_BLOCKS=0 replaces the 5, the line without a sign is dropped, and
  // =x is kept under an empty key.
  EXPECT_EQ(parseKV("DIRTY_BLOCKS=5\r\n  COHERENT=yes \nURL=a=b\nnothing here\n\nDIRTY_BLOCKS=0\n=x\n"),
            (std::map<std::string, std::string>{
                {"DIRTY_BLOCKS", "0"}, {"COHERENT", "yes"}, {"URL", "a=b"}, {"", "x"}}));
  EXPECT_EQ(parseKV(""), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace velx::agent
