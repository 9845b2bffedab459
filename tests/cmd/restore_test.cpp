// Restore points, restore and the recovery volumes: the point table newest first and its split
// into kept and only-protected points, the summary line, the checks before any request, and the
// recovery list, promote and delete.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/restore.h"
#include "history_fixture.h"

namespace velx::cmd::pasttest {
namespace {

using velx::testing::Reply;

// Four points, oldest first as the control plane lists them.
const std::string kPoints = R"({"recovery_points": [
  {"timestamp": "2026-09-19T00:00:00Z", "kind": "system", "consistent": false, "label": "",
   "kept_until": "2026-10-19T00:00:00Z", "kept": true},
  {"timestamp": "2026-09-20T07:00:00Z", "kind": "policy", "label": "", "kept": false},
  {"timestamp": "2026-09-20T07:30:00Z", "kind": "replica", "kept": false,
   "protected_until": "2026-09-27T07:30:00Z", "kept_until": null},
  {"timestamp": "2026-09-20T08:00:00Z", "kind": "user", "consistent": true,
   "label": "before-upgrade", "kept_until": "2026-10-20T08:00:00Z", "kept": true}]})";

const Json kSummary = {{"kept", 1234567}, {"protected", 12},
                       {"protected_until", "2026-09-27T07:30:00Z"}};

Route points(const Json& body) {
  return {"GET", "/v1/volumes/12/recovery-points", JsonReply(200, body)};
}

Want pointsAsked(const std::string& since = "24h") {
  return {"GET", "/v1/volumes/12/recovery-points?since=" + since};
}

TEST_F(PastTest, RestorePoints) {
  const Json full = {{"raw", kPoints}, {"summary", kSummary}};
  const Json noSummary = {{"raw", kPoints}};
  const Case cases[] = {
      {"table: the summary, the kept points, the only-protected ones",
       {"restore-points", "list", "v"}, on({points(full)}), {kList, pointsAsked()}, 0, "",
       "restore_points/full.table"},
      {"plain: all five columns, no summary, no split",
       {"rp", "list", "v", "-o", "plain"}, on({points(full)}), {kList, pointsAsked()}, 0, "",
       "restore_points/full.plain"},
      {"json: the answer",
       {"recovery-points", "list", "v", "-o", "json"}, on({points(full)}), {kList, pointsAsked()},
       0, "", "restore_points/full.json"},
      {"no summary: one five-column table",
       {"restore-points", "list", "v", "--since", "7d"}, on({points(noSummary)}),
       {kList, pointsAsked("7d")}, 0, "", "restore_points/no_summary.table"},
      {"quiet: the tables without the notices",
       {"restore-points", "list", "v", "-q"}, on({points(full)}), {kList, pointsAsked()}, 0, "",
       "restore_points/quiet.table"},
      {"an empty list",
       {"restore-points", "list", "v"},
       on({points({{"raw", R"({"recovery_points": []})"}, {"summary", kSummary}})}),
       {kList, pointsAsked()},
       0,
       "no restore points of v since 24h\n"},
      {"no raw: the answer's text",
       {"restore-points", "list", "v"},
       on({points({{"output", "the appliance is listing its points"}})}),
       {kList, pointsAsked()},
       0,
       "the appliance is listing its points\n"},
      {"a raw that holds no point list is printed as text",
       {"restore-points", "list", "v"},
       on({points({{"raw", R"({"recovery_points": "later"})"}})}),
       {kList, pointsAsked()},
       0,
       "{\"recovery_points\": \"later\"}\n"},
      {"a bad --since before any lookup",
       {"restore-points", "list", "nope", "--since", "yesterday"},
       on(),
       {},
       2,
       "",
       "",
       failure("--since \"yesterday\": use an offset like 90m, 24h, 7d, or an ISO-8601 UTC "
               "timestamp")},
  };
  RunCases(cases);
}

TEST(RestorePointsSummary, CountsKeptAndProtectedPoints) {
  struct Row {
    const char* label;
    Json answer;
    std::string want;
  };
  const Row rows[] = {
      {"no summary", {{"raw", ""}}, ""},
      {"a summary that is no object", {{"summary", "many"}}, ""},
      {"nothing protected", {{"summary", {{"kept", 1234567}, {"protected", 0}}}},
       "1,234,567 kept by the policy"},
      {"protected until a time", {{"summary", kSummary}},
       "1,234,567 kept by the policy · 12 protected until 2026-09-27 09:30"},
      {"protected without a time, counts cut to whole numbers",
       {{"summary", {{"kept", 999.9}, {"protected", 1.5}, {"protected_until", nullptr}}}},
       "999 kept by the policy · 1 protected"},
      {"counts that are no numbers", {{"summary", {{"kept", "many"}, {"protected", "some"}}}},
       "0 kept by the policy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(restorePointsSummary(row.answer), row.want);
  }
}

TEST(Thousands, GroupsDigitsByThree) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-12345, "-12,345"},
      {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(thousands(n), want) << n;
}

