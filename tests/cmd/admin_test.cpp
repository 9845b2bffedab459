/*
 * Runs the `velx admin` commands against a scripted control plane and checks the requests sent,
 * the exit code and the text printed, after testing the matching and id helpers directly. A case
 * table supplies canned routes and the requests expected, and RunCases plays it through the real
 * command line. Commands that name a user or tenant first fetch the listing, pick a row from it,
 * and then call a path built from that row's id. Exit codes tell the failures apart: 2 for bad
 * usage or an ambiguous name, 3 for no login, 4 for not found, 5 for an unconfirmed action, 1 for
 * other errors.
 */
#include "cmd/admin.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "cmd/families.h"
#include "cmd/harness.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using testing::Case;
using testing::JsonReply;
using testing::Reply;
using testing::Route;
using testing::W;
using testing::Want;
using Json = base::Json;

// Expected after errors about the shape of the command line, such as an unknown command, a wrong
// argument count or a malformed flag value. Errors raised by a command itself, such as a bad mode
// or a missing --confirm-email, also exit with 2 but end without it.
std::string hint() { return testing::UsageHint(); }

// An operator's saved profile at the fake control plane.
class AdminTest : public testing::CommandTest {
 public:
  // Tests that need another login call SaveProfile again with the name "default", which replaces
  // this one.
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "tok_op", true, "op@example.test");
  }
};

const std::string kOperatorHint =
    "operator commands are not available to %s -- `velx admin` needs the operator account's "
    "token (`velx auth whoami` shows `operator: yes`)";

// `who` is the email of the saved profile, so the expected text changes with the login a test has
// saved.
std::string operatorHint(const std::string& who) {
  return W("velx: " + base::Sprintf(kOperatorHint, who) + "\n");
}

