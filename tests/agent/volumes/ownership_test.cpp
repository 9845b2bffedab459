/*
 * Checks how the agent decides that a container belongs to a bucket, and how it learns the bucket
 * of the signed-in account. The ownership cases shape a fake container, put it in the fake engine
 * and compare both the answer and the exact commands that ran, so a needless second lookup fails a
 * case as surely as a wrong answer. The account cases change the control plane's reply between
 * calls on one agent.
 */
#include <functional>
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
using velx::testing::JsonReply;
using Lines = std::vector<std::string>;

const std::string kLabel = R"(docker inspect -f {{index .Config.Labels "io.vellumix.bucket"}} velx-a)";
const std::string kEnrolment = "docker exec velx-a cat /var/lib/velx/enrolment.json";

class Ownership : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    makeAgent();
  }

  bool owned(const std::string& container, const std::string& bucket) {
    return agent->volumes->ownedBy(base::Context::Background(), container, bucket);
  }
};

TEST_F(Ownership, TheLabelDecidesElseTheEnrolmentFile) {
  struct Case {
    const char* label;
    std::function<void(FakeContainer&)> shape;
    std::vector<std::string> failing;
    bool want;
    // The commands this case alone must cause, in order: one when the label settles it, two when
    // the enrolment file is read as well.
    Lines ran;
  };
  const Case cases[] = {
      {"the label names the bucket", [](FakeContainer&) {}, {}, true, {kLabel}},
      {"the label names another, whatever the enrolment says",
       [](FakeContainer& c) { c.labels["io.vellumix.bucket"] = "bkt-2"; }, {}, false, {kLabel}},
      {"no label: the enrolment file", [](FakeContainer& c) { c.labels.clear(); }, {}, true,
       {kLabel, kEnrolment}},
      {"an empty label: the enrolment file",
       [](FakeContainer& c) {
         // The file names bkt-2 here, so the answer turns false through the file; left as built,
         // it would give true, as in the case without a label.
         c.labels["io.vellumix.bucket"] = "";
         c.appliance.files["/var/lib/velx/enrolment.json"] = R"({"storage":{"bucket":"bkt-2"}})";
       },
       {}, false, {kLabel, kEnrolment}},
      {"the inspection fails: the enrolment file", [](FakeContainer&) {}, {"inspect"}, true,
       {kLabel, kEnrolment}},
      {"neither: nobody's",
       [](FakeContainer& c) {
         c.labels.clear();
         c.appliance.files.erase("/var/lib/velx/enrolment.json");
       },
       {}, false, {kLabel, kEnrolment}},
      {"an enrolment file without a bucket",
       [](FakeContainer& c) {
         // storage is a string instead of an object, so it holds no bucket: the answer is false,
         // with no exception, although the text bkt-1 is there.
         c.labels.clear();
         c.appliance.files["/var/lib/velx/enrolment.json"] = R"({"storage":"bkt-1"})";
       },
       {}, false, {kLabel, kEnrolment}},
      {"stopped without a label: the file cannot be read",
       [](FakeContainer& c) {
         // docker exec needs a running container, so the second command is tried and fails.
         c.labels.clear();
         c.state = "exited";
       },
       {}, false, {kLabel, kEnrolment}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeContainer container = velx::testing::ApplianceContainer("velx-a", "", "bkt-1");
    c.shape(container);
    // The command log grows over the loop. The first two cases add one line each, so the third
    // compares only from two lines further on.
    const std::size_t before = inEngine().size();
    {
      std::lock_guard lock(fakeEngine.mu);
      fakeEngine.containers = {container};
      fakeEngine.failing = c.failing;
    }
    EXPECT_EQ(owned("velx-a", "bkt-1"), c.want);
    const Lines all = inEngine();
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.ran);
  }
}

TEST_F(Ownership, AnEmptyBucketOrANameThatIsNotAnAppliancesAsksNothing) {
  // Built with an empty bucket, so that a plain comparison would find "" equal to "".
  fakeEngine.containers = {velx::testing::ApplianceContainer("velx-a", "", "")};
  EXPECT_FALSE(owned("velx-a", ""));
  EXPECT_FALSE(owned("", "bkt-1"));
  EXPECT_FALSE(owned("velx-a b", "bkt-1"));
  EXPECT_EQ(runner.Lines("limactl"), Lines{});
}

TEST_F(Ownership, TheAccountBucket) {
  const base::Context ctx;
  EXPECT_EQ(agent->volumes->accountBucket(ctx), "");  // signed out: nothing is asked
  EXPECT_TRUE(cp.Requests().empty());
  signIn();
  struct Case {
    const char* label;
    int status;
    Json body;
    const char* want;
  };
  const Case cases[] = {
      {"a bucket", 200, {{"bucket", "bkt-1"}}, "bkt-1"},
      {"a number as text", 200, {{"bucket", 42}}, "42"},
      {"none", 200, {{"email", "ann@example.com"}}, ""},
      {"a refusal", 403, {{"detail", "no"}}, ""},
  };
  // One agent serves these replies in turn, so a bucket kept from an earlier case would show up:
  // after "bkt-1" come "42" and then "".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cp.Route("GET", "/v1/account", JsonReply(c.status, c.body));
    EXPECT_EQ(agent->volumes->accountBucket(ctx), c.want);
  }
}

}  // namespace
}  // namespace velx::agent
