/*
 * Runs volumes.resize from the call to its answer against a fake control plane, with the
 * appliance's status reports scripted in order. The first report gives the present size, the POST
 * to grow or shrink starts the work, and the reports after it decide whether the resize is done,
 * failed or silent. The last scripted report is repeated for further reads. Around this the tests
 * follow the drive: an SMB mapping stays until the new size is there, while an iSCSI disk is taken
 * off before the POST. Published events, net.exe commands and elevated scripts show the order.
 */
#include <string>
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

class Resize : public testing::VolumeOps {
 protected:
  void SetUp() override {
    VolumeOps::SetUp();
    // Both verbs succeed by default, so a test sets its own route just where the POST's answer
    // matters.
    for (const char* verb : {"grow", "shrink"}) {
      cp.Route("POST", std::string("/v1/volumes/7/") + verb, JsonReply(200, Json::object()));
    }
  }
  Json resize(std::int64_t size) { return call("volumes.resize", {{"volume_id", 7}, {"size_bytes", size}}); }
  // The running-resize report and the new size's.
  static Json running(const Json& resize = Json::object()) {
    // The size is still the old 100 GiB here, so it is the running flag that keeps the wait alive.
    return status(100 * kGiB, {{"RESIZE_RUNNING", "yes"}}, {{"resize", resize}});
  }
  // No RESIZE_ field is set: a report of the wanted size is enough to end the wait as a success.
  Json done() { return status(200 * kGiB); }
};

TEST_F(Resize, TheSameSizeChangesNothing) {
  // The mapped drive is here to show that it is left alone. One status read finds the size equal,
  // and the call returns before any event or command.
  host->MapSMB('Z', "127.0.0.1", "photos");
  EXPECT_EQ(resize(100 * kGiB),
            (Json{{"volume_id", 7}, {"name", "photos"}, {"size_bytes", 100 * kGiB}, {"changed", false}}));
  EXPECT_EQ(statusReads(), 1u);
  EXPECT_EQ(eventLines(), Lines{});
  EXPECT_EQ(runner.Calls().size(), 0u);
}

TEST_F(Resize, AVolumeWithoutADriveIsGrown) {
  // The first report is read before the POST. The second still has the old size and no running
  // flag, which does not end the wait; the third has the new size. That makes the three reads
  // checked below.
  statuses({status(100 * kGiB), status(100 * kGiB), done()});
  EXPECT_EQ(resize(200 * kGiB), (Json{{"volume_id", 7}, {"name", "photos"}, {"size_bytes", 200 * kGiB},
                                      {"changed", true}, {"remounted", false}}));
  const std::vector<velx::testing::RecordedRequest> posts = cp.Requests("POST", "/v1/volumes/7/grow");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body), (Json{{"size_bytes", 200 * kGiB}}));
  EXPECT_EQ(eventLines(), Lines{"volumes.progress: growing photos to 200 GiB…"});
  EXPECT_EQ(statusReads(), 3u);
  EXPECT_EQ(runner.Calls().size(), 0u);
}

// An SMB drive stays while the appliance resizes and goes off and back once the size is there.
TEST_F(Resize, AnSMBDriveIsPutBackAfterTheNewSize) {
  host->MapSMB('Z', "127.0.0.1", "photos");
  volumes->recordWinMountKind("photos", "Z:", "photos", "");
  std::vector<bool> attachedAtPoll;
  // Runs at each status read and notes whether the drive is still attached at that moment, which
  // the final state could not tell.
  onStatus = [&] { attachedAtPoll.push_back(volumes->mountpointOf("photos") == "Z:"); };
  statuses({status(100 * kGiB), running(), running(), done()});
  EXPECT_EQ(resize(200 * kGiB)["remounted"], true);
  // Four reports are scripted but five reads happen. The fifth comes from putting the drive back,
  // after the old mapping was deleted, hence the single false.
  EXPECT_EQ(attachedAtPoll, (std::vector<bool>{true, true, true, true, false}));
  // The old mapping must go before the letter can be used again. The * makes net use ask for the
  // password, so it does not appear in the command line.
  EXPECT_EQ(runner.Lines("net.exe"),
            (Lines{"use Z: /delete /y", "use Z: \\\\127.0.0.1\\photos * /TCPPORT:1445 /user:velx "
                                        "/persistent:no"}));
  EXPECT_EQ(eventLines(), (Lines{"volumes.progress: growing photos to 200 GiB…",
                                 "volumes.progress: putting the mount back…", "mount.changed"}));
  EXPECT_EQ(volumes->mountpointOf("photos"), "Z:");
}