// User emails and tenant names are matched by this comparison when no exact match exists, so a
// wrong answer here could send an admin action to another account.
TEST(FoldEqualTest, ComparesUnderSimpleCaseFolding) {
  struct Row {
    const char* label;
    std::string a, b;
    bool equal;
  };
  // Simple folding maps one code point to one code point: final sigma and small sigma both become
  // σ, and the Kelvin sign becomes k, but ß does not expand to ss. Bytes that are not valid UTF-8
  // compare by value, so \xff equals \xff but not \xfe, and a lone \xc3 is not taken for the start
  // of Ä. The literal "a\xff" "b" is split because b is a hex digit and would otherwise be read as
  // part of the escape.
  const Row rows[] = {
      {"ASCII", "Ann@Example.COM", "ann@example.com", true},
      {"non-ASCII letters", "ÅSA@ÖRE.se", "åsa@öre.SE", true},
      {"final and capital sigma", "ΟΔΟΣ", "οδος", true},
      {"final sigma and small sigma", "ς", "σ", true},
      {"Kelvin sign", "\u212A", "k", true},
      {"no full folding", "straße", "STRASSE", false},
      {"different letters", "ann", "anm", false},
      {"a prefix", "ann", "an", false},
      {"invalid bytes alike", "a\xff" "b", "A\xff" "B", true},
      {"invalid bytes differ", "a\xff", "a\xfe", false},
      {"an invalid byte is no letter", "\xc3", "\xc3\x84", false},
      {"both empty", "", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(foldEqual(r.a, r.b), r.equal);
    // Swapped arguments must give the same answer; this catches a loop that stops at the end of
    // the first string, as with "an" against "ann".
    EXPECT_EQ(foldEqual(r.b, r.a), r.equal);
  }
}

TEST(AdminHelpersTest, QueriesIdsAndPaths) {
  // A parameter with an empty value is left out of the query altogether, not sent as `state=`.
  EXPECT_EQ(queryOf({{"state", ""}, {"user_id", "7"}}), (api::Query{{"user_id", {"7"}}}));
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold. An id passed through a
  // double would come out as 9007199254740992 and address a different row.
  EXPECT_EQ(idPath("/v1/admin/users", 9007199254740993, "/approve"),
            "/v1/admin/users/9007199254740993/approve");
  EXPECT_EQ(listedID(Json::parse(R"({"id": 9007199254740993})")), 9007199254740993);
  // A number written with a decimal point is accepted as long as its value is whole.
  EXPECT_EQ(listedID(Json::parse(R"({"id": 12.0})")), 12);
  // An id must be a positive whole number that fits a signed 64-bit integer. Fractions are
  // refused, not truncated, so 12.9 never becomes 12, and 18446744073709551615 must not wrap to
  // -1. A text, a null, a missing key and an answer that is no object also give nullopt, which a
  // caller can tell from an id.
  for (const char* unreadable :
       {R"({"id": 12.9})", R"({"id": "12"})", R"({"id": 1e300})", R"({"id": 0})",
        R"({"id": -3})", R"({"id": 18446744073709551615})", R"({"id": null})", R"({})", "[]"}) {
    SCOPED_TRACE(unreadable);
    EXPECT_EQ(listedID(Json::parse(unreadable)), std::nullopt);
  }
}

TEST_F(AdminTest, TheRootAndItsGroups) {
  std::ostringstream out, err;
  app a(BuildInfo{}, out, err);
  std::unique_ptr<cli::Command> admin = newAdminCmd(a);
  std::map<std::string, std::vector<std::string>> got;
  // The map sorts by name, so the order of the groups is not checked, but the order of aliases
  // within a group is. The comparison is exact: adding, renaming or removing a group means
  // changing `want` as well.
  for (const cli::Command* c : admin->Commands()) got[c->Name()] = c->aliases;
  const std::map<std::string, std::vector<std::string>> want = {
      {"hubs", {"hub"}},
      {"users", {"user", "registrations"}},
      {"operators", {}},
      {"settings", {}},
      {"audit", {}},
      {"certificate", {"cert"}},
      {"directory", {"ldap", "ad"}},
      {"alerts", {}},
      {"update", {}},
      {"tenants", {}},
      {"tokens", {"token"}},
      {"exports", {}},
      {"diagnostics", {"reports", "errors"}},
  };
  EXPECT_EQ(got, want);

  // The fields of a case are its label, arguments, canned routes, expected requests, exit code,
  // stdout, the name of a stored output, stderr, typed input and whether a terminal is attached.
  // In the last case the tenant listing succeeds and the write-stop call gets a 404; the server's
  // detail "no tenant 3" gives way to the operator hint, because a 404 under /v1/admin is read as
  // a missing operator right.
  const Case cases[] = {
      {"alone", {"admin"}, {}, {}, 0, "", "admin/help"},
      {"an unknown word",
       {"admin", "x"},
       {},
       {},
       2,
       "",
       "",
       W("velx: unknown command \"x\" for \"velx admin\"\n") + hint()},
      {"an unknown word below a group of a group",
       {"admin", "users", "operator", "x"},
       {},
       {},
       2,
       "",
       "",
       W("velx: unknown command \"x\" for \"velx admin users operator\"\n") + hint()},
      {"any 404 under /v1/admin",
       {"admin", "tenants", "write-stop", "3"},
       {{"GET", "/v1/admin/tenants", JsonReply(200, {{"tenants", {{{"id", 3}}}}})},
        {"GET", "/v1/admin/tenants/3/write-stop", JsonReply(404, {{"detail", "no tenant 3"}})}},
       {{"GET", "/v1/admin/tenants"}, {"GET", "/v1/admin/tenants/3/write-stop"}},
       4,
       "",
       "",
       operatorHint("op@example.test")},
  };
  RunCases(cases);
}

TEST_F(AdminTest, ACustomersSavedProfileHidesAdminButItRuns) {
  SaveProfile("default", "tok_c", false, "cust@example.test");
  // The leading newline and two spaces tie the search to an entry in the command list, so the word
  // admin elsewhere in the help does not count.
  EXPECT_EQ(Run({"--help"}).out.find("\n  admin "), std::string::npos);
  // The saved operator flag decides only for the saved token. A token given by flag or environment
  // shows the entry, even when its text is the same as the saved one.
  EXPECT_NE(Run({"--token", "tok_c", "--help"}).out.find("\n  admin "), std::string::npos);
  env.Set("VELX_TOKEN", "tok_c");
  EXPECT_NE(Run({"--help"}).out.find("\n  admin "), std::string::npos);
  // The next run has to fall back to the saved profile, whose email the expected hint names.
  env.Unset("VELX_TOKEN");

  // Hiding is limited to the help text: the command still runs, sends its request and leaves the
  // refusal to the control plane's 404.
  cp().Route("GET", "/v1/admin/operators", JsonReply(404, {{"detail", "Not Found"}}));
  testing::Outcome o = Run({"admin", "operators"});
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.err, operatorHint("cust@example.test"));
}

TEST_F(AdminTest, WithoutATokenNothingIsSent) {
  SaveProfile("default", "", true, "op@example.test");
  // The login check comes before a command's own checks: deleting without --confirm-email gives 3
  // here, while the same omission with a token gives 2 in the Users test. Neither case has a route
  // or an expected request, so any traffic would fail it.
  const Case cases[] = {
      {"delete without --confirm-email",
       {"admin", "users", "delete", "ann@example.com"},
       {},
       {},
       3,
       "",
       "",
       W("velx: not logged in: run `velx auth login` first\n")},
      {"operators",
       {"admin", "operators"},
       {},
       {},
       3,
       "",
       "",
       W("velx: not logged in: run `velx auth login` first\n")},
  };
  RunCases(cases);
}

TEST_F(AdminTest, Operators) {
  // One answer covers awkward rows: an id beyond the exact range of a double, a null date, an
  // unknown key and an element that is not an object. None of them may turn the listing into an
  // error.
  const Json answer = Json::parse(R"({"operators": [
      {"id": 1, "email": "root@example.com", "operator_source": "host",
       "created_at": "2026-01-02T03:04:05Z"},
      {"id": 9007199254740993, "email": "ann@example.com", "operator_source": "grant",
       "created_at": null, "extra": true},
      "not an object"]})");
  const Json none = {{"operators", Json::array()}, {"total", 0}};
  const Route list{"GET", "/v1/admin/operators", JsonReply(200, answer)};
  const Route empty{"GET", "/v1/admin/operators", JsonReply(200, none)};
  const std::vector<Want> sent = {{"GET", "/v1/admin/operators"}};
  // A stray word is ignored, and -q leaves the table alone because the listing is the result
  // itself, not a progress message. With no rows the table keeps its header, plain prints nothing
  // so that scripts read zero lines, and json repeats the answer, including `total`. An answer
  // that is an array is treated as an empty listing and still exits with 0.
  const Case cases[] = {
      {"table", {"admin", "operators", "stray"}, {list}, sent, 0, "", "admin/operators.table"},
      {"plain", {"admin", "operators", "-o", "plain"}, {list}, sent, 0, "", "admin/operators.plain"},
      {"json", {"admin", "operators", "-o", "json"}, {list}, sent, 0, "", "admin/operators.json"},
      {"quiet keeps the table", {"-q", "admin", "operators"}, {list}, sent, 0, "",
       "admin/operators.table"},
      {"empty, table", {"admin", "operators"}, {empty}, sent, 0, "ID  LOGIN  SOURCE  CREATED\n"},
      {"empty, plain", {"admin", "operators", "-o", "plain"}, {empty}, sent, 0, ""},
      {"empty, json",
       {"admin", "operators", "-o", "json"},
       {empty},
       sent,
       0,
       "{\n  \"operators\": [],\n  \"total\": 0\n}\n"},
      {"an answer that is no object", {"admin", "operators"},
       {{"GET", "/v1/admin/operators", JsonReply(200, Json::array({1}))}}, sent, 0,
       "ID  LOGIN  SOURCE  CREATED\n"},
  };
  RunCases(cases);
}

// Users as the listing gives them: the email of the first equals the id of the second.
const Json kUsers = Json::parse(R"({"users": [
    {"id": 5, "email": "9", "tenant_name": "odd"},
    {"id": 9, "email": "nine@example.com"},
    {"id": 12, "email": "Ann@Example.com", "tenant_name": "acme", "email_verified": true,
     "approved_at": "2026-01-03T00:00:00Z", "rejected_at": null, "totp": false, "volumes": 2,
     "created_at": "2026-01-02T03:04:05Z"},
    {"id": 7, "email": "Åsa@Nord.example", "tenant_name": "nord", "email_verified": false,
     "totp": {"enabled": true}, "volumes": 0}]})");

