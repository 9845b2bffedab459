/*
 * Checks the way from a method name to a REST request, from the fixed table down to the bytes that
 * reach the server. The table test looks rows up by name and holds each against its own path
 * template. The next tests give JSON values to restText and restRequest, which need no server
 * here. The CallREST fixture sends rows and parameters through a client to a fake control plane
 * and compares what arrived. Its helper clears the recorded requests first, so a comparison sees
 * one call alone.
 */
#include "agent/core/passthrough.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/server/rpc.h"
#include "support/fake_control_plane.h"

namespace velx::agent {
namespace {

using base::Json;
using testing::FakeControlPlane;
using testing::JsonReply;
using testing::Reply;

// The brace names of a template, in order.
std::vector<std::string_view> braceNames(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t open = path.find('{'); open != std::string_view::npos;
       open = path.find('{', open + 1)) {
    // In /v1/volumes/{volume_id}/views/{name}/forget the first brace opens at 12 and closes at 22,
    // so nine characters from 13 give volume_id. The names are views into the path and last only
    // as long as its text.
    const std::size_t close = path.find('}', open);
    names.push_back(path.substr(open + 1, close - open - 1));
  }
  return names;
}

TEST(RestTable, HoldsTheFixedRows) {
  const auto& rows = restRows();
  ASSERT_EQ(rows.size(), 147u);

  std::map<std::string_view, int> verbs;
  int admin = 0;
  std::set<std::string_view> names;
  for (const RestRow& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    ++verbs[row.verb];
    admin += row.admin;
    EXPECT_TRUE(names.insert(row.name).second) << "repeated";
    EXPECT_EQ(row.path.substr(0, 4), "/v1/");
    EXPECT_EQ(row.params, braceNames(row.path));
    // Compares addresses: the lookup has to return the table's own row, not an equal copy.
    EXPECT_EQ(findRestRow(row.name), &row);
    // The flag marks the one DELETE that sends a body. POST and PUT rows send a body although
    // their flag is false.
    EXPECT_EQ(row.body, row.name == "admin.users.delete");
  }
  // The four counts add up to the 147 rows (53 + 69 + 9 + 16), so a new row changes the size and
  // one count here, and the admin count too if it is an admin row.
  EXPECT_EQ(verbs, (std::map<std::string_view, int>{
                       {"GET", 53}, {"POST", 69}, {"PUT", 9}, {"DELETE", 16}}));
  EXPECT_EQ(admin, 73);
  EXPECT_EQ(findRestRow("no.such.method"), nullptr);

  // Spot checks on the fixed order and a few rows' fields.
  EXPECT_EQ(rows.front().name, "admin.exports.delete");
  EXPECT_EQ(rows[52].name, "account.close");
  EXPECT_EQ(rows.back().name, "views.release");
  const RestRow* forget = findRestRow("views.forget");
  ASSERT_NE(forget, nullptr);
  EXPECT_EQ(forget->verb, "POST");
  EXPECT_EQ(forget->path, "/v1/volumes/{volume_id}/views/{name}/forget");
  EXPECT_FALSE(forget->admin);
  EXPECT_TRUE(findRestRow("admin.hubs.list")->admin);
}

TEST(RestText, NumbersNeverInExponentForm) {
  struct Case {
    Json value;
    std::string want;
  };
  // 1e21 has 22 digits and does not fit a 64-bit integer, so it cannot be printed by way of one.
  // The unsigned case is 2^64 - 1, which a signed 64-bit integer cannot hold.
  const Case cases[] = {
      {"a b", "a b"},
      {true, "true"},
      {false, "false"},
      {12, "12"},
      {-3, "-3"},
      {1234567.0, "1234567"},
      {1e21, "1000000000000000000000"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(restText(c.value), c.want);
  }
}

TEST(RestRequest, RefusesMissingAndDotPathParameters) {
  struct Case {
    std::string method;
    Json params;
    std::string want;
  };
  // Null parameters count as an empty object, and a null or empty value counts as missing. A
  // segment of one or two dots would be resolved away in a URL: /v1/volumes/../views/x/forget
  // means /v1/views/x/forget, another resource.
  const Case cases[] = {
      {"volumes.status", Json::object(), "volumes.status needs volume_id"},
      {"volumes.status", nullptr, "volumes.status needs volume_id"},
      {"volumes.status", {{"volume_id", nullptr}}, "volumes.status needs volume_id"},
      {"volumes.status", {{"volume_id", ""}}, "volumes.status needs volume_id"},
      {"views.forget", {{"volume_id", 1}}, "views.forget needs name"},
      {"views.forget", {{"volume_id", 1}, {"name", "."}}, "views.forget: name cannot be \".\""},
      {"views.forget",
       {{"volume_id", ".."}, {"name", "x"}},
       "views.forget: volume_id cannot be \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    try {
      restRequest(*findRestRow(c.method), c.params);
      ADD_FAILURE() << "no failure";
    } catch (const paramError& e) {
      EXPECT_STREQ(e.what(), c.want.c_str());
    }
  }
}

// One client against the fake control plane; every call is answered {"ok":true} unless a test
// routes otherwise.
class CallREST : public ::testing::Test {
 protected:
  CallREST() {
    config::Profile profile;
    profile.APIBase = server.Base();
    profile.Token = "tok";
    client = api::New(profile, "velx-agent/test");
    // The catch-all is set before a test adds its own routes, and those have to win over it for
    // the paths they name.
    server.Route("*", "/**", JsonReply(200, {{"ok", true}}));
  }

  testing::RecordedRequest callOne(std::string_view method, const Json& params) {
    server.ClearRequests();
    result = callREST(*client, *findRestRow(method), params);
    auto got = server.Requests();
    EXPECT_EQ(got.size(), 1u);
    // EXPECT_EQ goes on after a wrong count, so an empty list needs an answer of its own: front()
    // on it would be undefined.
    return got.empty() ? testing::RecordedRequest{} : got.front();
  }

  FakeControlPlane server;
  std::shared_ptr<api::Client> client;
  std::string result;
};

TEST_F(CallREST, SendsWhatEachKindOfRowAsksFor) {
  struct Case {
    std::string method;
    Json params;
    std::string verb;
    std::string target;  // raw path and query as sent
    std::string body;    // "" for none
  };
  const Case cases[] = {
      // GET: path parameters as digits; what remains is the query.
      {"volumes.status", {{"volume_id", 12}}, "GET", "/v1/volumes/12/status", ""},
      {"volumes.status", {{"volume_id", 1234567.0}}, "GET", "/v1/volumes/1234567/status", ""},
      {"history.show",
       {{"volume_id", 4}, {"since", "2025-01-02T03:04:05Z"}},
       "GET",
       "/v1/volumes/4/history?since=2025-01-02T03%3A04%3A05Z",
       ""},
      // A list repeats its name, null is left out.
      {"volumes.list",
       {{"limit", 5}, {"state", {"live", "gone"}}, {"tenant", nullptr}},
       "GET",
       "/v1/volumes?limit=5&state=live&state=gone",
       ""},
      // A path parameter is one escaped segment and is not repeated in the body.
      {"views.release",
       {{"volume_id", 3}, {"name", "a b/c"}},
       "POST",
       "/v1/volumes/3/views/a%20b%2Fc/release",
       "{}"},
      {"admin.settings.set",
       {{"key", "smtp?host#1"}, {"value", "<mail>"}},
       "PUT",
       "/v1/admin/settings/smtp%3Fhost%231",
       R"({"value":"\u003cmail\u003e"})"},
      {"volumes.create",
       {{"name", "photos"}, {"size_bytes", 1073741824}},
       "POST",
       "/v1/volumes",
       R"({"name":"photos","size_bytes":1073741824})"},
      // DELETE: a query, except the one row that sends a body.
      {"volumes.delete",
       {{"volume_id", 7}, {"force", true}},
       "DELETE",
       "/v1/volumes/7?force=true",
       ""},
      {"admin.users.delete",
       {{"user_id", 7}, {"reason", "left"}},
       "DELETE",
       "/v1/admin/users/7",
       R"({"reason":"left"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const auto got = callOne(c.method, c.params);
    EXPECT_EQ(got.method, c.verb);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(result, R"({"ok":true})");
  }
}

TEST_F(CallREST, EmptyAnswerIsNoResult) {
  server.Route("POST", "/v1/volumes/*/flush", Reply{204, "", {}, {}});
  callOne("volumes.flush", {{"volume_id", 9}});
  EXPECT_EQ(result, "");
}

TEST_F(CallREST, MissingPathParameterSendsNothing) {
  // Calls callREST directly, because callOne expects one request to arrive.
  EXPECT_THROW(callREST(*client, *findRestRow("volumes.status"), Json::object()), paramError);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CallREST, RefusalRisesAsTheClientsError) {
  server.Route("GET", "/v1/volumes/*/status", JsonReply(404, {{"detail", "no such volume"}}));
  try {
    callREST(*client, *findRestRow("volumes.status"), {{"volume_id", 5}});
    ADD_FAILURE() << "no failure";
  } catch (const api::Error& e) {
    EXPECT_EQ(e.Status, 404);
    // The detail is the field of the JSON answer, not the raw body.
    EXPECT_EQ(e.Detail, "no such volume");
  }
}

}  // namespace
}  // namespace velx::agent
