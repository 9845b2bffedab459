// The history and snapshot families: the checks that end a command before any request, the
// requests sent, the typed answers read from standard input, the rows and notices printed, and
// the collector's progress with and without --watch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "cmd/history.h"
#include "history_fixture.h"

namespace velx::cmd::pasttest {
namespace {

using velx::testing::Reply;
using velx::testing::Sequence;

TEST_F(PastTest, Retention) {
  const Json pending = {{"volume", "v"}, {"days", 14}, {"pending", true}, {"in_force_days", 30},
                        {"note", "applies to what is created from now on"}};
  const Json measured = {{"volume", "v"},
                         {"days", 30},
                         {"daily_change_bytes", 1500000000},
                         {"estimated_bytes", 45000000000},
                         {"in_force_days", 30},
                         {"note", "measured over 7 days"}};
  const Json neverSet = {{"volume", "v"}, {"days", 30}, {"daily_change_bytes", nullptr}};
  const Case cases[] = {
      {"below the range", {"history", "retention", "v", "6"}, on(), {}, 2, "", "",
       failure("retention days 6: a number from 7 to 60")},
      {"above the range", {"history", "retention", "v", "61"}, on(), {}, 2, "", "",
       failure("retention days 61: a number from 7 to 60")},
      {"not a number", {"history", "retention", "v", "x"}, on(), {}, 2, "", "",
       failure("retention days \"x\": a number from 7 to 60")},
      {"a fraction is not a whole number", {"history", "retention", "v", "14.5"}, on(), {}, 2, "",
       "", failure("retention days \"14.5\": a number from 7 to 60")},
      {"set, not measured, not taken by the hub yet",
       {"history", "retention", "v", "+14"},
       on({answer("PUT", "/retention", pending)}),
       {kList, sent("PUT", "/retention", {{"days", 14}})},
       0,
       "volume:         v\n"
       "retention days: 14\n"
       "estimate:       not measured yet\n"
       "state:          not in force yet: the hub has not taken it (tried again at the next "
       "measurement)\n"
       "note:           applies to what is created from now on\n"},
      {"measured and in force",
       {"history", "retention", "v"},
       on({answer("GET", "/retention", measured)}),
       {kList, read("/retention")},
       0,
       "volume:         v\n"
       "retention days: 30\n"
       "daily change:   1.5 GB a day (measured)\n"
       "estimate:       about 45.0 GB for 30 days\n"
       "note:           measured over 7 days\n"},
      {"never set on the hub, plain",
       {"history", "retention", "v", "-o", "plain"},
       on({answer("GET", "/retention", neverSet)}),
       {kList, read("/retention")},
       0,
       "volume\tv\n"
       "retention days\t30\n"
       "estimate\tnot measured yet\n"
       "state\tnever set on the hub: daily checkpoints for 30 days, snapshots kept for good\n"
       "note\t\n"},
      {"json prints the answer",
       {"history", "retention", "v", "-o", "json"},
       on({answer("GET", "/retention", neverSet)}),
       {kList, read("/retention")},
       0,
       "{\n  \"daily_change_bytes\": null,\n  \"days\": 30,\n  \"volume\": \"v\"\n}\n"},
  };
  RunCases(cases);
}

TEST_F(PastTest, SetPolicy) {
  const Json policy = {{"policy", "30,36,14,8,12,3"}};
  const Json set = {{"output", "retention policy of v: 30,36,14,8,12,3"}};
  const std::string follow = W("Follow it with: velx history progress v --watch\n");
  const Case cases[] = {
      {"a bad policy before the volume is looked up",
       {"history", "set", "nope", "30,36,14"},
       on(),
       {},
       2,
       "",
       "",
       failure("policy \"30,36,14\": six comma-separated numbers, e.g. 30,36,14,8,12,3 (see `velx "
               "history set --help`)")},
      {"the answer's text, then the collector's summary and the hint",
       {"history", "set", "v", "30,36,14,8,12,3"},
       on({answer("POST", "/history", set),
           answer("GET", "/history/progress", {{"summary", "waiting for the collector's turn"}})}),
       {kList, sent("POST", "/history", policy), read("/history/progress")},
       0,
       "retention policy of v: 30,36,14,8,12,3\n",
       "",
       "waiting for the collector's turn\n" + follow},
      {"a failing progress request leaves the hint alone",
       {"history", "set", "v", "30,36,14,8,12,3"},
       on({answer("POST", "/history", set),
           {"GET", "/v1/volumes/12/history/progress", JsonReply(500, {{"error", "busy"}})}}),
       {kList, sent("POST", "/history", policy), read("/history/progress")},
       0,
       "retention policy of v: 30,36,14,8,12,3\n",
       "",
       follow},
      {"nothing on standard error in json",
       {"history", "set", "v", "30,36,14,8,12,3", "-o", "json"},
       on({answer("POST", "/history", set)}),
       {kList, sent("POST", "/history", policy)},
       0,
       "{\n  \"output\": \"retention policy of v: 30,36,14,8,12,3\"\n}\n"},
  };
  RunCases(cases);
}

TEST_F(PastTest, Collapse) {
  const std::string path = "/v1/volumes/7/history/collapse";
  const Want look{"GET", path};
  const Want post{"POST", path, Json{{"confirm", "photos"}}.dump()};
  const std::string confirmation = "Every restore point of photos up to an hour ago goes.";
  const Json clear = {{"confirmation", confirmation + "\n"}, {"blockers", Json::array()}};
  const Json blocked = {{"confirmation", confirmation},
                        {"blockers",
                         {{{"message", "A restore from it is running."}},
                          {{"message", "A view of it is open."}}}}};
  const Json oneBlocker = {{"confirmation", confirmation},
                           {"blockers", {{{"message", "A restore from it is running."}}}}};
  const Route get{"GET", path, JsonReply(200, clear)};
  const Route done{"POST", path, JsonReply(200, {{"before", "2026-09-20T08:00:00Z"}})};
  const Route idle{"GET", "/v1/volumes/7/history/progress", JsonReply(200, {{"summary", ""}})};
  const std::string prompt = confirmation + "\nVolume name: ";
  const std::string collapsed =
      "the history of photos is being collapsed up to 2026-09-20 10:00 ABC. The space returns "
      "over the following days.\n";
  const std::string follow = W("Follow it with: velx history progress photos --watch\n");
  const std::string wrongName = failure("that is not the volume's name. Nothing was changed.");
  const Case cases[] = {
      {"a dry run without blockers",
       {"history", "collapse", "photos", "--dry-run"},
       on({get}),
       {kList, look},
       0,
       confirmation + "\n"},
      {"a dry run with a blocker",
       {"history", "collapse", "photos", "--dry-run"},
       on({{"GET", path, JsonReply(200, oneBlocker)}}),
       {kList, look},
       5,
       confirmation + "\nNot now: A restore from it is running.\n",
       "",
       failure("nothing was changed")},
      {"a dry run in json prints the answer",
       {"history", "collapse", "photos", "--dry-run", "-o", "json"},
       on({{"GET", path, JsonReply(200, oneBlocker)}}),
       {kList, look},
       5,
       "{\n  \"blockers\": [\n    {\n      \"message\": \"A restore from it is running.\"\n    }\n  "
       "],\n  \"confirmation\": \"Every restore point of photos up to an hour ago goes.\"\n}\n",
       "",
       failure("nothing was changed")},
      {"blockers stop it before any question or change",
       {"history", "collapse", "photos"},
       on({{"GET", path, JsonReply(200, blocked)}}),
       {kList, look},
       5,
       "",
       "",
       failure("A restore from it is running. A view of it is open. Nothing was changed.")},
      {"the name typed on piped input",
       {"history", "collapse", "photos"},
       on({get, done, idle}),
       {kList, look, post, {"GET", "/v1/volumes/7/history/progress"}},
       0,
       collapsed,
       "",
       prompt + follow,
       "  photos  \n"},
      {"the name in another letter case",
       {"history", "collapse", "photos"},
       on({get, done}),
       {kList, look},
       5,
       "",
       "",
       prompt + wrongName,
       "Photos\n"},
      {"an empty input",
       {"history", "collapse", "photos"},
       on({get, done}),
       {kList, look},
       5,
       "",
       "",
       prompt + wrongName},
      {"--yes sends the name without asking",
       {"history", "collapse", "photos", "--yes"},
       on({get, done, idle}),
       {kList, look, post, {"GET", "/v1/volumes/7/history/progress"}},
       0,
       collapsed,
       "",
       follow,
       "something else\n"},
      {"a before that is no timestamp is shown as it came",
       {"history", "collapse", "photos", "--yes"},
       on({get, {"POST", path, JsonReply(200, {{"before", "an hour ago"}})}, idle}),
       {kList, look, post, {"GET", "/v1/volumes/7/history/progress"}},
       0,
       "the history of photos is being collapsed up to an hour ago. The space returns over the "
       "following days.\n",
       "",
       follow},
      {"json prints the answer and no hint",
       {"history", "collapse", "photos", "--yes", "-o", "json"},
       on({get, done}),
       {kList, look, post},
       0,
       "{\n  \"before\": \"2026-09-20T08:00:00Z\"\n}\n"},
  };
  RunCases(cases);
}

TEST_F(PastTest, Progress) {
  const Json running = {{"summary", "collecting: 120 versions examined"},
                        {"lines", {"30 deleted so far", 2, "held until 2026-09-24"}},
                        {"active", true},
                        {"state", "running"}};
  const Json finished = {{"summary", "finished: 1.2 GB freed"}, {"active", false},
                         {"state", "finished"}};
  const Json failed = {{"summary", "stopped"}, {"active", false}, {"state", "failed"}};
  const Want pass = read("/history/progress");
  const std::string collector =
      failure("the collector stopped; it tries again at its next hourly run");
  const Case cases[] = {
      {"nothing asked for",
       {"history", "progress", "v"},
       on({answer("GET", "/history/progress", {{"summary", ""}, {"lines", {"ignored"}}})}),
       {kList, pass},
       0,
       "Nothing to report: no collapse or retention change has been asked for.\n"},
      {"one pass without --watch, also while active",
       {"history", "progress", "v"},
       on({answer("GET", "/history/progress", running)}),
       {kList, pass},
       0,
       "collecting: 120 versions examined\n  30 deleted so far\n  2\n  held until 2026-09-24\n"},
      {"--watch repeats while active and stops on the first pass that is not",
       {"history", "progress", "v", "--watch"},
       on({Sequence("GET", "/v1/volumes/12/history/progress",
                    {JsonReply(200, {{"summary", "pass 1"}, {"active", true}}),
                     JsonReply(200, {{"summary", "pass 2"}, {"active", true}}), JsonReply(200, finished),
                     JsonReply(200, {{"summary", "never read"}})})}),
       {kList, pass, pass, pass},
       0,
       "pass 1\npass 2\nfinished: 1.2 GB freed\n"},
      {"an active that is not a boolean ends the watch",
       {"history", "progress", "v", "--watch"},
       on({answer("GET", "/history/progress", {{"summary", "pass 1"}, {"active", "yes"}})}),
       {kList, pass},
       0,
       "pass 1\n"},
      {"a failed collector without --watch",
       {"history", "progress", "v"},
       on({answer("GET", "/history/progress", failed)}),
       {kList, pass},
       5,
       "stopped\n",
       "",
       collector},
      {"a failed collector at the end of a watch, one json document per pass",
       {"history", "progress", "v", "--watch", "-o", "json"},
       on({Sequence("GET", "/v1/volumes/12/history/progress",
                    {JsonReply(200, {{"active", true}}), JsonReply(200, failed)})}),
       {kList, pass, pass},
       5,
       "{\n  \"active\": true\n}\n"
       "{\n  \"active\": false,\n  \"state\": \"failed\",\n  \"summary\": \"stopped\"\n}\n",
       "",
       collector},
      {"a failing pass in the middle of a watch is the command's error",
       {"history", "progress", "v", "--watch"},
       on({Sequence("GET", "/v1/volumes/12/history/progress",
                    {JsonReply(200, {{"summary", "pass 1"}, {"active", true}}),
                     JsonReply(404, {{"detail", "no such volume"}})})}),
       {kList, pass, pass},
       4,
       "pass 1\n",
       "",
       failure("not found: no such volume")},
  };
  RunCases(cases);
}

TEST_F(PastTest, SnapshotCreate) {
  const Json made = {{"output", "snapshot before-upgrade of v"},
                     {"kept_until", "2026-10-20T08:00:00Z"}};
  const Case cases[] = {
      {"a bad label before anything else",
       {"snapshot", "create", "nope", "--label", "a/b"},
       on(),
       {},
       2,
       "",
       "",
       failure("--label \"a/b\": letters, digits, space, . _ and - only, up to 128 characters")},
      {"no label sends the empty one",
       {"snapshot", "create", "v"},
       on({answer("POST", "/snapshots", {{"output", "snapshot of v"}, {"kept_until", nullptr}})}),
       {kList, sent("POST", "/snapshots", {{"label", ""}})},
       0,
       "snapshot of v\n"},
      {"the label, and until when it is kept",
       {"snapshot", "create", "v", "--label", "before upgrade_1.2"},
       on({answer("POST", "/snapshots", made)}),
       {kList, sent("POST", "/snapshots", {{"label", "before upgrade_1.2"}})},
       0,
       "snapshot before-upgrade of v\nkept until 2026-10-20 10:00\n"},
      {"json prints the answer alone",
       {"snapshot", "create", "v", "-o", "json"},
       on({answer("POST", "/snapshots", made)}),
       {kList, sent("POST", "/snapshots", {{"label", ""}})},
       0,
       "{\n  \"kept_until\": \"2026-10-20T08:00:00Z\",\n  \"output\": \"snapshot before-upgrade of "
       "v\"\n}\n"},
  };
  RunCases(cases);
}

const Json kListed = Json::parse(R"({
  "snapshots": [
    {"timestamp": "2026-09-20T08:00:00Z", "label": "before-upgrade",
     "kept_until": "2026-10-20T08:00:00Z"},
    {"timestamp": "2026-09-01T06:30:00.5Z", "label": "", "kept_until": null},
    "not an object"],
  "deleted": [
    {"timestamp": "2026-08-01T00:00:00Z", "label": "old", "held_until": "2026-09-05T00:00:00Z"}]
})");

TEST_F(PastTest, SnapshotList) {
  const Case cases[] = {
      {"table", {"snapshot", "list", "v"}, on({answer("GET", "/snapshots", kListed)}),
       {kList, read("/snapshots")}, 0, "", "snapshot/list.table"},
      {"plain", {"snapshot", "list", "v", "-o", "plain"}, on({answer("GET", "/snapshots", kListed)}),
       {kList, read("/snapshots")}, 0, "", "snapshot/list.plain"},
      {"json", {"snapshot", "list", "v", "-o", "json"}, on({answer("GET", "/snapshots", kListed)}),
       {kList, read("/snapshots")}, 0, "", "snapshot/list.json"},
      {"still being listed: the notice, then the heads",
       {"snapshot", "list", "v"},
       on({answer("GET", "/snapshots", {{"snapshots", nullptr}, {"deleted", "none"}})}),
       {kList, read("/snapshots")},
       0,
       "the history of v is being listed now; try again in a minute\nTIME  LABEL  KEPT UNTIL\n"},
  };
  RunCases(cases);
}

TEST_F(PastTest, SnapshotDelete) {
  const Json twice = {{"snapshots",
                       {{{"timestamp", "2026-09-20T08:00:00Z"}, {"label", "before-upgrade"}},
                        {{"timestamp", "2026-09-21T08:00:00Z"}, {"label", "before-upgrade"}}}}};
  const Json deleted = {{"timestamp", "2026-09-01T06:30:00.5Z"},
                        {"held_until", "2026-10-05T00:00:00Z"},
                        {"kept_by", {{{"kind", "recovery"}, {"name", "v-old"}},
                                     {{"kind", "view"}, {"name", "yesterday"}}}}};
  const Want pickedUnlabelled = sent("POST", "/snapshots/delete",
                                     {{"timestamp", "2026-09-01T06:30:00.5Z"}});
  const std::string doneKeptBy =
      "deleted the snapshot of v from 2026-09-01 08:30; its data is held until 2026-10-05 "
      "02:00. Made from it, and keeping what they need: recovery v-old, view yesterday\n";
  const Route listed = answer("GET", "/snapshots", kListed);
  const Route plain = answer("POST", "/snapshots/delete",
                             {{"timestamp", "2026-09-20T08:00:00Z"}, {"held_until", "2026-10-25T08:00:00Z"}});
  const std::string question =
      "Delete snapshot before-upgrade of v from 2026-09-20 10:00? It cannot be opened or "
      "restored from afterwards. Type yes: ";
  const Case cases[] = {
      {"two snapshots with the label",
       {"snapshot", "delete", "v", "before-upgrade"},
       on({answer("GET", "/snapshots", twice)}),
       {kList, read("/snapshots")},
       2,
       "",
       "",
       failure("2 snapshots are labelled \"before-upgrade\"; name one by its time: "
               "2026-09-20T08:00:00Z, 2026-09-21T08:00:00Z")},
      {"a time that differs only in its fraction, sent as listed",
       {"snapshot", "delete", "v", "2026-09-01T06:30:00Z", "--yes"},
       on({listed, answer("POST", "/snapshots/delete", deleted)}),
       {kList, read("/snapshots"), pickedUnlabelled},
       0,
       doneKeptBy},
      {"the same second in another zone",
       {"snapshot", "delete", "v", "2026-09-01T08:30:00.999+02:00", "--yes"},
       on({listed, answer("POST", "/snapshots/delete", deleted)}),
       {kList, read("/snapshots"), pickedUnlabelled},
       0,
       doneKeptBy},
      {"no such label or second",
       {"snapshot", "delete", "v", "x", "--yes"},
       on({listed}),
       {kList, read("/snapshots")},
       4,
       "",
       "",
       failure("no snapshot \"x\" (see: velx snapshot list)")},
      {"a deleted snapshot's time is no match",
       {"snapshot", "delete", "v", "2026-08-01T00:00:00Z", "--yes"},
       on({listed}),
       {kList, read("/snapshots")},
       4,
       "",
       "",
       failure("no snapshot \"2026-08-01T00:00:00Z\" (see: velx snapshot list)")},
      {"YES is not yes",
       {"snapshot", "delete", "v", "before-upgrade"},
       on({listed, plain}),
       {kList, read("/snapshots")},
       5,
       "",
       "",
       question + failure("not confirmed. Nothing was changed."),
       "YES\n"},
      {"yes typed on piped input",
       {"snapshot", "delete", "v", "before-upgrade"},
       on({listed, plain}),
       {kList, read("/snapshots"),
        sent("POST", "/snapshots/delete", {{"timestamp", "2026-09-20T08:00:00Z"}})},
       0,
       "deleted the snapshot of v from 2026-09-20 10:00; its data is held until 2026-10-25 10:00\n",
       "",
       question,
       " yes \n"},
      {"an unlabelled snapshot is asked about as the snapshot",
       {"snapshot", "delete", "v", "2026-09-01T06:30:00.5Z"},
       on({listed}),
       {kList, read("/snapshots")},
       5,
       "",
       "",
       "Delete the snapshot of v from 2026-09-01 08:30? It cannot be opened or restored from "
       "afterwards. Type yes: " +
           failure("not confirmed. Nothing was changed.")},
  };
  RunCases(cases);
}

TEST(ParseInstant, TakesRFC3339WithAZoneAndUpToNanoseconds) {
  for (const char* text : {"2026-09-20T08:00:00Z", "2026-09-20T08:00:00.123456789Z",
                           "2026-09-20T10:00:00+02:00", "2026-09-20T01:30:00-06:30"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(parseInstant(text));
  }
  for (const char* text :
       {"2026-09-20T08:00:00", "2026-09-20 08:00:00Z", "2026-09-20T08:00:00.1234567890Z",
        "2026-09-20T08:00:00,5Z", "2026-13-20T08:00:00Z", "6h", ""}) {
    SCOPED_TRACE(text);
    try {
      parseInstant(text);
      ADD_FAILURE() << "read as an instant";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "not an instant: \"" + std::string(text) + "\"");
    }
  }
}

}  // namespace
}  // namespace velx::cmd::pasttest