TEST_F(AdminTest, Users) {
  const Route all{"GET", "/v1/admin/users", JsonReply(200, kUsers)};
  // The lookup asks for state=all so that it also finds users outside the pending state, which is
  // the default of `users list`. The route above names the path without a query; the query is
  // checked here, in the expected request.
  const Want resolve{"GET", "/v1/admin/users?state=all"};
  const Json none = {{"users", Json::array()}};
  const Route empty{"GET", "/v1/admin/users", JsonReply(200, none)};
  const Json shown = Json::parse(R"({"zeta": 1, "volumes": 2, "id": 12, "email": "Ann@Example.com",
      "tenant_name": "acme", "approved_at": null, "limits": {"volumes": 5, "bytes": 10}})");
  // The wildcard answers for any id with the same user 12, so the reply does not prove which user
  // was picked. The expected request does, as in the case that asks for user 7 or user 5.
  const Route show{"GET", "/v1/admin/users/*", JsonReply(200, shown)};
  auto post = [](const std::string& path, Json answer) {
    return Route{"POST", path, JsonReply(200, std::move(answer))};
  };
  const Case cases[] = {
      {"list", {"admin", "users", "list"}, {all}, {{"GET", "/v1/admin/users?state=pending"}}, 0,
       "", "admin/users_list.table"},
      {"list, an empty --state sends none",
       {"admin", "user", "list", "--state", "", "-o", "plain"},
       {all},
       {{"GET", "/v1/admin/users"}},
       0,
       "",
       "admin/users_list.plain"},
      {"list, none pending", {"admin", "users", "list"}, {empty},
       {{"GET", "/v1/admin/users?state=pending"}}, 0, "no users in state pending\n"},
      {"list, none pending, plain", {"admin", "users", "list", "-o", "plain"}, {empty},
       {{"GET", "/v1/admin/users?state=pending"}}, 0, ""},
      {"list, none pending, json", {"admin", "users", "list", "-o", "json"}, {empty},
       {{"GET", "/v1/admin/users?state=pending"}}, 0, "{\n  \"users\": []\n}\n"},
      {"list, none pending, quiet", {"-q", "admin", "registrations", "list"}, {empty},
       {{"GET", "/v1/admin/users?state=pending"}}, 0, ""},
      {"show by email in another case", {"admin", "users", "show", "ann@EXAMPLE.com"},
       {all, show}, {resolve, {"GET", "/v1/admin/users/12"}}, 0, "", "admin/users_show.table"},
      {"show by a non-ASCII email in another case", {"admin", "users", "show", "åSA@nord.EXAMPLE"},
       {all, show}, {resolve, {"GET", "/v1/admin/users/7"}}, 0, "", "admin/users_show.table"},
      {"show, json", {"admin", "users", "show", "12", "-o", "json"}, {all, show},
       {resolve, {"GET", "/v1/admin/users/12"}}, 0, "", "admin/users_show.json"},
      {"show: the first listed match wins", {"admin", "users", "show", "9", "-o", "plain"},
       {all, show}, {resolve, {"GET", "/v1/admin/users/5"}}, 0, "", "admin/users_show.plain"},
      {"show: an id text matches exactly", {"admin", "users", "show", "012"}, {all}, {resolve}, 4,
       "", "", W("velx: no user \"012\"\n")},
      {"show: two arguments", {"admin", "users", "show", "a", "b"}, {}, {}, 2, "", "",
       W("velx: accepts 1 arg(s), received 2\n") + hint()},
      {"operator grant: no body at all",
       {"admin", "users", "operator", "grant", "ann@example.com"},
       {all, {"POST", "/v1/admin/users/12/operator", Reply{200, "", {}, {}, {}}}},
       {resolve, {"POST", "/v1/admin/users/12/operator"}},
       0,
       "ann@example.com is an operator now\n"},
      {"operator grant, json without an answer",
       {"admin", "users", "operator", "grant", "12", "-o", "json"},
       {all, {"POST", "/v1/admin/users/12/operator", Reply{200, "", {}, {}, {}}}},
       {resolve, {"POST", "/v1/admin/users/12/operator"}},
       0,
       "{\n  \"ok\": true\n}\n"},
      {"operator revoke",
       {"admin", "users", "operator", "revoke", "12"},
       {all, {"DELETE", "/v1/admin/users/12/operator", JsonReply(200, {{"ok", true}})}},
       {resolve, {"DELETE", "/v1/admin/users/12/operator"}},
       0,
       "12 is no longer an operator\n"},
      {"approve", {"admin", "users", "approve", "ANN@example.com"},
       {all, post("/v1/admin/users/12/approve", {{"ok", true}})},
       {resolve, {"POST", "/v1/admin/users/12/approve", "{}"}}, 0, "approved ANN@example.com\n"},
      {"approve, quiet", {"-q", "admin", "users", "approve", "12"},
       {all, post("/v1/admin/users/12/approve", {{"ok", true}})},
       {resolve, {"POST", "/v1/admin/users/12/approve", "{}"}}, 0, ""},
      {"reject", {"admin", "users", "reject", "7"},
       {all, post("/v1/admin/users/7/reject", {{"rejected", 7}})},
       {resolve, {"POST", "/v1/admin/users/7/reject", "{}"}}, 0, "rejected 7\n"},
      {"reject, json", {"admin", "users", "reject", "7", "-o", "json"},
       {all, post("/v1/admin/users/7/reject", {{"rejected", 7}})},
       {resolve, {"POST", "/v1/admin/users/7/reject", "{}"}}, 0, "{\n  \"rejected\": 7\n}\n"},
      {"approve an unknown user", {"admin", "users", "approve", "ghost"}, {all}, {resolve}, 4, "",
       "", W("velx: no user \"ghost\"\n")},
      // A user listed without an email: an empty argument (an unset shell variable) must not
      // name it.
      {"an empty argument names no user",
       {"admin", "users", "approve", ""},
       {{"GET", "/v1/admin/users", JsonReply(200, Json::parse(R"({"users": [{"id": 3}]})"))}},
       {resolve}, 4, "", "", W("velx: no user \"\"\n")},
      {"delete without --confirm-email", {"admin", "users", "delete", "12"}, {}, {}, 2, "", "",
       W("velx: --confirm-email is required (the user's email, typed)\n")},
      {"delete",
       {"admin", "users", "delete", "ann@example.com", "--confirm-email", "ANN@example.com"},
       {all, {"DELETE", "/v1/admin/users/12", JsonReply(200, {{"deleted", 12}})}},
       {resolve, {"DELETE", "/v1/admin/users/12", R"({"confirm_email":"ANN@example.com"})"}},
       0,
       "deleted user ann@example.com\n"},
  };
  RunCases(cases);
}

// Look-alikes listed before the accounts they imitate: a Kelvin sign (U+212A) and a long s
// (U+017F) fold to k and s under simple case folding.
const Json kLookAlikes = Json::parse(R"({"users": [
    {"id": 3, "email": "\u212Aim@example.com"},
    {"id": 4, "email": "kim@example.com"},
    {"id": 5, "email": "\u017Fam@example.com"},
    {"id": 6, "email": "sam@example.com"},
    {"id": 7, "email": "Bob@example.com"},
    {"id": 8.5, "email": "half@example.com"},
    {"id": "9", "email": "text@example.com"},
    {"email": "none@example.com"}]})");

