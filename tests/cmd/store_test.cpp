// The store family: bucket checks before the sign-in, the request body with its key fallbacks,
// and the printed listings, stores and probe answers.
#include <string>

#include <gtest/gtest.h>

#include "cmd/harness.h"

namespace velx::cmd {
namespace {

using velx::testing::Case;
using velx::testing::JsonReply;
using velx::testing::W;
using Json = base::Json;

class StoreTest : public velx::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The key variables are cleared so that values from the shell running the tests cannot slip
    // into the expected request bodies. Tests that want one set it themselves.
    env.Unset("VELX_STORE_ACCESS_KEY").Unset("VELX_STORE_SECRET_KEY");
  }
};

// The least a store command needs to get past its own checks here. The values must agree with
// those written out in body().
const velx::testing::Args kBucket = {"--endpoint", "https://s3.example.test", "--bucket",
                                     "backups"};

// The head is taken by value, so the caller's list is untouched. It goes first to keep the
// subcommand ahead of the flags: {"store", "probe"} with kBucket becomes store probe --endpoint
// ... --bucket backups.
velx::testing::Args with(velx::testing::Args head, const velx::testing::Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The body sent for kBucket with these keys, TLS verification and (for add) name.
std::string body(const std::string& access, const std::string& secret, bool tls,
                 const std::string& name = "") {
  // Provider and region are not in kBucket, so "other" and "us-east-1" are what the command fills
  // in when those flags are absent.
  Json b = {{"provider", "other"},       {"endpoint_url", "https://s3.example.test"},
            {"bucket", "backups"},       {"region", "us-east-1"},
            {"access_key", access},      {"secret_key", secret},
            {"tls_verify", tls}};
  // A probe sends no name key at all, rather than an empty one.
  if (!name.empty()) b["name"] = name;
  return b.dump();
}

TEST_F(StoreTest, ChecksComeBeforeTheSignInOnlyForProbe) {
  // Both commands get the same bad bucket and no sign-in, so the error that appears tells which
  // check ran first.
  SaveProfile("default", "");
  velx::testing::Outcome probe =
      Run({"store", "probe", "--endpoint", "https://s3.example.test", "--bucket", "A"});
  // "A" breaks two rules, being upper case and shorter than 3 characters. Code 2 shows that probe
  // looks at its arguments first.
  EXPECT_EQ(probe.code, 2);
  EXPECT_EQ(probe.err,
            W("velx: --bucket \"A\": lower-case letters, digits, . and -, 3 to 63 characters\n"));
  velx::testing::Outcome add = Run(
      {"store", "add", "--name", "s", "--endpoint", "https://s3.example.test", "--bucket", "A"});
  // The same bucket gives code 3 here, because add stops at the missing sign-in before it reaches
  // the bucket.
  EXPECT_EQ(add.code, 3);
  EXPECT_EQ(add.err, W("velx: not logged in: run `velx auth login` first\n"));
  EXPECT_TRUE(cp().Requests().empty());
}

TEST_F(StoreTest, BodyTakesFlagsThenEnvironment) {
  SaveProfile();
  // Set for the access key alone. The secret therefore stays empty in the bodies unless
  // --secret-key is given, which shows that the two keys are resolved separately.
  env.Set("VELX_STORE_ACCESS_KEY", "env-access");
  const Json probe = {{"state", "ok"}};
  // The confirmation line is built from this reply: id 4 and state ready appear nowhere in the
  // arguments.
  const Json added = {{"name", "s"}, {"id", 4}, {"state", "ready"}};
  // For the access key the flag wins over the variable, and the variable fills in when the flag is
  // missing. A missing name or unknown provider is refused with code 2 and no request, while a 409
  // comes after the body was sent and ends with code 1.
  const Case cases[] = {
      {"the flag beats the variable; the secret comes from neither",
       with({"store", "probe", "--access-key", "flag-access"}, kBucket),
       {{"POST", "/v1/stores/probe", JsonReply(200, probe)}},
       {{"POST", "/v1/stores/probe", body("flag-access", "", true)}},
       0,
       "state: ok\n"},
      {"--no-tls-verify and the variable's key",
       with({"store", "probe", "--no-tls-verify"}, kBucket),
       {{"POST", "/v1/stores/probe", JsonReply(200, probe)}},
       {{"POST", "/v1/stores/probe", body("env-access", "", false)}},
       0,
       "state: ok\n"},
      {"add sends the name",
       with({"store", "add", "--name", "s", "--secret-key", "sk"}, kBucket),
       {{"POST", "/v1/stores", JsonReply(200, added)}},
       {{"POST", "/v1/stores", body("env-access", "sk", true, "s")}},
       0,
       "registered store s (id 4, state ready)\n"},
      {"add without a name",
       with({"store", "add"}, kBucket),
       {},
       {},
       2,
       "",
       "",
       W("velx: --name is required\n")},
      {"a bad provider",
       with({"store", "probe", "--provider", "gcs"}, kBucket),
       {},
       {},
       2,
       "",
       "",
       W("velx: --provider \"gcs\": use aws, minio, other\n")},
      {"a refusal ends the command",
       with({"store", "add", "--name", "s"}, kBucket),
       {{"POST", "/v1/stores", JsonReply(409, {{"detail", "name taken"}})}},
       {{"POST", "/v1/stores", body("env-access", "", true, "s")}},
       1,
       "",
       "",
       W("velx: API error 409 on /v1/stores: name taken\n")},
  };
  RunCases(cases);
}

TEST_F(StoreTest, ListShowAndDelete) {
  SaveProfile();
  // The second element is not an object. It must still take a row, with six empty columns, which
  // in plain output is a line of five tabs.
  const Json list = Json::parse(R"([
    {"id": 3, "name": "acme", "provider": "aws", "bucket": "acme-backups", "state": "ready",
     "volumes": 2},
    "odd"])");
  // Holds keys of several kinds, among them a script, a policy that is itself JSON inside a
  // string, and "zone". The table and json cases share it, so a change here affects both golden
  // files.
  const Json store = Json::parse(R"({
    "id": 3, "name": "acme", "provider": "aws", "endpoint_url": "https://s3.example.test",
    "bucket": "acme-backups", "region": "eu-central-1", "state": "ready", "features": ["lock"],
    "created_at": "2026-01-02T03:04:05Z", "env_file": "KEY=1", "minio_setup_script": "mc ...",
    "policy_json": "{\"Version\": \"2012-10-17\"}", "zone": "b"})");
  const velx::testing::Want kGet{"GET", "/v1/stores/3"};
  // An empty list prints a hint for people but "[]" in json, so scripts can still parse it. An id
  // of "03" is refused although it would read as 3, and no request goes out. Deleting without
  // --yes ends with code 5 before any request, because the run is not interactive. "stores" works
  // as another name for "store".
  const Case cases[] = {
      {"list", {"store", "list"}, {{"GET", "/v1/stores", JsonReply(200, list)}}, {{"GET", "/v1/stores"}},
       0, "", "store/list.table"},
      {"list plain", {"store", "list", "-o", "plain"}, {{"GET", "/v1/stores", JsonReply(200, list)}},
       {{"GET", "/v1/stores"}}, 0, "3\tacme\taws\tacme-backups\tready\t2\n\t\t\t\t\t\n"},
      {"no stores", {"stores", "list"}, {{"GET", "/v1/stores", JsonReply(200, Json::array())}},
       {{"GET", "/v1/stores"}}, 0, W("no stores registered; see `velx store add --help`\n")},
      {"no stores in json", {"store", "list", "-o", "json"},
       {{"GET", "/v1/stores", JsonReply(200, Json::array())}}, {{"GET", "/v1/stores"}}, 0, "[]\n"},
      {"show", {"store", "show", "3"}, {{"GET", "/v1/stores/3", JsonReply(200, store)}}, {kGet}, 0,
       "", "store/show.table"},
      {"show in json keeps every key", {"store", "show", "3", "-o", "json"},
       {{"GET", "/v1/stores/3", JsonReply(200, store)}}, {kGet}, 0, "", "store/show.json"},
      {"show a leading zero", {"store", "show", "03"}, {}, {}, 2, "", "",
       W("velx: velx store show wants a numeric id, not \"03\" (list them first)\n")},
      {"delete a leading zero", {"store", "delete", "03", "--yes"}, {}, {}, 2, "", "",
       W("velx: velx store delete wants a numeric id, not \"03\" (list them first)\n")},
      {"delete unconfirmed", {"store", "delete", "3"}, {}, {}, 5, "", "",
       W("velx: Forget store 3? Velx stops using it; the bucket and its contents are untouched. "
         "(add --yes to confirm non-interactively)\n")},
      {"delete", {"store", "delete", "3", "--yes"},
       {{"DELETE", "/v1/stores/3", JsonReply(200, {{"ok", true}})}}, {{"DELETE", "/v1/stores/3"}}, 0,
       "deleted store 3\n"},
  };
  RunCases(cases);
}

TEST_F(StoreTest, ProbePrintsChecksAligned) {
  SaveProfile();
  // The entries differ on purpose: one names itself under "check", the next under "name", and the
  // last is no object. Features is a plain string here, where the store document above has an
  // array.
  const Json answer = Json::parse(R"({"state": "degraded", "features": "versioning",
    "checks": [{"ok": true, "check": "list", "detail": "3 objects"},
               {"ok": false, "name": "object-lock", "detail": "not enabled"},
               "odd"]})");
  // Both spellings of the name land in the same column, padded so that the details line up. The
  // odd entry counts as failed and prints with blank columns, so the trailing spaces in its line
  // are part of the expected text. The bodies carry empty keys, as neither flags nor variables
  // supply any.
  const Case cases[] = {
      {"table",
       with({"store", "probe"}, kBucket),
       {{"POST", "/v1/stores/probe", JsonReply(200, answer)}},
       {{"POST", "/v1/stores/probe", body("", "", true)}},
       0,
       "state: degraded\n"
       "  ok   list                     3 objects\n"
       "  FAIL object-lock              not enabled\n"
       "  FAIL                          \n"
       "features: versioning\n"},
      {"json",
       with({"store", "probe", "-o", "json"}, kBucket),
       {{"POST", "/v1/stores/probe", JsonReply(200, {{"state", "ok"}})}},
       {{"POST", "/v1/stores/probe", body("", "", true)}},
       0,
       "{\n  \"state\": \"ok\"\n}\n"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd
