/*
 * Checks how a past state of a volume is opened as a drive and closed again. views.open posts a
 * view named after its timestamp, reads the control plane's list until that view is open, and then
 * attaches it; a wait or an attach that gives up yields an answer with a note, not an error.
 * views.close takes the drive off if there is one here and has the view released. The fixture's
 * list moves a fake clock on at each read, so the waits end without real time passing. The last
 * tests cover the refusals for missing parameters and for a missing sign-in.
 */
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "base/context.h"
#include "support/fake_control_plane.h"
#include "support/fake_windows_host.h"
#include "rig/volume_ops_rig.h"

namespace velx::agent {
namespace {

using base::Json;
using velx::testing::JsonReply;
using Lines = std::vector<std::string>;

class Views : public testing::VolumeOps {
 protected:
  void SetUp() override {
    VolumeOps::SetUp();
    cp.Route("POST", "/v1/volumes/7/views", JsonReply(200, {{"name", "tt-20260920080000"}}));
  }
  // The views list answers the view tt-20260920080000 open from the given read on (0: never);
  // each read moves the agent's clock on by a minute.
  void opensAt(int read) {
    // The count is shared because the route's handler goes on using it after opensAt has returned,
    // while the test reads it through viewReads. A new call starts a new count at zero.
    auto reads = std::make_shared<int>(0);
    cp.Route("GET", "/v1/volumes/7/views", [this, read, reads](const velx::testing::RecordedRequest&) {
      // The count goes up before it is compared, so 1 means open at the first read. The check for
      // read > 0 is needed because a count is at least 0, which would make 0 mean open at once.
      const bool open = ++*reads >= read && read > 0;
      clock.Advance(std::chrono::minutes(1));
      // The other view is open from the start, so a wait that did not look at the name would end
      // too early.
      return JsonReply(200, {{"views", {{{"name", "other"}, {"open", true}},
                                        {{"name", "tt-20260920080000"}, {"open", open}}}}});
    });
    viewReads = reads;
  }
  Json open() {
    // The blanks around the timestamp are trimmed before it is used. Its fraction is kept in the
    // request and the answer, but is left out of the view's name.
    return call("views.open", {{"volume_id", 7}, {"timestamp", " 2026-09-20T08:00:00.123Z "}});
  }
  std::shared_ptr<int> viewReads;
};

TEST_F(Views, AnOpenViewIsAttachedUnderItsDefaultName) {
  opensAt(1);
  EXPECT_EQ(open(), (Json{{"volume_id", 7}, {"name", "tt-20260920080000"},
                          {"timestamp", "2026-09-20T08:00:00.123Z"}, {"mounted", true},
                          {"mountpoint", "Z:"}}));
  const std::vector<velx::testing::RecordedRequest> posts = cp.Requests("POST", "/v1/volumes/7/views");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body),
            (Json{{"timestamp", "2026-09-20T08:00:00.123Z"}, {"name", "tt-20260920080000"}}));
  EXPECT_EQ(*viewReads, 1);
  // The drive is recorded under the volume's name, "-view-" and the view's name, while the share
  // on the appliance is "view-" and the view's name.
  EXPECT_EQ(volumes->mountpointOf("photos-view-tt-20260920080000"), "Z:");
  EXPECT_TRUE(base::HasPrefix(runner.Lines("net.exe").at(0), "use Z: \\\\127.0.0.1\\view-tt-20260920080000 * "));
  EXPECT_EQ(volumes->readWantedMounts(), std::vector<wantedMount>{});  // a view is not wanted back
}

TEST_F(Views, TheWaitsEndInANote) {
  // Open only after four minutes: still being prepared, after three minutes of asking.
  opensAt(5);
  // The view would be open at the fifth read, but three reads, a fake minute apart, use up the
  // wait. The view stays on the appliance, so the call answers with a note and does not fail.
  Json answer = open();
  EXPECT_EQ(answer, (Json{{"volume_id", 7}, {"name", "tt-20260920080000"},
                          {"timestamp", "2026-09-20T08:00:00.123Z"}, {"mounted", false},
                          {"note", "the view is still being prepared on the appliance; Mount it "
                                   "from the list when it is open"}}));
  EXPECT_EQ(*viewReads, 3);
  EXPECT_EQ(runner.Lines("net.exe"), Lines{});

  // Open, but six attaches fail.
  opensAt(1);
  // An empty password makes the attach fail before net.exe is needed, and the number of these
  // requests then gives the number of tries.
  cp.Route("GET", "/v1/volumes/7/mount", JsonReply(200, {{"password", ""}}));
  answer = call("views.open", {{"volume_id", 7}, {"timestamp", "2026-09-20T08:00:00Z"}});
  EXPECT_EQ(answer["mounted"], false);
  EXPECT_EQ(answer["note"], "the view is open but could not be mounted: the control plane has no SMB password for photos");
  EXPECT_EQ(cp.Requests("GET", "/v1/volumes/7/mount").size(), 6u);

  // An iSCSI volume's administrator step that the user declined is not asked for again.
  opensAt(1);
  asDisk();
  {
    // The volume stays an iSCSI one, but nothing of it is connected on this PC, so opening the
    // view has to ask for approval. The braces release the lock before the agent turns to the host
    // again.
    std::lock_guard lock(host->mu);
    host->disks.clear();
    host->iscsiSessions.clear();
  }
  volumes->forgetWinMount("photos");
  host->elevations = {velx::testing::FakeElevation::Declines()};
  answer = call("views.open", {{"volume_id", 7}, {"timestamp", "2026-09-20T08:00:00Z"}});
  EXPECT_EQ(answer["mounted"], false);
  EXPECT_EQ(answer["note"],
            "the view is open but could not be mounted: connecting an iSCSI disk needs an "
            "administrator's approval on this PC (Windows' iSCSI initiator belongs to the "
            "machine); it was not given");
  // One script, against six tries for the missing password: a declined approval ends the tries, so
  // the user is not asked again.
  EXPECT_EQ(host->elevatedScripts.size(), 1u);
}

TEST_F(Views, CloseReleasesAViewThatIsNoDriveHere) {
  cp.Route("POST", "/v1/volumes/7/views/a b/c/release", JsonReply(200, Json::object()));
  EXPECT_EQ(call("views.close", {{"volume_id", 7}, {"name", "a b/c"}}),
            (Json{{"volume_id", 7}, {"name", "a b/c"}, {"released", true}}));
  const std::vector<velx::testing::RecordedRequest> all = cp.Requests();
  ASSERT_FALSE(all.empty());
  // The slash in the name is sent as %2F; unescaped, "a b/c" would become two path segments and
  // miss the release route.
  EXPECT_EQ(all.back().target, "/v1/volumes/7/views/a%20b%2Fc/release");
  // The change is published even though no drive was attached here.
  EXPECT_EQ(eventLines(), Lines{"mount.changed"});
  EXPECT_EQ(runner.Lines("net.exe"), Lines{});

  // A view attached here is taken off first.
  host->MapSMB('Y', "127.0.0.1", "view-v");
  // The record uses the same naming as views.open, which is how close finds Y: from the volume and
  // the view's name.
  volumes->recordWinMountKind("photos-view-v", "Y:", "view-v", "");
  cp.Route("POST", "/v1/volumes/7/views/v/release", JsonReply(200, Json::object()));
  EXPECT_EQ(call("views.close", {{"volume_id", 7}, {"name", "v"}})["released"], true);
  EXPECT_EQ(runner.Lines("net.exe"), Lines{"use Y: /delete /y"});
}

// A request that ends while its drive is tried ends with its own error, not with a note.
TEST_F(Views, AnEndedRequestEndsTheAttachTriesWithItsOwnError) {
  cp.Route("GET", "/v1/volumes/7/mount", JsonReply(200, {{"password", ""}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the first try, while the empty password would make an attach fail as well.
  // The cancellation has to win, or the caller would turn it into a note.
  cancel();
  std::exception_ptr last;
  EXPECT_THROW(volumes->attachTries(ctx, {{"volume_id", 7}}, 1, std::chrono::milliseconds(1), last),
               base::Cancelled);
}

// The methods' refusals before they do anything.
class SignedOutOps : public testing::VolumeOps {
 public:
  // Set in the constructor because GoogleTest calls SetUp after it, so the fixture is set up as
  // signed out from the start.
  SignedOutOps() { signedIn = false; }
};

TEST_F(Views, EachMethodRefusesMissingParameters) {
  struct Case {
    const char* method;
    Json params;
    std::string message;
  };
  // A timestamp of blanks counts as absent, and 0.5 is no volume id.
  for (const Case& c : {
           Case{"volumes.resize", {{"volume_id", 7}}, "volume_id and size_bytes are required"},
           Case{"volumes.resize", {{"size_bytes", 5}}, "volume_id and size_bytes are required"},
           Case{"views.open", {{"volume_id", 7}, {"timestamp", "  "}}, "volume_id and timestamp are required"},
           Case{"views.close", {{"volume_id", 7}}, "volume_id and name are required"},
           Case{"views.close", {{"name", "v"}}, "volume_id and name are required"},
           Case{"volumes.free_space", {{"volume_id", 0.5}}, "volume_id is required"},
       }) {
    // The inner parentheses make a std::string first; two plain C strings cannot be joined with +.
    SCOPED_TRACE(c.method + (" " + c.params.dump()));
    EXPECT_EQ(call(c.method, c.params), (Json{{"code", -32602}, {"message", c.message}}));
  }
  EXPECT_EQ(statusReads(), 0u);
}

TEST_F(SignedOutOps, EachMethodNeedsASignIn) {
  for (const char* method : {"volumes.resize", "views.open", "views.close", "volumes.free_space"}) {
    SCOPED_TRACE(method);
    // One set of parameters serves the four methods, so none of them can fail for a missing value
    // and the sign-in is what is left to refuse.
    EXPECT_EQ(call(method, {{"volume_id", 7}, {"size_bytes", 5}, {"timestamp", "t"}, {"name", "v"}}),
              (Json{{"code", -32001}, {"message", "not signed in"}}));
  }
}

}  // namespace
}  // namespace velx::agent