TEST_F(AdminTest, AnExactMatchWinsAndLookAlikesAreAmbiguous) {
  const std::string file = tmp / "pw.txt";
  testing::WriteFile(tmp / "pw.txt", "pw\n");
  const Route all{"GET", "/v1/admin/users", JsonReply(200, kLookAlikes)};
  const Want resolve{"GET", "/v1/admin/users?state=all"};
  // Matches any method and both /users/4 and /users/4/operator, so a command that picked the wrong
  // user would still get a 200. The expected requests are what pin the id.
  const Route any{"*", "/v1/admin/users/*/**", JsonReply(200, {{"ok", true}})};
  // The message lists the candidates in listing order with their ids, since the emails can look
  // identical on screen.
  const std::string kimAmbiguous =
      "\"KIM@example.com\" matches 2 users only by letter case: \"\u212Aim@example.com\" (id 3), "
      "\"kim@example.com\" (id 4); name one by its id";
  const Case cases[] = {
      {"operator grant", {"admin", "users", "operator", "grant", "kim@example.com"}, {all, any},
       {resolve, {"POST", "/v1/admin/users/4/operator"}}, 0, "kim@example.com is an operator now\n"},
      {"operator revoke", {"admin", "users", "operator", "revoke", "sam@example.com"}, {all, any},
       {resolve, {"DELETE", "/v1/admin/users/6/operator"}}, 0,
       "sam@example.com is no longer an operator\n"},
      {"approve", {"admin", "users", "approve", "kim@example.com"}, {all, any},
       {resolve, {"POST", "/v1/admin/users/4/approve", "{}"}}, 0, "approved kim@example.com\n"},
      {"reject", {"admin", "users", "reject", "sam@example.com"}, {all, any},
       {resolve, {"POST", "/v1/admin/users/6/reject", "{}"}}, 0, "rejected sam@example.com\n"},
      {"show", {"admin", "users", "show", "kim@example.com", "-o", "json"}, {all, any},
       {resolve, {"GET", "/v1/admin/users/4"}}, 0, "{\n  \"ok\": true\n}\n"},
      {"set-password",
       {"admin", "users", "set-password", "sam@example.com", "--password-file", file},
       {all, any},
       {resolve, {"POST", "/v1/admin/users/6/password", R"({"keep_tokens":false,"password":"pw"})"}},
       0, "password set for sam@example.com:  browser(s) signed out,  token(s) revoked\n"},
      {"delete",
       {"admin", "users", "delete", "kim@example.com", "--confirm-email", "kim@example.com"},
       {all, any},
       {resolve, {"DELETE", "/v1/admin/users/4", R"({"confirm_email":"kim@example.com"})"}}, 0,
       "deleted user kim@example.com\n"},
      {"one match by folding alone still finds the user",
       {"admin", "users", "approve", "bob@EXAMPLE.com"}, {all, any},
       {resolve, {"POST", "/v1/admin/users/7/approve", "{}"}}, 0, "approved bob@EXAMPLE.com\n"},
      {"two matches by folding alone are refused", {"admin", "users", "approve", "KIM@example.com"},
       {all}, {resolve}, 2, "", "", W("velx: " + kimAmbiguous + "\n")},
      {"the long s too", {"admin", "users", "operator", "grant", "SAM@example.com"}, {all},
       {resolve}, 2, "", "",
       W("velx: \"SAM@example.com\" matches 2 users only by letter case: "
         "\"\u017Fam@example.com\" (id 5), \"sam@example.com\" (id 6); name one by its id\n")},
      {"a fractional id is no id", {"admin", "users", "delete", "half@example.com",
       "--confirm-email", "half@example.com"}, {all}, {resolve}, 1, "", "",
       W("velx: the control plane listed user \"half@example.com\" without a readable id\n")},
      {"an id that is a text is no id", {"admin", "users", "approve", "text@example.com"}, {all},
       {resolve}, 1, "", "",
       W("velx: the control plane listed user \"text@example.com\" without a readable id\n")},
      {"a missing id is no id 0", {"admin", "users", "approve", "none@example.com"}, {all},
       {resolve}, 1, "", "",
       W("velx: the control plane listed user \"none@example.com\" without a readable id\n")},
  };
  RunCases(cases);

  // Tenants follow the same rules through their names. The Kelvin-sign name is listed first, so
  // taking the first folded match would stop writes for tenant 11 instead of 12.
  const Route tenants{"GET", "/v1/admin/tenants", JsonReply(200, Json::parse(R"({"tenants": [
      {"id": 11, "name": "\u212Aiosk", "bucket_slug": "t-000011"},
      {"id": 12, "name": "kiosk", "bucket_slug": "t-000012"},
      {"id": 13.5, "name": "half", "bucket_slug": "t-000013"}]})"))};
  const Want listed{"GET", "/v1/admin/tenants"};
  const Route stop{"*", "/v1/admin/tenants/*/**", JsonReply(200, {{"tenant", "kiosk"}})};
  // "kiosk" equals one name and goes to tenant 12, while "KIOSK" only folds to both names and is
  // refused. The last case finds its tenant by slug, then stops because 13.5 is no usable id.
  const Case tenantCases[] = {
      {"write-stop on the exact name", {"admin", "tenants", "write-stop", "kiosk", "on", "-o",
       "json"}, {tenants, stop}, {listed, {"POST", "/v1/admin/tenants/12/write-stop",
       R"({"mode":"on"})"}}, 0, "{\n  \"tenant\": \"kiosk\"\n}\n"},
      {"write-stop on a folded name alone is ambiguous", {"admin", "tenants", "write-stop",
       "KIOSK"}, {tenants}, {listed}, 2, "", "",
       W("velx: \"KIOSK\" matches 2 tenants only by letter case: \"\u212Aiosk\" (id 11), "
         "\"kiosk\" (id 12); name one by its id\n")},
      {"a tenant without a readable id", {"admin", "tenants", "write-stop", "t-000013"},
       {tenants}, {listed}, 1, "", "",
       W("velx: the control plane listed tenant \"t-000013\" without a readable id\n")},
  };
  RunCases(tenantCases);
}

