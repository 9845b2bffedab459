// The view family: the list in each format, what open sends and the order of its checks, and the
// release, forget and prune requests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.h"

namespace velx::cmd::pasttest {
namespace {

// Parsed before main, so broken JSON here would end the program before any test ran. The entries
// cover an open that is true, missing and of the wrong type ("yes"), an empty share, and views
// with SMB and NFS, iSCSI alone, or NFS and iSCSI.
const Json kViews = Json::parse(R"({"views": [
  {"name": "yesterday", "point_in_time": "2026-09-19T08:00:00Z", "open": true,
   "share": "//127.0.0.1/v-view-yesterday", "nfs_pseudo": "/v-view-yesterday"},
  {"name": "last-week", "point_in_time": "2026-09-13T08:00:00Z",
   "iscsi_target": "iqn.2026-01.test.velx:v-last-week"},
  {"name": "both", "point_in_time": "2026-09-20T06:00:00Z", "open": "yes", "share": "",
   "nfs_pseudo": "/v-view-both", "iscsi_target": "iqn.2026-01.test.velx:v-both"}]})");

TEST_F(PastTest, ViewList) {
  // Json::array() is needed, since empty braces would not give an empty array. One plain case
  // below sends null in its place, which must read as no views too.
  const Json empty = {{"views", Json::array()}};
  // Each case wants two requests, kList and then the views read. With no views the table form
  // prints how to open one, plain prints nothing, and json still prints the answer.
  const Case cases[] = {
      {"table", {"view", "list", "v"}, on({answer("GET", "/views", kViews)}),
       {kList, read("/views")}, 0, "", "view/list.table"},
      {"plain", {"view", "list", "v", "-o", "plain"}, on({answer("GET", "/views", kViews)}),
       {kList, read("/views")}, 0, "", "view/list.plain"},
      {"json", {"view", "list", "v", "-o", "json"}, on({answer("GET", "/views", kViews)}),
       {kList, read("/views")}, 0, "", "view/list.json"},
      {"no views: how to open one", {"view", "list", "v"}, on({answer("GET", "/views", empty)}),
       {kList, read("/views")}, 0,
       W("no views; open one with `velx view open v <time> --name <name>`\n")},
      {"no views in plain", {"view", "list", "v", "-o", "plain"},
       on({answer("GET", "/views", {{"views", nullptr}})}), {kList, read("/views")}, 0, ""},
      {"no views in json", {"view", "list", "v", "-o", "json"},
       on({answer("GET", "/views", empty)}), {kList, read("/views")}, 0,
       "{\n  \"views\": []\n}\n"},
  };
  RunCases(cases);
}

TEST_F(PastTest, ViewOpen) {
  // The refusals fix an order: volume lookup, missing name, form of the name, and last the time.
  // So "nope" without --name ends with 4 for the volume, and "yesterday" with the name a.b reports
  // the name. No refusal sends a POST. A good offset goes out as "2h", not turned into a timestamp
  // first.
  const Case cases[] = {
      {"an offset goes as typed",
       {"view", "open", "v", "2h", "--name", "two-hours-ago"},
       on({answer("POST", "/views", {{"output", "view two-hours-ago of v is open"}})}),
       {kList, sent("POST", "/views", {{"name", "two-hours-ago"}, {"timestamp", "2h"}})},
       0,
       "view two-hours-ago of v is open\n"},
      {"an unknown volume before a missing name",
       {"view", "open", "nope", "2h"},
       unknownVolume(),
       kUnknownLookup,
       4,
       "",
       "",
       unknownVolumeError()},
      {"a missing name",
       {"view", "open", "v", "2h"},
       on(),
       {kList},
       2,
       "",
       "",
       failure("--name is required (one word; it becomes the mount name)")},
      {"a bad name before the time",
       {"view", "open", "v", "yesterday", "--name", "a.b"},
       on(),
       {kList},
       2,
       "",
       "",
       failure("--name \"a.b\": letters, digits, - and _ only, 1 to 64 characters")},
      {"a time that does not read",
       {"view", "open", "v", "yesterday", "--name", "x"},
       on(),
       {kList},
       2,
       "",
       "",
       failure("cannot read time \"yesterday\": use an ISO-8601 UTC timestamp like "
               "2026-09-20T08:00:00Z, or an offset back from now like 90s, 45m, 6h, 2d")},
  };
  RunCases(cases);
}

TEST_F(PastTest, ViewReleaseForgetPrune) {
  const Json done = {{"output", "done"}};
  // Here the view name is checked before the volume is looked up, the reverse of view open: "nope"
  // with "a b" ends with 2 and an empty request list. The POSTs carry an empty object as their
  // body. The prune answer has no output text, so the whole answer is printed as JSON.
  const Case cases[] = {
      {"a view name with a space, before any request",
       {"view", "release", "nope", "a b"},
       on(),
       {},
       2,
       "",
       "",
       failure("view name \"a b\": letters, digits, - and _ only, 1 to 64 characters")},
      {"release",
       {"view", "release", "v", "Yester-day_1"},
       on({answer("POST", "/views/Yester-day_1/release", done)}),
       {kList, sent("POST", "/views/Yester-day_1/release", Json::object())},
       0,
       "done\n"},
      {"forget",
       {"view", "forget", "v", "yesterday"},
       on({answer("POST", "/views/yesterday/forget", done)}),
       {kList, sent("POST", "/views/yesterday/forget", Json::object())},
       0,
       "done\n"},
      {"prune prints an answer without text as json",
       {"view", "prune", "v"},
       on({answer("POST", "/views/prune", {{"forgotten", 2}})}),
       {kList, sent("POST", "/views/prune", Json::object())},
       0,
       "{\n  \"forgotten\": 2\n}\n"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd::pasttest
