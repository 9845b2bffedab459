// The `auth token` commands as processes, in both editions, against a fake control plane that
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
using testing::Reply;
using Json = nlohmann::json;

// The constructor signs in and registers the ordinary replies before a test starts. A test that
// needs another answer registers the same route again, as RevokeAsksAndSparesTheTokenInUse does
// with its 500 from whoami.
class TokenE2ETest : public testing::SignedInE2ETest {
 protected:
  TokenE2ETest() {
    signIn({{"api_base", server.Base()}});
    server.Route("POST", "/v1/auth/tokens",
                 JsonReply(200, {{"token", "velx_new"}, {"id", 12}, {"expires_at", nullptr}}));
    server.Route("DELETE", "/v1/auth/tokens/**", JsonReply(200, {{"ok", true}}));
    // Token 7 is reported as the one in use, which is why the revoke tests pick that id.
    server.Route("POST", "/v1/auth/whoami", JsonReply(200, {{"token_id", 7}}));
  }
  // The pattern covers both /v1/auth/tokens/7 and /v1/auth/tokens/7/record, so one list shows
  // revocations and row removals in the order they arrived.
  std::vector<testing::RecordedRequest> deletes() const {
    return server.Requests("DELETE", "/v1/auth/tokens/**");
  }
};

TEST_P(TokenE2ETest, CreateSendsTheLifetimeAsked) {
  struct Case {
    const char* expires;  // nullptr: no --expires
    Json days;            // null: no expires_in_days; a string: refused
  };
  // A week is 7 days, a month 30 and a year 365, so 6m gives 6 * 30 = 180. A bare 0 means never,
  // yet 0d and 00 are refused. The two long values overflow in different places: the first fits 64
  // bits until it is multiplied by 365, the second is too large as written.
  const Case cases[] = {
      {"never", 0},
      {"NONE", 0},
      {"0", 0},
      {"2w", 14},
      {"6m", 180},
      {"1y", 365},
      {" 45 ", 45},
      {nullptr, nullptr},
      {"0d", "x"},
      {"d", "x"},
      {"3x", "x"},
      {"-5", "x"},
      {"00", "x"},
      {"99999999999999999y", "x"},
      {"99999999999999999999", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires ? c.expires : "(none)");
    // Without this the size check below would also count the requests of earlier rows.
    server.ClearRequests();
    std::vector<std::string> args{"auth", "token", "create"};
    // The value is an argument of its own, so "-5" must reach the lifetime check and not be taken
    // for a flag.
    if (c.expires) args.insert(args.end(), {"--expires", c.expires});
    ProgramResult r = velx(args);
    if (c.days.is_string()) {
      EXPECT_EQ(r.exitCode, 2) << r;
      EXPECT_EQ(r.err, word() + ": --expires wants a lifetime like 30d, 12w, 6m, 1y, or never\n");
      // The check covers requests of any kind: a bad lifetime is refused before the control plane
      // is contacted.
      EXPECT_TRUE(server.Requests().empty());
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r;
    std::vector<testing::RecordedRequest> sent = server.Requests("POST", "/v1/auth/tokens");
    // ASSERT, not EXPECT, because sent[0] is read below and an empty vector has no such element.
    ASSERT_EQ(sent.size(), 1u);
    Json want = {{"label", ""}};
    // An explicit never is sent as 0, while leaving out --expires leaves out the key. The whole
    // body is compared, so a null or an extra key would fail too.
    if (!c.days.is_null()) want["expires_in_days"] = c.days;
    EXPECT_EQ(sent[0].Json(), want);
  }
}

TEST_P(TokenE2ETest, CreateShowsTheTokenOnce) {
  ProgramResult r = velx({"auth", "token", "create", "--label", "ci"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "velx_new\ntoken 12 created (label \"ci\", expires never). It is shown once; store it "
            "now.\n");
  // With -q the token stands alone on standard output, ready for a script to capture.
  r = velx({"auth", "token", "create", "--label", "ci", "-q"});
  EXPECT_EQ(r.out, "velx_new\n");
  r = velx({"auth", "token", "create", "--label", "ci", "-o", "json"});
  EXPECT_EQ(Json::parse(r.out), Json({{"token", "velx_new"}, {"id", 12}, {"expires_at", nullptr}}));

  // While signed in, a bad lifetime exits with 2. Without the token file the same mistake exits
  // with 3, which fixes the order of the two checks.
  fs::remove(tokenFile("default"));
  r = velx({"auth", "token", "create", "--expires", "bogus"});
  EXPECT_EQ(r.exitCode, 3) << r;  // the client comes first
  EXPECT_EQ(r.err, W("velx: not logged in: run `velx auth login` first\n"));
}

TEST_P(TokenE2ETest, ListShowsEveryRecordsState) {
  // The records cover how a state is chosen. A null revoked_at is active, an empty string already
  // counts as revoked, and an explicit state wins over revoked_at. An entry that is no object
  // still gets a row, with blank cells and the defaults active and never.
  const Json records = Json::array({
      {{"id", 1},
       {"label", "ci"},
       {"user_email", "a@x.test"},
       {"revoked_at", nullptr},
       {"expires_at", "2027-01-01"},
       {"created_at", "2026-01-01"},
       {"last_used_at", "2026-06-01"}},
      {{"id", 2}, {"revoked_at", ""}, {"created_at", "2026-01-02"}},
      {{"id", 3}, {"state", "expired"}, {"revoked_at", "2026-03-01"}},
      "not a record",
  });
  server.Route("GET", "/v1/auth/tokens", JsonReply(200, records));
  ProgramResult r = velx({"auth", "token", "list"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // An empty last cell does not trim the padding before it, so three of the rows end in spaces.
  EXPECT_EQ(r.out,
            "ID  LABEL  USER      STATE    EXPIRES     CREATED     LAST USED\n"
            "1   ci     a@x.test  active   2027-01-01  2026-01-01  2026-06-01\n"
            "2                    revoked  never       2026-01-02  \n"
            "3                    expired  never                   \n"
            "                     active   never                   \n");
  r = velx({"auth", "token", "list", "-o", "plain"});
  // Plain output has no header: its first line is already the first record, with tabs between the
  // cells.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "1\tci\ta@x.test\tactive\t2027-01-01\t2026-01-01\t2026-06-01");
  r = velx({"auth", "token", "list", "-o", "json"});
  // JSON output passes the reply through unchanged, even the entry that is not a record.
  EXPECT_EQ(Json::parse(r.out), records);

  // The list must be the top-level array. Wrapped in an object it counts as no tokens, and the
  // command still succeeds.
  server.Route("GET", "/v1/auth/tokens", JsonReply(200, {{"tokens", records}}));
  r = velx({"auth", "token", "list", "-o", "plain"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");
}

TEST_P(TokenE2ETest, RevokeAsksAndSparesTheTokenInUse) {
  ProgramResult r = velx({"auth", "token", "revoke", "7"});
  EXPECT_EQ(r.exitCode, 5) << r;
  EXPECT_EQ(r.err, word() +
                       ": Revoke token 7? Anything using it stops working. (add --yes to "
                       "confirm non-interactively)\n");

  // --yes answers the question but does not lift the guard: whoami returns 7, the id asked for.
  r = velx({"auth", "token", "revoke", "7", "--yes"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, W("velx: token 7 is the one this computer is using; to end it on purpose run "
                     "`velx auth logout --expire`\n"));
  EXPECT_TRUE(deletes().empty());

  // When whoami fails, the guard cannot tell which token is in use, and the revocation goes ahead.
  server.Route("POST", "/v1/auth/whoami", JsonReply(500, {{"detail", "down"}}));
  r = velx({"auth", "token", "revoke", "7", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, W("revoked token 7 (`velx auth token remove 7` deletes its row)\n"));
  ASSERT_EQ(deletes().size(), 1u);
  EXPECT_EQ(deletes()[0].target, "/v1/auth/tokens/7");

  // The last id has 19 digits and would fit a signed 64-bit integer, so the accepted length is
  // shorter than that type allows.
  for (const std::string id : {"07", "abc", "1234567890123456789"}) {
    SCOPED_TRACE(id);
    r = velx({"auth", "token", "revoke", id, "--yes"});
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.err, W("velx: velx auth token revoke wants a numeric id, not \"") + id +
                         "\" (list them first)\n");
  }
  // The count is still that of the revocation above, so the refused ids sent no DELETE.
  EXPECT_EQ(deletes().size(), 1u);
}

TEST_P(TokenE2ETest, RemoveAndPrune) {
  server.Route("DELETE", "/v1/auth/tokens/7/record",
               JsonReply(409, {{"detail", "token 7 is still active"}}));
  // Remove without --force sends just the row's deletion, asks no question and leaves it to the
  // server to refuse an active token.
  ProgramResult r = velx({"auth", "token", "remove", "7"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err,
            word() + ": API error 409 on /v1/auth/tokens/7/record: token 7 is still active\n");
  ASSERT_EQ(deletes().size(), 1u);
  EXPECT_EQ(deletes()[0].path, "/v1/auth/tokens/7/record");

  // Clearing the log makes indexes 0 and 1 below belong to the forced run.
  server.ClearRequests();
  server.Route("DELETE", "/v1/auth/tokens/7/record", JsonReply(200, {{"ok", true}}));
  r = velx({"auth", "token", "remove", "--force", "--yes", "7"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "removed token 7\n");
  ASSERT_EQ(deletes().size(), 2u);
  // Revocation has to come before the row's deletion, since the server answers 409 for a token
  // that is still active.
  EXPECT_EQ(deletes()[0].path, "/v1/auth/tokens/7");
  EXPECT_EQ(deletes()[1].path, "/v1/auth/tokens/7/record");
  // The forced path skips the check for the token in use, even for 7.
  EXPECT_TRUE(server.Requests("POST", "/v1/auth/whoami").empty());

  server.Route("POST", "/v1/auth/tokens/prune", JsonReply(200, {{"removed", 3}}));
  r = velx({"auth", "token", "prune"});
  EXPECT_EQ(r.exitCode, 5) << r;
  EXPECT_TRUE(server.Requests("POST", "/v1/auth/tokens/prune").empty());
  r = velx({"auth", "token", "prune", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "removed 3 token row(s)\n");
  // The request carries an empty JSON object as its body. at(0) throws if nothing was sent, which
  // fails the test.
  EXPECT_EQ(server.Requests("POST", "/v1/auth/tokens/prune").at(0).Json(), Json::object());
}

INSTANTIATE_TEST_SUITE_P(Editions, TokenE2ETest,
                         ::testing::Values(testing::Edition::kHosted,
                                           testing::Edition::kSelfHosted),
                         testing::EditionName);

}  // namespace
}  // namespace velx