TEST_F(Resize, OnlyTheAppliancesReportOfThisSizeEndsIt) {
  // The report's fields are text, so the wanted size is compared in its decimal form.
  const std::string target = std::to_string(200 * kGiB);
  struct Case {
    std::string label;
    std::vector<Json> polls;
    Json want;  // the result's changed, or the error's message
  };
  // An exit code counts just when the target beside it is the size asked for. With a target of 1,
  // neither exit 2 nor exit 0 ends the wait, and the later report of 200 GiB does; this keeps the
  // result of an earlier resize from being taken for this one's. With the right target, exit 0 is
  // success even though the size still reads 100 GiB.
  for (const Case& c : {
           Case{"done by its exit", {status(100 * kGiB, {{"RESIZE_TARGET_BYTES", target}, {"RESIZE_EXIT", "0"}})}, true},
           Case{"another size's exit",
                {status(100 * kGiB, {{"RESIZE_TARGET_BYTES", "1"}, {"RESIZE_EXIT", "2"}}), done()},
                true},
           Case{"another size's success",
                {status(100 * kGiB, {{"RESIZE_TARGET_BYTES", "1"}, {"RESIZE_EXIT", "0"}}), done()},
                true},
           Case{"failed",
                {status(100 * kGiB, {{"RESIZE_TARGET_BYTES", target}, {"RESIZE_EXIT", "2"},
                                     {"RESIZE_LAST_LINE", "resize2fs: No space left on device"}})},
                "the appliance could not grow photos: resize2fs: No space left on device"},
       }) {
    SCOPED_TRACE(c.label);
    // The report read before the POST comes first, so each case lists just what the polls after it
    // see.
    std::vector<Json> polls = {status(100 * kGiB)};
    polls.insert(polls.end(), c.polls.begin(), c.polls.end());
    statuses(polls);
    const Json answer = resize(200 * kGiB);
    if (c.want.is_boolean()) {
      EXPECT_EQ(answer["changed"], c.want);
      // Equal counts show that the wait ended at the last scripted report, neither earlier nor
      // after a repeat of it.
      EXPECT_EQ(statusReads(), polls.size());
    } else {
      EXPECT_EQ(answer, (Json{{"code", -32002}, {"message", c.want}}));
    }
  }
}

TEST_F(Resize, ProgressIsPublishedAndEveryRunningReportRenewsTheWindow) {
  std::vector<Json> polls = {status(100 * kGiB), running({{"text", "copying blocks (40%)"}, {"phase", "copy"}}),
                             running({{"phase", "copy"}})};
  // These reports alone span more than the twenty-minute window, so the call would fail if the
  // window were counted from the POST and not from the latest running report.
  for (int i = 0; i < 25; ++i) polls.push_back(running());  // 25 fake minutes
  polls.push_back(done());
  statuses(polls);
  EXPECT_EQ(resize(200 * kGiB)["changed"], true);
  const std::vector<Json> published = events();
  // One event comes from the start and two from the reports that carry a text or a phase. The 25
  // running reports with an empty resize object publish nothing.
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[1]["result"],
            (Json{{"volume_id", 7}, {"message", "copying blocks (40%)"},
                  {"resize", {{"text", "copying blocks (40%)"}, {"phase", "copy"}}}}));
  // Without a text the message is built from the volume's name and the phase.
  EXPECT_EQ(published[2]["result"]["message"], "photos: copy");

  // Twenty fake minutes of silence: the resize is given up, and the drive stays as it was.
  host->MapSMB('Z', "127.0.0.1", "photos");
  // This single report is repeated: the old size, with no sign of a running resize, so nothing
  // renews the window.
  statuses({status(100 * kGiB)});
  EXPECT_EQ(resize(200 * kGiB),
            (Json{{"code", -32002},
                  {"message", "the appliance has not reported the grow of photos for 20 minutes; "
                              "the volume's row shows its state, and Mount puts the drive back "
                              "once it is 200 GiB"}}));
  // One read before the POST and one for each of the twenty minutes make 21.
  EXPECT_EQ(statusReads(), 21u);
  EXPECT_EQ(runner.Lines("net.exe"), Lines{});
}

