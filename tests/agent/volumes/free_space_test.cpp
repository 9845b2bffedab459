/*
 * Tests volumes.free_space, which uploads what a volume still holds, takes its drive off, asks the
 * control plane to give the cache back and mounts the drive again. The fixture scripts the control
 * plane: a list of statuses drives the waiting, and the free-space route notes whether a drive was
 * present when it was asked. The tests then check the answer, the progress events and the number
 * of status reads. The last status of a list repeats for further reads, and each new list starts
 * the count again.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "support/fake_control_plane.h"
#include "support/fake_windows_host.h"
#include "rig/volume_ops_rig.h"

namespace velx::agent {
namespace {

using base::Json;
using velx::testing::JsonReply;
using Lines = std::vector<std::string>;

class FreeSpace : public testing::VolumeOps {
 protected:
  // The rig is set up first; these routes then make the flush and the freeing succeed unless a
  // test replaces them.
  void SetUp() override {
    VolumeOps::SetUp();
    cp.Route("POST", "/v1/volumes/7/flush", JsonReply(200, Json::object()));
    freed(JsonReply(200, {{"cache_used_bytes", 12345}}));
  }
  // The free-space answer; whether the drive was there when it was asked is noted.
  void freed(velx::testing::Reply reply) {
    // The handler runs later than this call, so it holds its own copy of the reply. An empty
    // driveAtFree means the drive was already off; "not asked" means the route was not reached.
    cp.Route("POST", "/v1/volumes/7/free-space", [this, reply](const velx::testing::RecordedRequest&) {
      driveAtFree = volumes->mountpointOf("photos");
      return reply;
    });
  }
  static Json dirty(const std::string& blocks) { return status(kGiB, {{"DIRTY_BLOCKS", blocks}}); }
  // Nothing left to upload and the volume mounted in the appliance: this status ends both the wait
  // for the upload and the wait for the mount.
  static Json mounted() { return status(kGiB, {{"DIRTY_BLOCKS", "0"}, {"MOUNTED", "yes"}}); }
  Json freeSpace(const Json& params = {{"volume_id", 7}}) { return call("volumes.free_space", params); }

  std::string driveAtFree = "not asked";
};

TEST_F(FreeSpace, AControlPlaneThatRefusesEndsTheCallAtOnce) {
  // The status read and the flush are the steps that can refuse before anything waits: either
  // refusal is the answer, with no poll after it.
  const Json down = {{"code", -32000}, {"message", "down"}, {"status", 500}};
  cp.Route("POST", "/v1/volumes/7/flush", velx::testing::JsonReply(500, {{"detail", "down"}}));
  EXPECT_EQ(freeSpace(), down);
  // The one read is the guard's, before the flush; the refused flush leaves no upload to wait for.
  EXPECT_EQ(statusReads(), 1u);
  cp.Route("GET", "/v1/volumes/7/status", velx::testing::JsonReply(500, {{"detail", "down"}}));
  EXPECT_EQ(freeSpace(), down);
  // The count covers both calls: the first made its flush, the second stopped at the status before
  // reaching one.
  EXPECT_EQ(cp.Requests("POST", "/v1/volumes/7/flush").size(), 1u) << "no second flush";
}

TEST_F(FreeSpace, AVolumeWithoutADriveIsFlushedAndFreed) {
  // The first status is for the guard. "12" is reported as progress, while "unknown" and "" are no
  // numbers: they give no event and do not count as done either, so the wait goes on until "0".
  statuses({status(kGiB), dirty("12"), dirty("unknown"), dirty(""), mounted()});
  EXPECT_EQ(freeSpace(), (Json{{"volume_id", 7}, {"name", "photos"}, {"freed_bytes", 12345},
                               {"remounted", false}}));
  EXPECT_EQ(eventLines(), (Lines{"volumes.progress: uploading what photos still holds",
                                 "volumes.progress: 12 blocks still to upload",
                                 "volumes.progress: giving photos's cache back to this computer"}));
  EXPECT_EQ(cp.Requests("POST", "/v1/volumes/7/flush").size(), 1u);
  // Without a drive there is nothing to take off or bring back, so no command is run.
  EXPECT_EQ(runner.Calls().size(), 0u);

  // A first "0" frees at once; an answer without cache_used_bytes frees nothing counted.
  freed(JsonReply(200, Json::object()));
  statuses({status(kGiB), mounted()});
  EXPECT_EQ(freeSpace()["freed_bytes"], 0);
  EXPECT_EQ(statusReads(), 3u);  // the guard's, the upload's and the mount's
}

TEST_F(FreeSpace, AnSMBDriveGoesOffForTheFreeingAndComesBack) {
  host->MapSMB('Z', "127.0.0.1", "photos");
  volumes->recordWinMountKind("photos", "Z:", "photos", "");
  // Guard, upload, one look that finds the volume not mounted yet, then the one that lets the
  // drive return.
  statuses({status(kGiB), dirty("0"), dirty("0"), mounted()});
  EXPECT_EQ(freeSpace()["remounted"], true);
  EXPECT_EQ(driveAtFree, "");
  EXPECT_EQ(volumes->mountpointOf("photos"), "Z:");
  EXPECT_EQ(eventLines().back(), "mount.changed");

  // An appliance that never mounts its volume delays the drive by ten minutes, no more.
  statuses({status(kGiB), dirty("0")});
  EXPECT_EQ(freeSpace()["remounted"], true);
  EXPECT_EQ(statusReads(), 2u + 11 + 1);  // the guard, the upload, 11 minutes of asking, the attach
}

TEST_F(FreeSpace, ADiskWhoseAdministratorStepIsDeclinedIsNotAskedAgain) {
  asDisk();
  statuses({diskStatus(100 * kGiB), diskStatus(100 * kGiB, {{"DIRTY_BLOCKS", "0"}}),
            diskStatus(100 * kGiB, {{"DIRTY_BLOCKS", "0"}, {"MOUNTED", "yes"}})});
  host->elevations = {velx::testing::FakeElevation::Reports(),   // the detach
                      velx::testing::FakeElevation::Declines()};  // the attach
  // The cache has been given back by the time the attach is declined, so the error must say both.
  // Two elevated scripts in all show that the user was not asked a third time.
  EXPECT_EQ(freeSpace(),
            (Json{{"code", -32002},
                  {"message", "photos gave its cache back but could not be mounted again: "
                              "connecting an iSCSI disk needs an administrator's approval on this "
                              "PC (Windows' iSCSI initiator belongs to the machine); it was not "
                              "given"}}));
  EXPECT_EQ(driveAtFree, "");
  EXPECT_EQ(host->elevatedScripts.size(), 2u);
}

TEST_F(FreeSpace, ARefusedFreeingBringsTheDriveBackOnItsOwn) {
  host->MapSMB('Z', "127.0.0.1", "photos");
  volumes->recordWinMountKind("photos", "Z:", "photos", "");
  volumes->rememberMount(7, "photos");
  freed(JsonReply(409, {{"detail", "the hub is busy"}}));
  statuses({status(kGiB), dirty("0")});
  // The caller gets the control plane's refusal itself; the return of the drive is not part of the
  // answer.
  EXPECT_EQ(freeSpace(), (Json{{"code", -32000}, {"message", "the hub is busy"}, {"status", 409}}));
  // The drive may come back after the call has returned, so the test polls for it. The deadline
  // turns a drive that stays away into a failed comparison below instead of an endless loop.
  const auto until = std::chrono::steady_clock::now() + testing::kPatience;
  while (volumes->mountpointOf("photos").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(volumes->mountpointOf("photos"), "Z:");
}

TEST_F(FreeSpace, BlocksLeftAfterAnHourOrAResizeRefuseIt) {
  // Three blocks stay behind in each later read, so the upload does not finish.
  statuses({status(kGiB), dirty("3")});
  EXPECT_EQ(freeSpace(), (Json{{"code", -32002},
                               {"message", "photos still has blocks to upload after an hour; try "
                                           "again later"}}));
  // One read for the guard and 66 while waiting; giving up then leaves the cache untouched, with
  // no free-space request.
  EXPECT_EQ(statusReads(), 1u + 66);
  EXPECT_EQ(cp.Requests("POST", "/v1/volumes/7/free-space").size(), 0u);

  // The guard finds a resize in its first read and refuses before any flush, naming the phase
  // "copy" in its message.
  statuses({status(kGiB, {}, {{"resize", {{"phase", "copy"}}}}), mounted()});
  EXPECT_EQ(freeSpace(),
            (Json{{"code", -32002},
                  {"message", "photos is being resized (copy). Freeing up space now would "
                              "interrupt it, and what has not been uploaded yet could be lost. "
                              "Wait for the resize to finish; the volume's row shows how far it "
                              "is."}}));
  EXPECT_EQ(freeSpace({{"volume_id", 7}, {"force", true}})["freed_bytes"], 12345);
}

}  // namespace
}  // namespace velx::agent