TEST_F(AdminTest, UserPasswords) {
  const Route all{"GET", "/v1/admin/users", JsonReply(200, kUsers)};
  const Want resolve{"GET", "/v1/admin/users?state=all"};
  const std::string file = tmp / "pw.txt";
  // Only the first line counts, without its \r\n. The blanks around "pass word" belong to the
  // password and must reach the control plane.
  testing::WriteFile(tmp / "pw.txt", "  pass word \r\nsecond line\n");
  const std::string emptyFile = tmp / "empty.txt";
  // An empty first line means an empty password, even though more text follows.
  testing::WriteFile(tmp / "empty.txt", "\nsecond line\n");
  const Route created{"POST", "/v1/admin/users",
                      JsonReply(200, {{"email", "new@example.com"}, {"id", 40}})};
  // There is no token count in this answer. The message then leaves a gap before "token(s)
  // revoked" instead of claiming 0.
  const Route setTo{"POST", "/v1/admin/users/12/password",
                    JsonReply(200, {{"sessions_ended", 2}})};
  // Typed passwords lose their surrounding blanks, so " s3cret " and "s3cret" agree, whereas a
  // password file keeps them. Two differing entries stop before any request. For set-password the
  // user is looked up first: "ghost" fails with 4 and no prompt appears, although input is
  // waiting. keep_tokens is sent even when false, so the control plane need not assume a default.
  // Each hidden prompt ends with a newline of its own because the typed Enter is not echoed.
  const Case cases[] = {
      {"create from a file: its first line, CR removed, blanks kept",
       {"admin", "users", "create", "new@example.com", "--password-file", file},
       {created},
       {{"POST", "/v1/admin/users", R"({"login":"new@example.com","password":"  pass word "})"}},
       0,
       "created new@example.com (id 40)\n"},
      {"create, typed twice at a terminal",
       {"admin", "users", "create", "ann"},
       {created},
       {{"POST", "/v1/admin/users", R"({"login":"ann","password":"s3cret"})"}},
       0,
       "created new@example.com (id 40)\n",
       "",
       "Password for ann (hidden): \nPassword for ann again: \n",
       " s3cret \ns3cret\n",
       true},
      {"create, two entries differ",
       {"admin", "users", "create", "ann"},
       {},
       {},
       2,
       "",
       "",
       "Password for ann (hidden): \nPassword for ann again: \n" +
           W("velx: the two passwords differ\n"),
       "s3cret\ns3cre\n",
       true},
      {"create, a file with an empty first line",
       {"admin", "users", "create", "ann", "--password-file", emptyFile},
       {},
       {},
       2,
       "",
       "",
       W("velx: ") + emptyFile + " is empty\n"},
      {"set-password of an unknown user asks nothing",
       {"admin", "users", "set-password", "ghost"},
       {all},
       {resolve},
       4,
       "",
       "",
       W("velx: no user \"ghost\"\n"),
       "s3cret\ns3cret\n",
       true},
      {"set-password sends keep_tokens false; a missing count prints empty",
       {"admin", "users", "set-password", "ann@example.com", "--password-file", file},
       {all, setTo},
       {resolve, {"POST", "/v1/admin/users/12/password",
                  R"({"keep_tokens":false,"password":"  pass word "})"}},
       0,
       "password set for ann@example.com: 2 browser(s) signed out,  token(s) revoked\n"},
      {"set-password --keep-tokens, typed",
       {"admin", "users", "set-password", "12", "--keep-tokens"},
       {all, setTo},
       {resolve, {"POST", "/v1/admin/users/12/password",
                  R"({"keep_tokens":true,"password":"new pw"})"}},
       0,
       "password set for 12: 2 browser(s) signed out,  token(s) revoked\n",
       "",
       "New password for 12 (hidden): \nNew password for 12 again: \n",
       "new pw\nnew pw\n",
       true},
  };
  RunCases(cases);
}

// Tenant 4 is named "3", which clashes with the id of tenant 3. Its mixed-case slug checks that
// slugs are not folded, and the last tenant has neither capacity nor counts.
const Json kTenants = Json::parse(R"({"tenants": [
    {"id": 3, "name": "Nordlicht", "bucket_slug": "nord-b", "purchased_capacity_bytes": 1500000,
     "used_bytes": 999, "volumes": 1, "users": 2},
    {"id": 4, "name": "3", "bucket_slug": "Acme-Bkt", "purchased_capacity_bytes": 2000000000000,
     "used_bytes": 1234567890, "volumes": 4, "users": 1},
    {"id": 5, "name": "Öland", "bucket_slug": "oland"}]})");

