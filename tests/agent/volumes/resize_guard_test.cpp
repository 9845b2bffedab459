/*
 * Checks what stops other operations while an appliance resizes, and how a refused encryption key
 * is read from an appliance's log. The first tests pass text and JSON straight to the parsing
 * functions. The later ones use the Guard fixture, which puts one container, velx-a, into a fake
 * engine and marks it as resizing through two files, so the methods of volumes have to ask for its
 * state through docker. The recorded commands then show whether the engine was asked, and with
 * what.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "base/context.h"
#include "rig/engine_agent.h"
#include "support/fake_engine.h"

namespace velx::agent {
namespace {

using base::Json;
using velx::testing::FakeContainer;
using Lines = std::vector<std::string>;

TEST(ResizeGuard, TheStepFromTheMarkersOrTheStatusAnswer) {
  struct Marker {
    const char* output;
    const char* step;
  };
  // The first line that is not blank must be RESIZING in capitals, apart from spaces and carriage
  // returns around it. The next line is split at tabs: "1\t3\tgrow\textra" gives step 1 of 3,
  // grow, and the fourth field is dropped. With a field absent or the first one empty, the answer
  // is the bare "running", so a half-written phase line still counts as a resize.
  for (const Marker& c : {Marker{"RESIZING\n2\t5\tcopying blocks\n", "step 2 of 5, copying blocks"},
                          Marker{"\r\n\nRESIZING\r\n1\t3\tgrow\textra\r\n", "step 1 of 3, grow"},
                          Marker{"RESIZING\n2\t5\n", "running"},
                          Marker{"RESIZING\n\t5\tx\n", "running"},
                          Marker{" RESIZING \n", "running"},
                          Marker{"resizing\n2\t5\tx\n", ""}, Marker{"", ""}}) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(resizeStep(c.output), c.step);
  }
  struct Status {
    const char* label;
    Json status;
    const char* step;
  };
  // An empty short text falls through to the phase, and a resize object with neither still gives
  // "running". An empty object or a value of another type means that no resize runs.
  const Status statuses[] = {
      {"short first", {{"resize", {{"short", "40%"}, {"phase", "copy"}}}}, "40%"},
      {"then the phase", {{"resize", {{"short", ""}, {"phase", "copy"}}}}, "copy"},
      {"else running", {{"resize", {{"text", "Growing"}}}}, "running"},
      {"an empty object", {{"resize", Json::object()}}, ""},
      {"not an object", {{"resize", "yes"}}, ""},
      {"no resize", {{"volume", {{"name", "a"}}}}, ""},
      {"not an answer", Json(), ""},
  };
  for (const Status& c : statuses) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resizeShort(c.status), c.step);
  }
}

TEST(WrongKey, TheLastKeyLineOfTheLogDecides) {
  struct Case {
    const char* label;
    const char* log;
    KeyRefusal want;
  };
  // Both phrases are looked for without the "[velx]" prefix, and punctuation after the
  // fingerprint, such as ")." or ",", is not part of it. A refusal without a fingerprint still
  // sets the flag, so callers must test the flag and not the text.
  const Case cases[] = {
      {"verified after an older refusal",
       "[velx] NOT the key volume (fingerprint 11:22)\n[velx] encryption key verified\nready\n",
       {}},
      {"refused with its fingerprint", "start\n[velx] key is NOT the key volume (fingerprint ab:cd).\n",
       {"ab:cd", true}},
      {"refused after a verified one", "encryption key verified\nNOT the key volume, fingerprint ee,\n",
       {"ee", true}},
      {"refused without a fingerprint", "NOT the key volume\n", {"", true}},
      {"no key line", "appliance ready\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(keyRefusedIn(c.log), c.want);
  }
}

class Guard : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    makeAgent();
  }

  // velx-a, resizing at this phase line (nullopt: not resizing).
  void put(std::optional<std::string> phase) {
    // The container is built anew and replaces the whole list, so a second put in the same test
    // drops any state changed on the first one.
    FakeContainer c = velx::testing::ApplianceContainer("velx-a", "");
    if (phase) {
      // The marker's existence alone says that a resize runs; its content stays empty. The phase
      // lies in a file of its own.
      c.appliance.files["/var/lib/velx/resize-running"] = "";
      c.appliance.files["/var/lib/velx/resize-phase"] = *phase;
    }
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.containers = {c};
  }

  std::string refusal(const Json& params, const std::string& name, const std::string& container,
                      const Json* status, const std::string& action) {
    // No refusal becomes the empty string, so a test can compare one value for both outcomes.
    std::optional<localError> e = volumes->resizeRefusal(base::Context::Background(), params,
                                                         name, container, status, action);
    return e ? e->what() : "";
  }

};

TEST_F(Guard, RefusesWhatWouldInterruptAResize) {
  put("2\t5\tcopying blocks\n");
  const Json none = Json::object();
  EXPECT_EQ(refusal(none, "photos", "velx-a", nullptr, "Stopping its appliance"),
            "photos is being resized (step 2 of 5, copying blocks). Stopping its appliance now "
            "would interrupt it, and what has not been uploaded yet could be lost. Wait for the "
            "resize to finish; the volume's row shows how far it is.");
  // Without a volume name the container's name takes its place, and the action "mount" gets its
  // own sentence in place of the warning about lost data.
  EXPECT_EQ(refusal(none, "", "velx-a", nullptr, "mount"),
            "velx-a is being resized (step 2 of 5, copying blocks). It is offline until the "
            "resize finishes, so it cannot be mounted now; it comes back by itself, then Mount "
            "works again.");
  // The status answer's step comes first, and the appliance is not asked then.
  const Json status = {{"resize", {{"short", "40%"}}}};
  const std::size_t asked = inEngine().size();
  EXPECT_EQ(refusal(none, "photos", "velx-a", &status, "Deleting it"),
            "photos is being resized (40%). Deleting it now would interrupt it, and what has not "
            "been uploaded yet could be lost. Wait for the resize to finish; the volume's row "
            "shows how far it is.");
  EXPECT_EQ(inEngine().size(), asked);

  // force true skips it, whatever runs.
  EXPECT_EQ(refusal(Json{{"force", true}}, "photos", "velx-a", &status, "Deleting it"), "");
  EXPECT_EQ(inEngine().size(), asked);
  // Force has to be the JSON boolean; the string "true" does not lift the refusal.
  EXPECT_NE(refusal(Json{{"force", "true"}}, "photos", "velx-a", &status, "Deleting it"), "");
}

TEST_F(Guard, NoResizeNoRefusal) {
  put(std::nullopt);
  EXPECT_EQ(refusal(Json::object(), "photos", "velx-a", nullptr, "Restarting its appliance"), "");
  EXPECT_EQ(refusal(Json::object(), "photos", "", nullptr, "Freeing up space"), "");
  // A phase without tabs cannot be split into a step, yet the marker file is there, so the answer
  // is "running" and not empty.
  put("garbled");
  EXPECT_EQ(volumes->resizeNow(base::Context::Background(), "velx-a"), "running");
  // Both files are still in the container, but once it has exited there is no resize to report.
  fakeEngine.find("velx-a")->state = "exited";
  EXPECT_EQ(volumes->resizeNow(base::Context::Background(), "velx-a"), "");
  // The && chain prints RESIZING just when the marker file exists, which is the first line
  // resizeStep looks for.
  EXPECT_EQ(inEngine().back(),
            "docker exec velx-a sh -c test -f /var/lib/velx/resize-running && echo RESIZING && cat "
            "/var/lib/velx/resize-phase");
}

TEST_F(Guard, NamesThatAreNotAppliancesRunNothing) {
  put("2\t5\tx\n");
  const base::Context ctx;
  // velx-a is resizing here, so a name wrongly taken for it would give a step. The names fail in
  // different ways: no prefix, shell text after a good name, the prefix alone, nothing at all, and
  // the prefix not at the start.
  for (const char* name : {"photos", "velx-a; reboot", "velx-", "", "xvelx-a"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(volumes->resizeNow(ctx, name), "");
    EXPECT_EQ(volumes->keyRefusedInLog(ctx, name), KeyRefusal{});
    EXPECT_EQ(refusal(Json::object(), "photos", name, nullptr, "mount"), "");
  }
  // No recorded command shows that the names are turned down before anything runs, not after a
  // failed call.
  EXPECT_EQ(runner.Lines("limactl"), Lines{});
}

TEST_F(Guard, AWrongKeyInTheAppliancesLog) {
  put(std::nullopt);
  fakeEngine.find("velx-a")->stdoutLines = {"starting",
                                            "[velx] NOT the key volume (fingerprint ab:cd)."};
  EXPECT_EQ(volumes->keyRefusedInLog(base::Context::Background(), "velx-a"),
            (KeyRefusal{"ab:cd", true}));
  EXPECT_EQ(inEngine().back(), "docker logs --tail 80 velx-a");
  // When the log cannot be read, the answer is the same as for a log without a key line: no
  // refusal is claimed.
  fakeEngine.failing = {"logs"};
  EXPECT_EQ(volumes->keyRefusedInLog(base::Context::Background(), "velx-a"), KeyRefusal{});
}

}  // namespace
}  // namespace velx::agent