TEST_F(PastTest, Restore) {
  const Case cases[] = {
      {"--as is looked at after the volume",
       {"restore", "v", "6h"},
       on(),
       {kList},
       2,
       "",
       "",
       failure("--as <name> is required: the name of the new recovery volume")},
      {"an unknown volume first",
       {"restore", "nope", "6h"},
       unknownVolume(),
       kUnknownLookup,
       4,
       "",
       "",
       unknownVolumeError()},
      {"a time that does not read",
       {"restore", "v", "yesterday", "--as", "x"},
       on(),
       {kList},
       2,
       "",
       "",
       failure("cannot read time \"yesterday\": use an ISO-8601 UTC timestamp like "
               "2026-09-20T08:00:00Z, or an offset back from now like 90s, 45m, 6h, 2d")},
      {"a bad name",
       {"restore", "v", "6h", "--as", "v 6h"},
       on(),
       {kList},
       2,
       "",
       "",
       failure("--as \"v 6h\": letters, digits, - and _ only, 1 to 64 characters")},
      {"the time and the name as typed",
       {"restore", "v", "6h", "--as", "v-6h_ago"},
       on({answer("POST", "/restore", {{"output", "recovery volume v-6h_ago is being made"}})}),
       {kList, sent("POST", "/restore", {{"timestamp", "6h"}, {"recovery_name", "v-6h_ago"}})},
       0,
       "recovery volume v-6h_ago is being made\n"},
  };
  RunCases(cases);
}

const Json kRecoveries = Json::parse(R"({"recoveries": [
  {"id": 4, "name": "v-6h-ago", "recovery_of_volume_id": 12, "rewind_to": "2026-09-20T02:00:00Z",
   "state": "hydrating", "hydration_pct": 42.5, "stored_bytes": 1500000000,
   "share": "//127.0.0.1/v-6h-ago"},
  {"id": 9, "name": "v-before", "recovery_of_volume_id": 12, "rewind_to": "2026-09-19T00:00:00Z",
   "state": "ready", "hydration_pct": null, "stored_bytes": 0, "share": ""},
  "not an object"]})");

TEST_F(PastTest, Recovery) {
  const Route all{"GET", "/v1/recoveries", JsonReply(200, kRecoveries)};
  const Route none{"GET", "/v1/recoveries", JsonReply(200, {{"recoveries", Json::array()}})};
  const Want listAll{"GET", "/v1/recoveries"};
  const Case cases[] = {
      {"table", {"recovery", "list"}, {all}, {listAll}, 0, "", "recovery/list.table"},
      {"plain", {"recoveries", "list", "-o", "plain"}, {all}, {listAll}, 0, "",
       "recovery/list.plain"},
      {"json", {"recovery", "list", "-o", "json"}, {all}, {listAll}, 0, "",
       "recovery/list.json"},
      {"none, in the table format", {"recovery", "list"}, {none}, {listAll}, 0,
       "no recovery volumes\n"},
      {"none, in plain", {"recovery", "list", "-o", "plain"}, {none}, {listAll}, 0, ""},
      {"one volume's, refreshed",
       {"recovery", "list", "v", "--refresh", "-o", "plain"},
       on({answer("GET", "/recoveries", {{"recoveries", "none"}})}),
       {kList, {"GET", "/v1/volumes/12/recoveries?refresh=1"}},
       0,
       ""},
      {"promote: the id before anything is sent",
       {"recovery", "promote", "04", "--name", "x"},
       {},
       {},
       2,
       "",
       "",
       failure("velx recovery promote wants a numeric id, not \"04\" (list them first)")},
      {"promote: the name first",
       {"recovery", "promote", "04"},
       {},
       {},
       2,
       "",
       "",
       failure("--name is required")},
      {"promote: a bad name",
       {"recovery", "promote", "4", "--name", "_x"},
       {},
       {},
       2,
       "",
       "",
       failure("--name \"_x\": a letter or digit, then letters, digits, - and _, up to 31 "
               "characters")},
      {"promote",
       {"recovery", "promote", "4", "--name", "backups-restored"},
       {{"POST", "/v1/recoveries/4/promote", JsonReply(200, {{"name", "backups-restored"}})}},
       {{"POST", "/v1/recoveries/4/promote", Json{{"new_name", "backups-restored"}}.dump()}},
       0,
       "promoted recovery 4 to volume backups-restored\n"},
      {"delete: a bad id",
       {"recovery", "delete", "4x", "--yes"},
       {},
       {},
       2,
       "",
       "",
       failure("velx recovery delete wants a numeric id, not \"4x\" (list them first)")},
      {"delete needs a confirmation",
       {"recovery", "delete", "4"},
       {},
       {},
       5,
       "",
       "",
       failure("Delete recovery volume 4? (add --yes to confirm non-interactively)")},
      {"delete, confirmed at the terminal",
       {"recovery", "delete", "4"},
       {{"DELETE", "/v1/recoveries/4", Reply{204, "", {}, {}}}},
       {{"DELETE", "/v1/recoveries/4"}},
       0,
       "deleted recovery 4\n",
       "",
       "Delete recovery volume 4? [y/N] ",
       "y\n",
       true},
      {"delete in json",
       {"recovery", "delete", "4", "--yes", "-o", "json"},
       {{"DELETE", "/v1/recoveries/4", JsonReply(200, {{"deleted", 4}})}},
       {{"DELETE", "/v1/recoveries/4"}},
       0,
       "{\n  \"deleted\": 4\n}\n"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd::pasttest