TEST_F(Resize, AnAttachedDiskIsTakenOffFirstAndNeverCutShorterThanItsPartitions) {
  asDisk();
  // The size is held against the attached disk before anything is changed, so the refusal leaves
  // no POST, no elevated script and no event behind.
  EXPECT_EQ(resize(10 * kGiB + 512 * 1024)["code"], -32602);
  EXPECT_EQ(cp.Requests("POST", "/v1/volumes/7/shrink").size(), 0u);
  EXPECT_EQ(host->elevatedScripts.size(), 0u);
  EXPECT_EQ(eventLines(), Lines{});

  // A refused POST puts the disk back.
  cp.Route("POST", "/v1/volumes/7/grow", JsonReply(409, {{"detail", "the hub is full"}}));
  const Json refused = resize(200 * kGiB);
  // A refusal by the control plane has the code -32000 and its own words, unlike the -32002 for a
  // resize that was accepted and then went wrong.
  EXPECT_EQ(refused["code"], -32000);
  EXPECT_EQ(refused["message"], "the hub is full");
  // The detach and the attach each publish the change, and so does the resize after them.
  EXPECT_EQ(eventLines(),
            (Lines{"volumes.progress: disconnecting photos (" + kDevice + ") for the resize…",
                   "mount.changed", "mount.changed", "volumes.progress: growing photos to 200 GiB…",
                   "mount.changed", "mount.changed"}));
  EXPECT_EQ(host->elevatedScripts.size(), 2u);  // the detach and the attach
  EXPECT_EQ(volumes->mountpointOf("photos"), kDevice);

  // A declined attach ends the put-back tries at once.
  cp.Route("POST", "/v1/volumes/7/grow", JsonReply(200, Json::object()));
  statuses({diskStatus(100 * kGiB), diskStatus(200 * kGiB)});
  // The answers are used in order: the detach is approved and the attach declined. The second
  // decline is there for a repeated try, which must not come: two scripts from before plus these
  // two make the four checked below.
  host->elevations = {velx::testing::FakeElevation::Reports(),
                      velx::testing::FakeElevation::Declines(),
                      velx::testing::FakeElevation::Declines()};
  // The volume did reach its new size, so the error has to say both that and why the drive is
  // missing.
  EXPECT_EQ(resize(200 * kGiB),
            (Json{{"code", -32002},
                  {"message", "photos is now 200 GiB but could not be mounted again: connecting an "
                              "iSCSI disk needs an administrator's approval on this PC (Windows' "
                              "iSCSI initiator belongs to the machine); it was not given"}}));
  EXPECT_EQ(host->elevatedScripts.size(), 4u);
}

// A resize the appliance reports as failed puts the disk back; twenty minutes of silence leave
// it off.
TEST_F(Resize, AFailedResizePutsTheDiskBackAndASilenceLeavesItOff) {
  asDisk();
  // The second report has the wanted target with exit 1, a known end, so the disk can be attached
  // again at once.
  statuses({diskStatus(100 * kGiB),
            diskStatus(100 * kGiB, {{"RESIZE_TARGET_BYTES", std::to_string(200 * kGiB)}, {"RESIZE_EXIT", "1"},
                                    {"RESIZE_LAST_LINE", "no room"}})});
  EXPECT_EQ(resize(200 * kGiB), (Json{{"code", -32002}, {"message", "the appliance could not grow photos: no room"}}));
  EXPECT_EQ(volumes->mountpointOf("photos"), kDevice);
  EXPECT_EQ(host->elevatedScripts.size(), 2u);  // the detach and the attach

  statuses({diskStatus(100 * kGiB)});
  EXPECT_EQ(resize(200 * kGiB)["code"], -32002);
  // After a silence the appliance may still be at work, so the disk is not attached over it.
  EXPECT_EQ(volumes->mountpointOf("photos"), "");
  EXPECT_EQ(host->elevatedScripts.size(), 3u);  // the detach only
}

}  // namespace
}  // namespace velx::agent
