// The appliances' image check and update over the socket, against the fake engine (its registry,
// its containers' inspect records and their state volumes' write caches), the fake volumes and a
// fake control plane listing the volumes and their status; runArgsFrom and the settings' reader.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/applianceupdate.h"
#include "agent/engine.h"
#include "engine_rig.h"
#include "support/fake_control_plane.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::Lines;
using velx::testing::ApplianceContainer;
using velx::testing::FakeContainer;
using velx::testing::JsonReply;

// The two image ids a test turns on: containers start out made from kOld while the registry holds
// kNew for kImage, so each counts as behind until it is made again or its imageID is set to kNew.
constexpr const char* kOld = "sha256:old";
constexpr const char* kNew = "sha256:new";
constexpr const char* kImage = "vellumix/appliance:1";

// Fixture with two appliances of the account's bucket, both behind, and one of another bucket,
// which checks and updates must leave alone. Tests change the fakes' fields first and then call
// the agent; the control plane's routes read volumeList and statuses at each request, so a change
// made in the middle of a test counts too.
class ImageUpdate : public testing::EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    // Real sleeps between two looks or two attach tries are cut to a millisecond; tests that need
    // minutes to pass advance the rig's clock instead.
    environment.settings.updateReadyPoll = 1ms;
    environment.settings.reattachWait = 1ms;
    fakeEngine.instance.status = "Running";
    fakeEngine.registry = {{kImage, kNew}};
    fakeEngine.containers = {appliance("velx-photos"), appliance("velx-docs"),
                             appliance("velx-theirs", "bkt-2")};
    // The numbers are blocks not yet uploaded. A cache file with some left keeps the cache from
    // being cleared, but the 3 of a.cache.new does not: the first update test expects this volume
    // to end up empty.
    fakeEngine.caches = {{"velx-photos-state", {{"a.cache", 0}, {"a.cache.new", 3}}}};
    volumes->bucket = "bkt-1";
    volumes->owned = {"velx-photos", "velx-docs"};
    cp.Route("GET", "/v1/volumes", [this](const auto&) { return JsonReply(200, volumeList); });
    // A path with no entry in statuses answers an empty object, which the update takes as nothing
    // waiting to upload. A test therefore sets a status only for the volume it wants held back.
    cp.Route("GET", "/v1/volumes/*/status", [this](const auto& r) {
      const auto it = statuses.find(r.path);
      return JsonReply(200, it == statuses.end() ? Json::object() : it->second);
    });
  }

  // An appliance container of the image, made from kOld, with a secret in its environment.
  static FakeContainer appliance(const std::string& name, const std::string& bucket = "bkt-1") {
    // The secret is there for two checks: the new container must be given its real value, while
    // logs and errors may show it only as ***.
    FakeContainer c = ApplianceContainer(name, testing::kMyURL, bucket);
    c.image = kImage;
    c.imageID = kOld;
    c.env.push_back("VELX_S3_SECRET=s3cret");
    return c;
  }

  // Serving and signing in are separate steps because the check at start is also tested with no
  // session, where serve() is called alone.
  void serveSignedIn() {
    serve();
    agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
  }

  // Gives the result, or for an error one text made of its code and message, such as "-32002 could
  // not pull ...". Tests can so compare a failure with a plain string, and an unexpected error
  // shows its message in the failed comparison.
  Json answer(const std::string& method, const Json& params = Json::object()) {
    const Json reply = call(method, params);
    progress();
    if (reply.contains("result")) return reply["result"];
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }
  // The messages of the appliance.progress events, and the other events by name.
  Lines published() {
    Lines out;
    for (const Json& e : received) {
      out.push_back(e["event"] == "appliance.progress" ? e["result"]["message"].get<std::string>()
                                                       : e["event"].get<std::string>());
    }
    return out;
  }
  // Commands reach Docker through limactl's shell, so the prefix is added here and a test names
  // just the docker part.
  Lines docker(const std::string& what) { return runs("shell --workdir / velx docker " + what); }

  velx::testing::FakeControlPlane cp;
  // The appliance's container name is what ties a volume to a container. A container that no entry
  // names, like velx-other in the check's test, is reported without volume_id and name.
  Json volumeList = {{{"id", 5}, {"name", "photos"}, {"appliance", {{"container", "velx-photos"}}}},
                     {{"id", 6}, {"name", "docs"}, {"appliance", {{"container", "velx-docs"}}}}};
  std::map<std::string, Json> statuses;
};

TEST_F(ImageUpdate, TheCheckListsTheAccountsContainersWithOnePullPerImageName) {
  serveSignedIn();
  fakeEngine.containers.push_back(appliance("velx-other"));
  // The registry has no entry for this tag, so its pull fails while the pull of kImage succeeds:
  // one check then shows both outcomes.
  fakeEngine.containers.back().image = "vellumix/appliance:2";
  volumes->owned.insert("velx-other");
  const Json check = answer("appliance.image.check");
  const std::string photos = R"({"container":"velx-photos","image":"vellumix/appliance:1",)"
                             R"("image_id":"sha256:old","latest_id":"sha256:new","behind":true,)"
                             R"("volume_id":5,"name":"photos"})";
  EXPECT_EQ(check["appliances"],
            base::ParseJSON("[" + photos +
                            R"(,{"container":"velx-docs","image":"vellumix/appliance:1",)"
                            R"("image_id":"sha256:old","latest_id":"sha256:new","behind":true,)"
                            R"("volume_id":6,"name":"docs"},)"
                            R"({"container":"velx-other","image":"vellumix/appliance:2",)"
                            R"("image_id":"sha256:old","latest_id":"","behind":false}])"));
  // Two of the three: velx-other has no latest_id after its failed pull, and an unknown latest
  // image does not count as behind.
  EXPECT_EQ(check["behind"], 2);
  EXPECT_EQ(check["error"],
            "could not pull vellumix/appliance:2: limactl shell --workdir / velx docker pull -q "
            "vellumix/appliance:2: Error response from daemon: manifest for vellumix/appliance:2 "
            "not found: manifest unknown: manifest unknown");
  EXPECT_EQ(check["checked_at"], "2024-01-02T03:04:05Z");
  // Three containers but two image names: the two appliances of kImage share one pull, and the
  // failed pull is not tried again.
  EXPECT_EQ(fakeEngine.pulls, (std::map<std::string, int>{{kImage, 1}, {"vellumix/appliance:2", 1}}));
  // The agent keeps the last check's outcome, apart from the answer sent to the caller.
  EXPECT_EQ(agent->imageChecked()->Behind, 2);

  // The keys in their order, error left out when there is none.
  fakeEngine.containers.pop_back();
  // The comparison above takes no account of the order of keys, so the order is read from an
  // ordered reply. With velx-other gone, no pull fails and the error key must be missing, not
  // empty.
  const base::OrderedJson ordered = orderedCall("appliance.image.check")["result"];
  Lines keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Lines{"appliances", "behind", "checked_at"}));
  keys.clear();
  for (const auto& [key, value] : ordered["appliances"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (Lines{"container", "image", "image_id", "latest_id", "behind", "volume_id",
                         "name"}));

  // When the containers cannot be listed, the check answers an empty list without an error. The
  // update treats the same state as a failure, see NothingCheckedIsAFailureThatSaysWhy.
  fakeEngine.failing = {"ps"};
  EXPECT_EQ(answer("appliance.image.check"),
            (Json{{"appliances", Json::array()}, {"behind", 0}, {"checked_at", "2024-01-02T03:04:05Z"}}));
}

TEST_F(ImageUpdate, AMountedVolumesContainerIsMadeAgainInAnOrderThatLosesNoWrite) {
  serveSignedIn();
  volumes->mounts = Json::array({{{"name", "photos"}, {"fstype", "smb"}}});
  // A label that must not come back: the new container's expected arguments hold only the bucket's
  // label.
  fakeEngine.containers[0].labels["other.label"] = "x";
  const FakeContainer before = fakeEngine.containers[0];
  // Each docker command with the drive's detaches and attaches so far.
  Lines steps;
  // The hook runs at each docker command, so the counts it notes tell which side of the command
  // the detach and the attach fell on. The lock guards the fake volumes' lists while they are
  // read.
  fakeEngine.onDocker = [&](const Lines& cmd) {
    std::lock_guard lock(volumes->mu);
    // The one-off run that clears the cache has --rm and is noted as "run --rm", to tell it from
    // the run of the new container. "stop 1/0" thus means one detach and no attach had happened
    // when the stop was sent.
    steps.push_back(cmd[0] + (cmd[0] == "run" && cmd[1] == "--rm" ? " --rm " : " ") +
                    std::to_string(volumes->detached.size()) + "/" +
                    std::to_string(volumes->attached.size()));
  };
  const Json updated = answer("appliance.update", {{"container", "velx-photos"}});
  {
    // The hook holds references to this test's locals, so it is taken off, under the engine's
    // lock, before they go out of scope.
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.onDocker = nullptr;
  }
  // The check, then: the settings read, the drive taken away before the stop, the cache looked
  // at only once the container is gone, the new one run, and the drive back only after the wait.
  EXPECT_EQ(steps, (Lines{"ps 0/0", "inspect 0/0", "pull 0/0", "image 0/0", "inspect 0/0",
                          "inspect 0/0", "stop 1/0", "rm 1/0", "run --rm 1/0", "run 1/0",
                          "logs 1/0"}));
  // The last two events are mount.changed and volumes.changed, in this order, and each carries the
  // whole new list, not just what changed.
  EXPECT_EQ(received[received.size() - 2]["result"], volumes->mounts);
  EXPECT_EQ(updated, (Json{{"updated", {"velx-photos"}},
                           {"skipped", Json::array()},
                           {"cache_kept", Json::array()}}));
  EXPECT_EQ(published(),
            (Lines{"unmounting photos",
                   "updating velx-photos: stopping it (its last writes reach the vault first)",
                   "updating velx-photos: its write cache is given back to this computer (reads "
                   "come from the vault until cached again)",
                   "updating velx-photos: waiting for it to be ready", "mount.changed",
                   "volumes.changed"}));
  EXPECT_EQ(received.back()["result"], volumeList);
  // The drive is detached by the volume's name but attached by its id, which the update has to
  // look up in the control plane's list.
  EXPECT_EQ(volumes->detached, (std::vector<Json>{{{"name", "photos"}}}));
  EXPECT_EQ(volumes->attached, (std::vector<Json>{{{"volume_id", 5}}}));
  EXPECT_EQ(fakeEngine.stopped, Lines{"velx-photos"});
  EXPECT_EQ(fakeEngine.removed, Lines{"velx-photos"});
  EXPECT_EQ(fakeEngine.cacheRuns, Lines{"velx-photos-state"});
  EXPECT_TRUE(fakeEngine.caches["velx-photos-state"].empty());
  // Docker kills a container that has not stopped within the -t seconds. 3600 gives the last
  // writes an hour to reach the vault; a short limit could cut the upload off.
  EXPECT_EQ(docker("stop"), Lines{"shell --workdir / velx docker stop -t 3600 velx-photos"});

  // The new container: the old settings, the current image, nothing the first run was given.
  ASSERT_EQ(fakeEngine.runs.size(), 1u);
  Lines args = fakeEngine.runs[0];
  Lines want = {"run", "-d", "--name", "velx-photos", "--pull", "always",
                "--label", "io.vellumix.bucket=bkt-1", "--restart", "unless-stopped",
                "-v", "velx-photos-state:/var/lib/velx", "-e", "VELX_API_URL=" + testing::kMyURL,
                "-e", "VELX_S3_SECRET=s3cret", kImage};
  // The image's place is checked before sorting hides it: docker run takes whatever follows the
  // image as the container's command, so each option must come before it. The order among the
  // options is left open.
  EXPECT_EQ(args.back(), kImage);
  std::sort(args.begin(), args.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(args, want);
  const FakeContainer* made = fakeEngine.find("velx-photos");
  ASSERT_NE(made, nullptr);
  // Exactly these two entries: a variable lost on the way, or one added, would fail here, and the
  // secret arrives unmasked.
  EXPECT_EQ(made->env, (Lines{"VELX_API_URL=" + testing::kMyURL, "VELX_S3_SECRET=s3cret"}));
  EXPECT_EQ(made->mounts.size(), before.mounts.size());
  EXPECT_EQ(logged("appliance update:"),
            Lines{"appliance update: velx-photos runs the current image (ready: true)"});
}

TEST_F(ImageUpdate, ContainersAreSkippedWithTheirReasonsAndTheUpdateGoesOn) {
  serveSignedIn();
  // Each case gives velx-photos one reason to be skipped, while velx-docs must still be updated in
  // the same call. The default for stopped says that a skip is normally decided before the stop,
  // so velx-photos keeps running.
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string reason;
    Lines stopped = {"velx-docs"};
  };
  // The first five reasons are found before anything is stopped. In the last the stop has already
  // been sent when the removal fails, so both names are in its list of stopped containers.
  const Case cases[] = {
      {"a resize", [this] { volumes->resizing = {{"velx-photos", "step 2 of 5, copying"}}; },
       "photos is being resized (step 2 of 5, copying). Updating its appliance now would "
       "interrupt it, and what has not been uploaded yet could be lost. Wait for the resize to "
       "finish; the volume's row shows how far it is."},
      {"blocks waiting to upload",
       [this] {
         // 5 blocks of 4194304 bytes are 20971520 bytes, shown as 20 MB. One value is a number and
         // the other a text, and both forms must be understood.
         statuses["/v1/volumes/5/status"] = {
             {"sync", {{"local", {{"DIRTY_BLOCKS", 5}, {"BLOCK_BYTES", "4194304"}}}}}};
       },
       "photos still has 20 MB to upload; try again when nothing waits to upload"},
      {"an upload running",
       [this] {
         // With a count that is not a number no size can be given, but the active flag alone is
         // enough to hold the update back, with a message that names no amount.
         statuses["/v1/volumes/5/status"] = {
             {"sync", {{"active", true}, {"local", {{"DIRTY_BLOCKS", "unknown"}}}}}};
       },
       "photos is uploading; try again when nothing waits to upload"},
      {"settings that do not read",
       [this] { fakeEngine.inspectOutputs["velx-photos"] = "[{}, {}]"; },
       "its settings could not be read"},
      {"a detach that fails",
       [this] {
         // The drive's own error becomes the reason. Stopping the appliance under a drive still in
         // use would pull it away from whatever is using it, so the failed detach ends this
         // container's update.
         volumes->mounts = Json::array({{{"name", "photos"}, {"fstype", "smb"}}});
         volumes->detachFails = {"photos"};
       },
       "the drive is in use"},
      {"a removal that fails: its restart policy brought it back",
       [this] {
         // Marking the container as restarting at its stop makes the rm that follows fail as
         // Docker's does for a running container. The update must report that and not force the
         // removal.
         fakeEngine.onDocker = [this](const Lines& cmd) {
           if (cmd[0] == "stop" && cmd.back() == "velx-photos")
             fakeEngine.find("velx-photos")->restarting = true;
         };
       },
       "limactl shell --workdir / velx docker rm velx-photos: Error response from daemon: cannot "
       "remove container \"/velx-photos\": container is running: stop the container before "
       "removing or force remove",
       {"velx-photos", "velx-docs"}},
  };
  // Every round starts from fresh fakes, since the round before has already moved velx-docs to the
  // new image and it would no longer be behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    volumes->resizing.clear();
    volumes->mounts = Json::array();
    volumes->detachFails.clear();
    statuses.clear();
    fakeEngine.inspectOutputs.clear();
    fakeEngine.containers = {appliance("velx-photos"), appliance("velx-docs")};
    fakeEngine.stopped.clear();
    fakeEngine.onDocker = nullptr;
    c.setup();
    const Json updated = answer("appliance.update");
    EXPECT_EQ(updated["skipped"], (Json{{{"container", "velx-photos"}, {"reason", c.reason}}}));
    EXPECT_EQ(updated["updated"], Json{"velx-docs"});
    EXPECT_EQ(fakeEngine.stopped, c.stopped);
    // Skipped means still there and still on the old image, even in the case where it was stopped.
    EXPECT_EQ(fakeEngine.find("velx-photos")->imageID, kOld);
  }
}

// A record the agent cannot read as Docker writes it, or one that is not the container's own,
// leaves the container as it was: nothing is stopped, removed or run over it.
TEST_F(ImageUpdate, ARecordThatDoesNotReadOrIsNotTheContainersOwnTouchesNothing) {
  serveSignedIn();
  // A record that reads well, taken from the fake engine itself. Each case spoils one thing in it,
  // so a refusal can be due to that change alone.
  const Json own = base::ParseJSON(engine->limactl(
      base::Context::Background(),
      shellCall({"docker", "inspect", "velx-photos"})))[0];
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
  };
  // The first cases have a value of the wrong JSON type. The later ones have the right type but a
  // name or image that must not go into a docker command: a shell word, an option, a blank, or the
  // name of another container, which the new one would then be run under.
  const Case cases[] = {
      {"a name that is a number", [](Json& r) { r["Name"] = 5; }},
      {"an environment that is a text", [](Json& r) { r["Config"]["Env"] = "x"; }},
      {"labels that are a list", [](Json& r) { r["Config"]["Labels"] = Json::array({1}); }},
      {"an image that is an object", [](Json& r) { r["Config"]["Image"] = Json::object(); }},
      {"a port's bindings that are a text",
       [](Json& r) { r["HostConfig"]["PortBindings"] = {{"445/tcp", "x"}}; }},
      {"a binding that is a number",
       [](Json& r) { r["HostConfig"]["PortBindings"] = {{"445/tcp", Json::array({1})}}; }},
      {"a mount's flag that is a text", [](Json& r) { r["Mounts"][0]["RW"] = "yes"; }},
      {"a mount that is a text", [](Json& r) { r["Mounts"] = Json::array({"x"}); }},
      {"a privileged flag that is a number", [](Json& r) { r["HostConfig"]["Privileged"] = 1; }},
      {"another container's name", [](Json& r) { r["Name"] = "/velx-photos;reboot"; }},
      {"a name without its container", [](Json& r) { r["Name"] = "/velx-docs"; }},
      {"an image with a shell word", [](Json& r) { r["Config"]["Image"] = "img;reboot"; }},
      {"an image that is an option", [](Json& r) { r["Config"]["Image"] = "--privileged"; }},
      {"an image with a blank", [](Json& r) { r["Config"]["Image"] = "img x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeEngine.containers = {appliance("velx-photos")};
    fakeEngine.stopped.clear();
    fakeEngine.removed.clear();
    fakeEngine.runs.clear();
    // A copy per case, so that the changes do not add up.
    Json record = own;
    c.change(record);
    // Wrapped in a list because docker inspect answers with one, even for a single container.
    fakeEngine.inspectOutputs["velx-photos"] = Json::array({record}).dump();
    const Json updated = answer("appliance.update");
    EXPECT_EQ(updated["skipped"],
              (Json{{{"container", "velx-photos"}, {"reason", "its settings could not be read"}}}));
    EXPECT_EQ(updated["updated"], Json::array());
    EXPECT_EQ(fakeEngine.stopped, Lines{});
    EXPECT_EQ(fakeEngine.removed, Lines{});
    EXPECT_TRUE(fakeEngine.runs.empty());
    // Checked with ASSERT because a missing container means the update removed something it could
    // not have made again.
    ASSERT_NE(fakeEngine.find("velx-photos"), nullptr);
  }

  // Nulls are Docker's empty lists and maps: such a record reads.
  fakeEngine.containers = {appliance("velx-photos")};
  Json record = own;
  record["HostConfig"]["CapAdd"] = nullptr;
  record["Config"]["Labels"] = nullptr;
  fakeEngine.inspectOutputs["velx-photos"] = Json::array({record}).dump();
  EXPECT_EQ(answer("appliance.update")["updated"], Json{"velx-photos"});
}

TEST(ImageReference, OnlyAPlainReferencePasses) {
  // Accepted forms: a bare name, a tag, a registry with a port (the first colon of
  // registry.example:5000/a/b:v1.2 belongs to the host, the last starts the tag), inner separators
  // such as __ and a digest.
  for (const char* ok : {"img", "img:2", "vellumix/appliance:1", "registry.example:5000/a/b:v1.2",
                         "a__b/c-d.e", "ghcr.io/acme/app@sha256:0123456789abcdef0123456789abcdef",
                         "localhost/app:latest"}) {
    EXPECT_TRUE(isImageReference(ok)) << ok;
  }
  // Refused are the empty text, anything a shell or docker's option parser would act on, blanks
  // and newlines, and malformed references: capitals in the name, an empty tag, and empty path
  // parts as in a//b, /img and img/.
  for (const char* bad : {"", "img;reboot", "-x", "--pull=never", "img x", "Img", "map[]",
                          "img:", "a//b", "img:$(id)", "img\nx", "/img", "img/"}) {
    EXPECT_FALSE(isImageReference(bad)) << bad;
  }
}

TEST_F(ImageUpdate, WhichContainersItTakes) {
  serveSignedIn();
  fakeEngine.containers[1].imageID = kNew;
  struct Case {
    Json params;
    Json updated;
  };
  // With no name given only containers behind are taken, so velx-docs, already on kNew, is left
  // out. Naming it makes it again even though it is current. A container of another bucket, or one
  // that does not exist, gives an empty list and not an error.
  const Case cases[] = {
      {Json::object(), {"velx-photos"}},
      {{{"container", "velx-docs"}}, {"velx-docs"}},
      {{{"container", "velx-theirs"}}, Json::array()},
      {{{"container", "velx-none"}}, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    fakeEngine.containers = {appliance("velx-photos"), appliance("velx-docs"),
                             appliance("velx-theirs", "bkt-2")};
    fakeEngine.containers[1].imageID = kNew;
    fakeEngine.runs.clear();
    EXPECT_EQ(answer("appliance.update", c.params)["updated"], c.updated);
    // One docker run for each name reported as updated, and none when the list is empty.
    EXPECT_EQ(fakeEngine.runs.size(), c.updated.size());
  }
  EXPECT_EQ(docker("stop -t 3600 velx-theirs").size(), 0u);

  // With no image to pull there is nothing to update to, so the whole request fails with the
  // pull's error.
  fakeEngine.registry.clear();
  EXPECT_EQ(answer("appliance.update"),
            "-32002 could not pull vellumix/appliance:1: limactl shell --workdir / velx docker "
            "pull -q vellumix/appliance:1: Error response from daemon: manifest for "
            "vellumix/appliance:1 not found: manifest unknown: manifest unknown");
}

// An engine whose containers cannot be listed checks nothing: the update says so and why,
// instead of answering empty lists that read as "all current".
TEST_F(ImageUpdate, NothingCheckedIsAFailureThatSaysWhy) {
  serveSignedIn();
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no engine", [this] { fakeEngine.instance.exists = false; },
       "-32002 nothing could be checked: the engine is not set up on this computer"},
      {"a stopped engine", [this] { fakeEngine.instance.status = "Stopped"; },
       "-32002 nothing could be checked: the engine is not running (Stopped); start it and try "
       "again"},
      {"a broken engine", [this] { fakeEngine.instance.status = "Broken"; },
       "-32002 nothing could be checked: the engine is not running (Broken); start it and try "
       "again"},
      {"Docker not answering", [this] { fakeEngine.failing = {"ps"}; },
       "-32002 nothing could be checked: limactl shell --workdir / velx docker ps -a --filter "
       "name=^velx- --format {{.Names}}: Error response from daemon: the fake daemon fails ps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new instance undoes the first case's exists = false, which setting the status alone would
    // leave in place.
    fakeEngine.instance = {};
    fakeEngine.instance.status = "Running";
    fakeEngine.failing.clear();
    c.setup();
    // Asking for one container by name must fail in the same way as asking for all of them.
    for (const Json& params : {Json::object(), Json{{"container", "velx-photos"}}}) {
      EXPECT_EQ(answer("appliance.update", params), c.want);
    }
  }
  EXPECT_TRUE(fakeEngine.runs.empty());
}

TEST_F(ImageUpdate, TheCacheKeptTheWaitAndTheDriveThatStaysAway) {
  serveSignedIn();
  fakeEngine.containers = {appliance("velx-photos"), appliance("velx-docs")};
  // Three files to show where the clearing ends: a.cache has nothing waiting, b.cache has 7
  // blocks, and c.cache comes after it.
  fakeEngine.caches = {{"velx-photos-state", {{"a.cache", 0}, {"b.cache", 7}, {"c.cache", 0}}}};
  // Without its mounts the container has no state volume, hence no cache that could be cleared. It
  // is still updated, with that as the reason its cache was kept.
  fakeEngine.containers[1].mounts.clear();
  volumes->mounts = Json::array({{{"name", "photos"}, {"fstype", "smb"}}});
  // As many failures as the update makes tries, so the drive never comes back in this test.
  volumes->attachFailures = 12;
  // The new containers never say they are ready; each look at a log takes a minute.
  fakeEngine.runShapes = [](FakeContainer& c) { c.stdoutLines.clear(); };
  // The time passes on the rig's clock only, so the wait for readiness reaches its limit without
  // the test waiting for it.
  fakeEngine.onDocker = [this](const Lines& cmd) {
    if (cmd[0] == "logs") clock.Advance(1min);
  };
  const Json updated = answer("appliance.update");
  // Both count as updated: neither a cache that was kept, nor a container not yet ready, nor a
  // drive that stays away undoes the change of image.
  EXPECT_EQ(updated["updated"], (Json{"velx-photos", "velx-docs"}));
  EXPECT_EQ(updated["cache_kept"],
            (Json{{{"container", "velx-photos"}, {"reason", "b.cache: 7 unuploaded block(s)"}},
                  {{"container", "velx-docs"}, {"reason", "no state volume"}}}));
  // a.cache was removed, then the 7 blocks of b.cache ended the clearing. c.cache stays as well,
  // though it has nothing to upload.
  EXPECT_EQ(fakeEngine.caches["velx-photos-state"],
            (std::map<std::string, int>{{"b.cache", 7}, {"c.cache", 0}}));
  // Five looks at a minute each: the wait gives up after five minutes and the update goes on,
  // logging ready: false.
  EXPECT_EQ(docker("logs --tail 50 velx-photos").size(), 5u);
  EXPECT_EQ(volumes->attached.size(), 12u);
  const Lines sent = published();
  // The event tells that the mounts changed back; with all 12 tries failed there is nothing to
  // tell.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "mount.changed"), 0);
  EXPECT_EQ(logged("appliance update:"),
            (Lines{"appliance update: velx-photos keeps its write cache: b.cache: 7 unuploaded "
                   "block(s)",
                   "appliance update: velx-photos runs the current image (ready: false)",
                   "appliance update: velx-docs keeps its write cache: no state volume",
                   "appliance update: velx-docs runs the current image (ready: false)"}));
}

TEST_F(ImageUpdate, ADeclinedAdministratorStepIsNotAskedForAgain) {
  serveSignedIn();
  fakeEngine.containers = {appliance("velx-photos")};
  volumes->mounts = Json::array({{{"name", "photos"}, {"fstype", "iscsi"}}});
  volumes->attachDeclined = true;
  EXPECT_EQ(answer("appliance.update")["updated"], (Json{"velx-photos"}));
  // One try, against the 12 made when an attach merely fails: a refusal by the user ends the
  // retries, or the prompt would come up again and again.
  EXPECT_EQ(volumes->attached.size(), 1u);
}

TEST_F(ImageUpdate, TheRequestsEndEndsItsWaits) {
  serveSignedIn();
  struct Case {
    const char* label;
    bool ready;            // the new container says it is ready at the first look
    std::size_t attaches;  // tried before the request's end is seen
  };
  // The first case ends inside the wait for readiness, so no attach is tried. In the second the
  // log shows readiness at once, one attach is tried and fails, and the end is seen in the wait
  // before the next try.
  for (const Case& c : {Case{"waiting for it to be ready", false, 0},
                        Case{"waiting to mount the drive again", true, 1}}) {
    SCOPED_TRACE(c.label);
    fakeEngine.containers = {appliance("velx-photos")};
    volumes->mounts = Json::array({{{"name", "photos"}, {"fstype", "smb"}}});
    volumes->attached.clear();
    volumes->attachFailures = 12;
    fakeEngine.runShapes = [ready = c.ready](FakeContainer& made) {
      if (!ready) made.stdoutLines.clear();
    };
    // The request ends at the first look at the new container's log, which takes a minute.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The initializer copies cancel into the hook; C++17 does not let a lambda capture a
    // structured binding by its name alone.
    fakeEngine.onDocker = [this, cancel = cancel](const Lines& cmd) {
      if (cmd[0] != "logs") return;
      cancel();
      clock.Advance(1min);
    };
    // Recorded commands add up over both cases, so the looks are counted from here.
    const std::size_t looks = docker("logs --tail 50 velx-photos").size();
    // The engine is called directly and not over the socket, so that the test can hand in a
    // context it cancels itself. Cancelled must get out to the caller and not be turned into a
    // skipped container.
    EXPECT_THROW(engine->applianceUpdate(ctx, Json::object()), base::Cancelled);
    EXPECT_EQ(volumes->attached.size(), c.attaches);
    EXPECT_EQ(docker("logs --tail 50 velx-photos").size(), looks + 1);
  }
}

TEST_F(ImageUpdate, ARunThatFailsEndsTheUpdateAndNoSecretReachesALogOrAnError) {
  serveSignedIn();
  fakeEngine.caches.clear();
  fakeEngine.failing = {"run"};
  const std::string failed = answer("appliance.update");
  // Only the start and the end of the message are compared, which leaves the order of the run's
  // options open.
  EXPECT_TRUE(base::HasPrefix(failed,
                              "-32002 velx-photos was removed but could not be made again with "
                              "the current image: limactl shell --workdir / velx docker run -d "
                              "--name velx-photos "))
      << failed;
  EXPECT_TRUE(base::HasSuffix(failed,
                              " vellumix/appliance:1: Error response from daemon: the fake daemon "
                              "fails run. Rebuild it from the volume's row."))
      << failed;
  // The value is masked but the variable's name stays, so the message still shows which settings
  // the run was given.
  EXPECT_TRUE(base::Contains(failed, " -e VELX_S3_SECRET=*** ")) << failed;
  EXPECT_FALSE(base::Contains(failed, "s3cret")) << failed;
  // The old container was removed before the run that failed, so none is left under this name.
  // That is why the update stops here instead of going on: velx-docs is neither stopped nor
  // changed.
  EXPECT_EQ(fakeEngine.find("velx-photos"), nullptr);
  EXPECT_EQ(fakeEngine.find("velx-docs")->imageID, kOld);
  EXPECT_EQ(fakeEngine.stopped, Lines{"velx-photos"});
  const std::string log = lines.all();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  // The run's command is in the log too, and has to be masked there as well as in the error.
  EXPECT_NE(log.find("(the run: docker run -d --name velx-photos"), std::string::npos) << log;
  EXPECT_NE(log.find("VELX_S3_SECRET=***"), std::string::npos) << log;
}

TEST_F(ImageUpdate, TheCheckAtStartLogsTheAppliancesBehind) {
  // Served but not signed in: the check at start then sends no command to the engine and keeps no
  // outcome.
  serve();
  engine->appliancesCheckAtStart(base::Context::Background());
  EXPECT_EQ(runs("shell").size(), 0u);
  EXPECT_FALSE(agent->imageChecked());

  agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
  engine->appliancesCheckAtStart(base::Context::Background());
  EXPECT_EQ(logged("2 appliance(s)"),
            Lines{"2 appliance(s) run an older image; Update appliances in the app makes them "
                  "again"});
  // The two of the account's bucket; velx-theirs is not in the list.
  EXPECT_EQ(agent->imageChecked()->Appliances.size(), 2u);
}

// A record with at least one entry of each kind that runArgsFrom has to keep, rewrite or drop; the
// first RunArgsFrom expectation shows what becomes of each.
containerConfig record() {
  containerConfig c;
  c.Name = "/velx-a";
  c.Image = "img:2";
  // Only VELX_API_URL and path come through. Names are compared with their case, so PATH is
  // dropped and path is kept.
  c.Env = {"VELX_ENROLL_TOKEN=t", "PATH=/bin", "VELX_CACHE_FIT=1", "VELX_CACHE_BLOCKS=2",
           "VELX_MAX_DIRTY=3", "VELX_API_URL=https://x", "path=kept"};
  c.Labels = {{"io.vellumix.bucket", "b"}, {"com.docker.compose", "no"}};
  // One container port with three bindings, each becoming its own -p: an IPv6 address gets
  // brackets, [::]:1446, and an empty address is left out together with its colon, 1447:445/tcp.
  c.PortBindings = {{"445/tcp", {{"127.0.0.1", "1445"}, {"::", "1446"}, {"", "1447"}}}};
  // A bind is named by its path on the host and a volume by its name, not by its directory under
  // /var/lib/docker. The tmpfs is dropped. The same false flag adds :ro to the bind but not to the
  // state volume.
  c.Mounts = {{"bind", "/etc/velx/ca-a.pem", "", "/etc/velx/ca.pem", false},
              {"volume", "/var/lib/docker/volumes/s/_data", "s", "/var/lib/velx", false},
              {"tmpfs", "", "", "/tmp", true}};
  c.RestartPolicy = "always";
  c.CapAdd = {"NET_ADMIN"};
  c.Devices = {{"/dev/net/tun", "/dev/net/tun"}};
  return c;
}

TEST(RunArgsFrom, TheContainersOwnSettingsAndTheImage) {
  EXPECT_EQ(runArgsFrom(record()),
            (Lines{"run", "-d", "--name", "velx-a", "--pull", "always",
                   "--label", "io.vellumix.bucket=b", "--restart", "always",
                   "--cap-add", "NET_ADMIN", "--device", "/dev/net/tun:/dev/net/tun",
                   "-p", "127.0.0.1:1445:445/tcp", "-p", "[::]:1446:445/tcp", "-p", "1447:445/tcp",
                   "-v", "/etc/velx/ca-a.pem:/etc/velx/ca.pem:ro", "-v", "s:/var/lib/velx",
                   "-e", "VELX_API_URL=https://x", "-e", "path=kept", "img:2"}));
  // In Docker a privileged container already has all capabilities and devices, so --cap-add and
  // --device are left out. The policy "no" is Docker's default and needs no --restart.
  containerConfig privileged = record();
  privileged.Privileged = true;
  privileged.RestartPolicy = "no";
  privileged.CapAdd = {"NET_ADMIN", "SYS_ADMIN"};
  const Lines args = runArgsFrom(privileged);
  EXPECT_NE(std::find(args.begin(), args.end(), "--privileged"), args.end());
  for (const char* gone : {"--cap-add", "--device", "--restart"}) {
    EXPECT_EQ(std::find(args.begin(), args.end(), gone), args.end()) << gone;
  }
}

TEST(ReadContainerConfig, OnlyAListOfOneRecord) {
  // Broken JSON, a bare object, an empty list, two records and an element that is no object all
  // give no value, so a caller cannot take half a record for settings.
  for (const char* text : {"", "{}", "[]", "[{}, {}]", "[1]", "[{"}) {
    EXPECT_FALSE(readContainerConfig(text)) << text;
  }
  // A record in docker inspect's own shape, read and turned into arguments in one go: the null
  // CapAdd and the empty Devices add nothing, the label k is dropped, and the empty HostIp gives
  // 1445:445/tcp.
  const std::optional<containerConfig> c = readContainerConfig(
      R"([{"Name":"/velx-a","Config":{"Image":"img","Env":["A=1"],"Labels":{"k":"v"}},)"
      R"("HostConfig":{"Privileged":true,"CapAdd":null,"PortBindings":{"445/tcp":[{"HostIp":"",)"
      R"("HostPort":"1445"}]},"Devices":[],"RestartPolicy":{"Name":"no"}},)"
      R"("Mounts":[{"Type":"volume","Name":"s","Source":"/x","Destination":"/var/lib/velx","RW":true}]}])");
  ASSERT_TRUE(c);
  EXPECT_EQ(runArgsFrom(*c), (Lines{"run", "-d", "--name", "velx-a", "--pull", "always",
                                    "--privileged", "-p", "1445:445/tcp", "-v", "s:/var/lib/velx",
                                    "-e", "A=1", "img"}));
}

}  // namespace
}  // namespace velx::agent