TEST_F(AdminTest, Tenants) {
  const Route list{"GET", "/v1/admin/tenants", JsonReply(200, kTenants)};
  const Want listed{"GET", "/v1/admin/tenants"};
  const Json state = Json::parse(R"({"tenant": "Nordlicht", "overage_state": "over",
      "override": null, "wanted": true, "volumes": [
        {"volume": "photos", "state": "read-only", "since": "2026-01-02T03:04:05Z", "error": null},
        {"volume": "docs", "state": "pending", "error": "appliance offline"}]})");
  const Json calm = {{"tenant", "Öland"}, {"overage_state", "within"}, {"override", "off"},
                     {"wanted", false}};
  // Reading the state and setting a mode share one path and one answer; the route takes any
  // method, and the expected request tells GET from POST.
  auto stateOf = [](int id, const Json& answer) {
    return Route{"*", "/v1/admin/tenants/" + std::to_string(id) + "/write-stop",
                 JsonReply(200, answer)};
  };
  const Want get3{"GET", "/v1/admin/tenants/3/write-stop"};
  // Without a mode the command reads with GET; with one it posts the mode. The mode must be lower
  // case and is checked before the listing is fetched. "3" is the id of tenant 3 and the name of
  // tenant 4, and the first listed wins. Names fold, so "öLAND" finds Öland, but folding keeps the
  // umlaut, so "oland" matches through the slug. Slugs need their exact case. An empty argument
  // must not match a row that simply has no slug, or "on" would stop writes for tenant 6.
  const Case cases[] = {
      {"list", {"admin", "tenants", "list"}, {list}, {listed}, 0, "", "admin/tenants_list.table"},
      {"list, empty", {"admin", "tenants", "list"},
       {{"GET", "/v1/admin/tenants", JsonReply(200, {{"tenants", Json::array()}})}}, {listed}, 0,
       "ID  NAME  SLUG  CAPACITY  USED  VOLUMES  USERS\n"},
      {"a mode in upper case", {"admin", "tenants", "write-stop", "3", "ON"}, {}, {}, 2, "", "",
       W("velx: the mode is on, off or auto\n")},
      {"a mode in mixed case", {"admin", "tenants", "write-stop", "3", "Off"}, {}, {}, 2, "", "",
       W("velx: the mode is on, off or auto\n")},
      {"three arguments", {"admin", "tenants", "write-stop", "3", "on", "x"}, {}, {}, 2, "", "",
       W("velx: accepts between 1 and 2 arg(s), received 3\n") + hint()},
      {"by id, first listed wins over a name", {"admin", "tenants", "write-stop", "3"},
       {list, stateOf(3, state)}, {listed, get3}, 0, "", "admin/write_stop.table"},
      {"by name in another case, plain", {"admin", "tenants", "write-stop", "NORDLICHT", "-o",
       "plain"}, {list, stateOf(3, state)}, {listed, get3}, 0, "", "admin/write_stop.plain"},
      {"json prints the answer alone", {"admin", "tenants", "write-stop", "3", "-o", "json"},
       {list, stateOf(3, state)}, {listed, get3}, 0, "", "admin/write_stop.json"},
      {"by bucket slug, a non-ASCII name, a mode; no volumes",
       {"admin", "tenants", "write-stop", "oland", "off"},
       {list, stateOf(5, calm)},
       {listed, {"POST", "/v1/admin/tenants/5/write-stop", R"({"mode":"off"})"}},
       0,
       "tenant:            Öland\noverage state:     within\noperator:          off\n"
       "volumes read-only: no\n"},
      {"by a non-ASCII name in another case", {"admin", "tenants", "write-stop", "öLAND", "auto",
       "-o", "plain"}, {list, stateOf(5, calm)},
       {listed, {"POST", "/v1/admin/tenants/5/write-stop", R"({"mode":"auto"})"}}, 0,
       "tenant\tÖland\noverage state\twithin\noperator\toff\nvolumes read-only\tno\n"},
      {"a bucket slug only in its exact case", {"admin", "tenants", "write-stop", "acme-bkt"},
       {list}, {listed}, 4, "", "", W("velx: no tenant \"acme-bkt\"\n")},
      {"an empty argument names no tenant, not one listed without a slug",
       {"admin", "tenants", "write-stop", "", "on"},
       {{"GET", "/v1/admin/tenants", JsonReply(200, Json::parse(R"({"tenants": [{"id": 6}]})"))}},
       {listed}, 4, "", "", W("velx: no tenant \"\"\n")},
  };
  RunCases(cases);
}

// The rows state their condition in different ways: 41 has a revoked_at date, 42 names its state,
// and 43 has no state key and a null revoked_at.
const Json kTokens = Json::parse(R"({"tokens": [
    {"id": 41, "tenant_name": "acme", "user_email": "ann@example.com", "label": "ci",
     "state": "", "revoked_at": "2026-02-01T00:00:00Z", "expires_at": null,
     "last_used_at": "2026-01-30T10:00:00Z"},
    {"id": 42, "tenant_name": "acme", "user_email": "bo@example.com", "label": "laptop",
     "state": "expired", "expires_at": "2026-03-01T00:00:00Z"},
    {"id": 43, "tenant_name": "nord", "user_email": "asa@example.com", "label": "",
     "revoked_at": null, "expires_at": "2027-01-01T00:00:00Z"}]})");

TEST_F(AdminTest, Tokens) {
  const Route list{"GET", "/v1/admin/tokens", JsonReply(200, kTokens)};
  const Route none{"GET", "/v1/admin/tokens", JsonReply(200, {{"tokens", Json::array()}})};
  const Route revoke{"POST", "/v1/admin/tokens/41/revoke", JsonReply(200, {{"ok", true}})};
  const Route remove{"DELETE", "/v1/admin/tokens/41", JsonReply(200, {{"ok", true}})};
  const Route prune{"POST", "/v1/admin/tokens/prune", JsonReply(200, {{"removed", 3}})};
  // Revoking posts an empty object, while removing sends no body.
  const Want revoked{"POST", "/v1/admin/tokens/41/revoke", "{}"};
  const Want removed{"DELETE", "/v1/admin/tokens/41"};
  // `list` passes --tenant on as typed, while `prune` needs an integer there. A typed id must be
  // plain digits: "041" is refused, not read as 41. `remove --force` asks once, revokes, then
  // deletes; if the deletion fails with 409, the revocation stays in force. A bare Enter means no,
  // and without a terminal the command exits with 5 unless --yes is given. `prune` is narrowed
  // only by a positive --tenant: a stray "12" or --tenant=-1 still sends null, which covers every
  // tenant.
  const Case cases[] = {
      {"list sends its filters as typed", {"admin", "tokens", "list", "--tenant", "abc"}, {list},
       {{"GET", "/v1/admin/tokens?state=all&tenant_id=abc"}}, 0, "", "admin/tokens_list.table"},
      {"list, no filters", {"admin", "token", "list", "--state", "", "--user", "7"}, {none},
       {{"GET", "/v1/admin/tokens?user_id=7"}}, 0, "no tokens match\n"},
      {"list, none, plain", {"admin", "tokens", "list", "-o", "plain"}, {none},
       {{"GET", "/v1/admin/tokens?state=all"}}, 0, ""},
      {"revoke a typed id with a leading zero", {"admin", "tokens", "revoke", "041", "--yes"}, {},
       {}, 2, "", "",
       W("velx: velx admin tokens revoke wants a numeric id, not \"041\" (list them first)\n")},
      {"revoke", {"admin", "tokens", "revoke", "41", "--yes"}, {revoke}, {revoked}, 0,
       "revoked token 41\n"},
      {"revoke refused at the terminal", {"admin", "tokens", "revoke", "41"}, {}, {}, 5, "", "",
       "Revoke token 41? [y/N] " + W("velx: cancelled\n"), "n\n", true},
      {"revoke with no terminal to ask", {"admin", "tokens", "revoke", "41"}, {}, {}, 5, "", "",
       W("velx: Revoke token 41? (add --yes to confirm non-interactively)\n")},
      {"remove asks nothing", {"admin", "tokens", "remove", "41"}, {remove}, {removed}, 0,
       "removed token 41\n"},
      {"remove --force asks once and revokes first", {"admin", "tokens", "remove", "41", "--force"},
       {revoke, remove}, {revoked, removed}, 0, "removed token 41\n", "",
       "Revoke and remove token 41? [y/N] ", "yes\n", true},
      {"remove --force: a failing removal leaves the revoke",
       {"admin", "tokens", "remove", "41", "--force", "-y"},
       {revoke, {"DELETE", "/v1/admin/tokens/41", JsonReply(409, {{"detail", "busy"}})}},
       {revoked, removed}, 1, "", "", W("velx: API error 409 on /v1/admin/tokens/41: busy\n")},
      {"remove --force refused", {"admin", "tokens", "remove", "41", "--force"}, {}, {}, 5, "", "",
       "Revoke and remove token 41? [y/N] " + W("velx: cancelled\n"), "\n", true},
      {"prune every tenant", {"admin", "tokens", "prune"}, {prune},
       {{"POST", "/v1/admin/tokens/prune", R"({"tenant_id":null})"}}, 0,
       "removed 3 token row(s)\n", "",
       "Remove every revoked or expired token row for every tenant? [y/N] ", "y\n", true},
      {"prune one tenant", {"admin", "tokens", "prune", "--tenant", "12"}, {prune},
       {{"POST", "/v1/admin/tokens/prune", R"({"tenant_id":12})"}}, 0, "removed 3 token row(s)\n",
       "", "Remove every revoked or expired token row for tenant 12? [y/N] ", "Y\n", true},
      {"prune: a stray word changes nothing", {"admin", "tokens", "prune", "12", "--yes"}, {prune},
       {{"POST", "/v1/admin/tokens/prune", R"({"tenant_id":null})"}}, 0,
       "removed 3 token row(s)\n"},
      {"prune: a negative tenant is every tenant", {"admin", "tokens", "prune", "--tenant=-1",
       "-y", "-o", "json"}, {prune}, {{"POST", "/v1/admin/tokens/prune", R"({"tenant_id":null})"}},
       0, "{\n  \"removed\": 3\n}\n"},
      {"prune: a tenant that is no number", {"admin", "tokens", "prune", "--tenant", "x"}, {}, {},
       2, "", "",
       W("velx: invalid argument \"x\" for \"--tenant\" flag: not an integer\n") + hint()},
      {"prune with no terminal to ask", {"admin", "tokens", "prune"}, {}, {}, 5, "", "",
       W("velx: Remove every revoked or expired token row for every tenant? (add --yes to confirm "
         "non-interactively)\n")},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd
