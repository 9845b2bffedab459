// The `account` commands as processes, in both editions, against a fake control plane that
// records the bodies it receives.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/signed_in.h"

namespace velx {
namespace {

namespace fs = std::filesystem;
using testing::JsonReply;
using testing::ProgramResult;
using Json = nlohmann::json;

class AccountE2ETest : public testing::SignedInE2ETest {
 protected:
  AccountE2ETest() { signInHere(); }
  void signInHere() { signIn({{"api_base", server.Base()}, {"email", "a@x.test"}}); }
  std::vector<testing::RecordedRequest> closes() const {
    return server.Requests("POST", "/v1/account/close");
  }
};

TEST_P(AccountE2ETest, ShowPutsTheSummaryFirst) {
  server.Route("GET", "/v1/account",
               JsonReply(200, {{"zeta", 1},
                               {"volumes", 2},
                               {"email", "a@x.test"},
                               {"alpha", "x"},
                               {"limits", {{"max", 5}}},
                               {"tenant", "acme"}}));
  ProgramResult r = velx({"account", "show"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "email:      a@x.test\n"
            "tenant:     acme\n"
            "volumes:    2\n"
            "alpha:      x\n"
            "limits.max: 5\n"
            "zeta:       1\n");
}

TEST_P(AccountE2ETest, CloseRefusesBadFlagsBeforeSending) {
  struct Case {
    const char* label;
    std::vector<std::string> flags;
    std::string err;
  };
  const Case cases[] = {
      {"mode in capitals",
       {"--mode", "Preserve", "--confirm-email", "a@x.test"},
       "--mode must be preserve or delete"},
      {"no mode", {"--confirm-email", "a@x.test"}, "--mode must be preserve or delete"},
      {"no address", {"--mode", "delete"}, "--confirm-email <the account's email> is required"},
      {"no address shape",
       {"--mode", "delete", "--confirm-email", "nobody"},
       "\"nobody\" does not look like an email address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"account", "close"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProgramResult r = velx(args);
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.err, word() + ": " + c.err + "\n");
  }

  // Without a token the flags are not even looked at.
  fs::remove(tokenFile("default"));
  ProgramResult r = velx({"account", "close", "--mode", "Preserve"});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.err, W("velx: not logged in: run `velx auth login` first\n"));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_P(AccountE2ETest, ACloseForgetsTheSavedToken) {
  server.Route("POST", "/v1/account/close", JsonReply(403, {{"detail", "wrong email"}}));
  const std::string before = configText();
  ProgramResult r = velx({"account", "close", "--mode", "delete", "--confirm-email", "b@x.test"});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.err, word() + ": forbidden: wrong email\n");
  EXPECT_EQ(configText(), before);
  EXPECT_EQ(storedToken(), "velx_saved");

  server.Route("POST", "/v1/account/close", JsonReply(200, {{"ok", true}}));
  r = velx({"account", "close", "--mode", "delete", "--confirm-email", "a@x.test"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "account closed (delete)\n");
  EXPECT_EQ(closes().back().Json(),
            Json({{"mode", "delete"}, {"confirm_email", "a@x.test"}, {"storage_gone", false}}));
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(stored(), Json({{"api_base", server.Base()}, {"email", "a@x.test"}}));

  r = velx({"account", "show"});
  EXPECT_EQ(r.exitCode, 3) << r;
  // A token of the environment is the user's own to keep.
  server.Route("GET", "/v1/account", JsonReply(200, Json::object()));
  r = velx({"account", "show"}, "", {{"VELX_TOKEN", "velx_env"}});
  EXPECT_EQ(r.exitCode, 0) << r;

  r = velx({"account", "close", "--mode", "delete", "--confirm-email", "a@x.test", "-o", "json",
            "--storage-gone"},
           "", {{"VELX_TOKEN", "velx_env"}});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Json::parse(r.out), Json({{"ok", true}}));
  EXPECT_EQ(closes().back().Json()["storage_gone"], true);
}

TEST_P(AccountE2ETest, APreservingCloseAlwaysShowsTheRecoveryKey) {
  const std::string key = "ABCDE-FGHJK-MNPQR-STVWX-YZ234";
  const Json answer = {{"recovery_key", key}, {"volumes", {"a", "b"}}};
  struct Case {
    std::vector<std::string> flags;
    Json answer;
    std::string out;
  };
  const std::string notice = "RECOVERY KEY (shown once, keep it safe):\n";
  const Case cases[] = {
      {{},
       answer,
       W("account closed; data preserved. Volumes kept as deleted volumes, ready to restore after "
         "`velx account reclaim`: a, b\n") +
           notice + key + "\n"},
      {{}, {{"recovery_key", key}}, "account closed; data preserved.\n" + notice + key + "\n"},
      {{"-q"}, answer, key + "\n"},
      {{"-o", "plain"}, answer, "account closed (preserve)\n" + key + "\n"},
      {{"-o", "plain", "-q"}, answer, key + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    signInHere();
    server.Route("POST", "/v1/account/close", JsonReply(200, c.answer));
    std::vector<std::string> args{"account",  "close",           "--mode",
                                  "preserve", "--confirm-email", "a@x.test"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProgramResult r = velx(args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(storedToken(), std::nullopt);
  }

  signInHere();
  server.Route("POST", "/v1/account/close", JsonReply(200, answer));
  ProgramResult r =
      velx({"account", "close", "--mode", "preserve", "--confirm-email", "a@x.test", "-o", "json"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Json::parse(r.out), answer);
}

TEST_P(AccountE2ETest, ReclaimSendsTheCanonicalKey) {
  server.Route("POST", "/v1/account/reclaim",
               JsonReply(200, {{"bucket", "b1"},
                               {"email", "a@x.test"},
                               {"volumes", {"docs", "mail"}},
                               {"warnings", {"hub h1 is slow", "hub h2 is away"}}}));
  ProgramResult r = velx({"account", "reclaim", "--key", " abcde-fghjk mnpqr-stvwx-yz234 "});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(server.Requests("POST", "/v1/account/reclaim").at(0).Json(),
            Json({{"recovery_key", "ABCDEFGHJKMNPQRSTVWXYZ234"}}));
  EXPECT_EQ(r.out,
            W("warning: hub h1 is slow -- run `velx volume rediscover` once the storage answers\n"
              "warning: hub h2 is away -- run `velx volume rediscover` once the storage answers\n"
              "storage b1 is attached to a@x.test again, with every retained version. 2 volume(s) "
              "are listed under `velx volume deleted list` (docs, mail): `velx volume deleted "
              "restore <id>` the ones you want, then `velx appliance deploy <volume> --rebuild` "
              "for each; an encrypted volume needs the key file from the computer that ran it\n"));

  r = velx({"account", "reclaim", "--key", "ABCDEFGHJKMNPQRSTVWXYZ234", "-o", "json"});
  EXPECT_EQ(Json::parse(r.out)["bucket"], "b1");  // the answer alone, no warning lines

  server.Route("POST", "/v1/account/reclaim",
               JsonReply(200, {{"bucket", "b1"}, {"email", "a@x.test"}}));
  r = velx({"account", "reclaim", "--key", "ABCDEFGHJKMNPQRSTVWXYZ234"});
  EXPECT_EQ(r.out,
            "storage b1 is attached to a@x.test again, with every retained version, but it "
            "describes no volumes. If you created volumes before, create one with the name and "
            "type it had and a size no smaller than it was; the appliance mounts what it finds "
            "rather than formatting it\n");

  server.ClearRequests();
  for (const std::string given : {"", "OBCDEFGHJKMNPQRSTVWXYZ234"}) {
    SCOPED_TRACE(given);
    r = velx({"account", "reclaim", "--key", given});
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.err, word() + ": " +
                         (given.empty() ? "--key <the recovery key> is required"
                                        : "--key must be the recovery key shown when the account "
                                          "was closed: 25 letters and digits, usually written "
                                          "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX") +
                         "\n");
  }
  EXPECT_TRUE(server.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Editions, AccountE2ETest,
                         ::testing::Values(testing::Edition::kHosted,
                                           testing::Edition::kSelfHosted),
                         testing::EditionName);

}  // namespace
}  // namespace velx
