/*
 * Runs the hub administration commands against a scripted control plane and checks exit code,
 * output and the requests sent. Most tests fill a table of cases for RunCases, where each case
 * lists the answers to give and the requests to expect. Commands that take a hub fetch the hub
 * list and turn the argument into an id before they act on it, so their cases begin with kList or
 * a smaller fleet and expect kListed first. The last three tests call Run directly, for a slow
 * answer and for names holding shell or terminal control characters.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using testing::Args;
using testing::Case;
using testing::JsonReply;
using testing::Reply;
using testing::Route;
using testing::W;
using testing::Want;
using Json = base::Json;

// The saved profile holds a token, so commands get as far as their requests; QuestionsComeFirst
// replaces it with one that has none.
class HubsTest : public testing::CommandTest {
 public:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "tok_op", true, "op@example.test");
  }
};

// One fleet with every kind of row the hub table knows.
const Json kFleet = Json::parse(R"({"hubs": [
    {"id": 1, "name": "hub-a", "address": "hub-a.example.com", "role": "primary",
     "hub_version": "1.4.2", "hardware_ack": "2026-01-05", "last_health_ok": true,
     "wg_peers": 4, "wg_peers_recent": 3.7, "serving_nobody": true, "enabled": true,
     "lag_s": 0, "disk_free_kb": 1500},
    {"id": 2, "name": "hub-b", "address": "203.0.113.7", "role": "replica",
     "hub_version": "1.4.2", "hardware_ack": "", "last_health_ok": false, "pass_failing": true,
     "retiring": {}, "enabled": true, "lag_s": 12.5, "disk_free_kb": 0.5},
    {"id": 3, "name": "hub-c", "address": "hub-c.example.com", "role": "replica",
     "onboard_state": "key pinned", "retiring": {"step": "wipe"}, "enabled": false,
     "wg_peers": 9},
    {"id": 4, "name": "hub-d", "role": "primary", "wg_peers": "4", "last_health_ok": "yes"},
    {"id": 5, "name": "hub-e", "role": "primary", "wg_peers": 4},
    "not an object"]})");

// The full fleet, for tests that need a known id: hub-b is 2 and hub-c is 3, which the paths in
// the action and remove cases rely on.
const Route kList{"GET", "/v1/admin/hubs", JsonReply(200, kFleet)};
// The hub list request. In a command that acts on a hub, a case expecting this alone shows that
// the command stopped before changing anything.
const Want kListed{"GET", "/v1/admin/hubs"};

TEST_F(HubsTest, HubTable) {
  const Json none = {{"hubs", Json::array()}};
  const Route empty{"GET", "/v1/admin/hubs", JsonReply(200, none)};
  // The notice goes to stdout after the table. hub-a brings it on, being a primary with
  // serving_nobody true; quiet and plain leave it out.
  const std::string nobody =
      "hub-a is primary and no peer has shaken hands in 3 minutes: appliances cannot reach it -- "
      "check inbound UDP 51820 into that host\n";
  // In hub-a's row 3.7 recent peers of 4 are cut to 3/4, not rounded up, and 1500 kB free reads
  // 1.5 MB, so the step is 1000. The acknowledgement date becomes "hw accepted". hubs as an
  // object, or an answer that is a plain text, is treated like an empty fleet with code 0. For an
  // empty fleet the table prints the hint, plain prints nothing and json prints the answer.
  const Case cases[] = {
      {"table, stray words ignored", {"admin", "hubs", "list", "x"}, {kList}, {kListed}, 0, "",
       "admin/hubs_list.table"},
      {"plain has no notice", {"admin", "hub", "list", "-o", "plain"}, {kList}, {kListed}, 0, "",
       "admin/hubs_list.plain"},
      {"json is the answer", {"admin", "hubs", "list", "-o", "json"}, {kList}, {kListed}, 0, "",
       "admin/hubs_list.json"},
      {"quiet keeps the table, not the notice", {"-q", "admin", "hubs", "list"},
       {{"GET", "/v1/admin/hubs",
         JsonReply(200, {{"hubs", {kFleet["hubs"][0]}}})}},
       {kListed}, 0,
       "ID  NAME   ADDRESS            ROLE     BUILD                HEALTH  SERVING     ENABLED  "
       "LAG S  FREE\n"
       "1   hub-a  hub-a.example.com  primary  1.4.2 (hw accepted)  ok      3/4 NOBODY  yes      "
       "0      1.5 MB\n"},
      {"one primary serving nobody", {"admin", "hubs", "list"},
       {{"GET", "/v1/admin/hubs", JsonReply(200, {{"hubs", {kFleet["hubs"][0]}}})}}, {kListed},
       0,
       "ID  NAME   ADDRESS            ROLE     BUILD                HEALTH  SERVING     ENABLED  "
       "LAG S  FREE\n"
       "1   hub-a  hub-a.example.com  primary  1.4.2 (hw accepted)  ok      3/4 NOBODY  yes      "
       "0      1.5 MB\n" +
           nobody},
      {"an empty fleet", {"admin", "hubs", "list"}, {empty}, {kListed}, 0,
       W("no hubs; start with `velx admin hubs bootstrap --address <host>`\n")},
      {"an empty fleet, plain", {"admin", "hubs", "list", "-o", "plain"}, {empty}, {kListed}, 0,
       ""},
      {"an empty fleet, json", {"admin", "hubs", "list", "-o", "json"}, {empty}, {kListed}, 0,
       "{\n  \"hubs\": []\n}\n"},
      {"hubs that is no list", {"admin", "hubs", "list"},
       {{"GET", "/v1/admin/hubs", JsonReply(200, {{"hubs", {{"id", 1}}}})}}, {kListed}, 0,
       W("no hubs; start with `velx admin hubs bootstrap --address <host>`\n")},
      {"an answer that is no object", {"admin", "hubs", "list"},
       {{"GET", "/v1/admin/hubs", JsonReply(200, "hubs")}}, {kListed}, 0,
       W("no hubs; start with `velx admin hubs bootstrap --address <host>`\n")},
  };
  RunCases(cases);
}

TEST_F(HubsTest, ReplicationTable) {
  // hub-b and hub-d are failing replicas with a detail, and each gets a note. hub-c and hub-e have
  // no failing pass, hub-e gives lag_is_true as a text, and the last entry is an array instead of
  // an object.
  const Json answer = Json::parse(R"({"hubs": [
      {"name": "hub-a", "role": "primary", "lag_s": 3, "pass_failing": true},
      {"name": "hub-b", "role": "replica", "lag_s": 12.5, "lag_is_true": true,
       "pending_bytes": 1500000, "speed_bps": 2500, "eta_s": 600.7, "repl_pct": 99.9,
       "pass_failing": true, "last_pass_detail": "delete guard: 41% of 1200 objects"},
      {"name": "hub-c", "role": "replica", "last_pass_result": "accepted"},
      {"name": "hub-d", "role": "replica", "lag_s": 0, "pass_failing": true,
       "last_pass_detail": "timeout"},
      {"name": "hub-e", "role": "replica", "lag_is_true": "yes", "last_pass_result": "ok"},
      []]})");
  const Route repl{"GET", "/v1/admin/hubs/replication", JsonReply(200, answer)};
  const std::vector<Want> sent = {{"GET", "/v1/admin/hubs/replication"}};
  // The end of the table output, in the order of the answer. hub-b's detail names the delete
  // guard, so the command to accept the deletions follows it; hub-d's timeout gets no such hint.
  const std::string guard = "hub-b: delete guard: 41% of 1200 objects\n" +
                            W("  if the primary really shrank: velx admin hubs accept-deletions "
                              "hub-b\n") +
                            "hub-d: timeout\n";
  // The json case expects the answer and nothing more, so a note printed there would fail it. The
  // plain row for hub-d shows how gaps come out: lag 0 stays 0, a missing lag_is_true reads no,
  // and the four missing figures are empty cells between tabs.
  const Case cases[] = {
      {"table, notes and the hint after it", {"admin", "hubs", "replication"}, {repl}, sent, 0,
       "", "admin/hubs_replication.table"},
      {"json: the answer alone", {"admin", "hubs", "replication", "-o", "json"}, {repl}, sent, 0,
       answer.dump(2) + "\n"},
      {"quiet: no notes", {"-q", "admin", "hubs", "replication", "-o", "plain"},
       {{"GET", "/v1/admin/hubs/replication", JsonReply(200, {{"hubs", {answer["hubs"][3]}}})}},
       sent, 0, "hub-d\treplica\t0\tno\t\t\t\t\tFAILED: timeout\n"},
  };
  RunCases(cases);
  // The notes follow the table in table format only.
  cp().Route("GET", "/v1/admin/hubs/replication", JsonReply(200, answer));
  // Checked apart from the golden file: ends_with states the exact notes and that nothing follows
  // them.
  testing::Outcome o = Run({"admin", "hubs", "replication"});
  EXPECT_TRUE(o.out.ends_with(guard)) << o.out;
  EXPECT_EQ(Run({"admin", "hubs", "replication", "-o", "plain"}).out.find("hub-d: timeout"),
            std::string::npos);
}

TEST_F(HubsTest, Resolver) {
  // hub-a's address is "3", which is also hub-b's id; hub-c's id is a fraction; the fourth entry
  // has a text for an id and no name; the fifth is no object.
  const Json fleet = Json::parse(R"({"hubs": [
      {"id": 7, "name": "hub-a", "address": "3"},
      {"id": 3, "name": "hub-b", "address": "hub-b.example.com"},
      {"id": 8.9, "name": "hub-c", "address": "hub-c.example.com"},
      {"id": "9", "address": "nameless.example.com"},
      42]})");
  const Route list{"GET", "/v1/admin/hubs", JsonReply(200, fleet)};
  auto polled = [](const std::string& id) {
    return Route{"POST", "/v1/admin/hubs/" + id + "/poll", JsonReply(200, {{"ok", true}})};
  };
  auto poll = [](const std::string& id) {
    return Want{"POST", "/v1/admin/hubs/" + id + "/poll", "null"};
  };
  // Entries are tried in list order, each by name, address and id, so "3" stops at hub-a through
  // its address and polls id 7. A match whose id is not a whole number (8.9, or the text "9") ends
  // with 1; no match ends with 4 and lists the known names, without the nameless hub. "07" matches
  // nothing because ids compare as written. The done message repeats the argument, hence "polled
  // 3". A wrong number of arguments is refused with 2 before the list is fetched.
  const Case cases[] = {
      {"an earlier address wins over an id", {"admin", "hubs", "poll", "3"}, {list, polled("7")},
       {kListed, poll("7")}, 0, "polled 3\n"},
      {"an id", {"admin", "hubs", "poll", "7"}, {list, polled("7")}, {kListed, poll("7")}, 0,
       "polled 7\n"},
      {"a name", {"admin", "hubs", "poll", "hub-b"}, {list, polled("3")}, {kListed, poll("3")}, 0,
       "polled hub-b\n"},
      {"an address; a fractional id is no id", {"admin", "hubs", "poll", "hub-c.example.com"},
       {list}, {kListed}, 1, "", "",
       W("velx: the control plane listed hub \"hub-c.example.com\" without a readable id\n")},
      {"an id text is no id", {"admin", "hubs", "remove", "9", "--yes"}, {list}, {kListed}, 1, "",
       "", W("velx: the control plane listed hub \"9\" without a readable id\n")},
      {"names compare byte for byte", {"admin", "hubs", "poll", "Hub-A"}, {list}, {kListed}, 4, "",
       "", W("velx: no hub \"Hub-A\" (known: hub-a, hub-b, hub-c)\n")},
      {"an id with a leading zero is no id", {"admin", "hubs", "poll", "07"}, {list}, {kListed}, 4,
       "", "", W("velx: no hub \"07\" (known: hub-a, hub-b, hub-c)\n")},
      {"an empty fleet", {"admin", "hubs", "poll", "x\"y"},
       {{"GET", "/v1/admin/hubs", JsonReply(200, {{"hubs", Json::array()}})}}, {kListed}, 4, "",
       "", W("velx: no hub \"x\\\"y\" (known: )\n")},
      {"two hubs", {"admin", "hubs", "build", "x"},
       {{"GET", "/v1/admin/hubs",
         JsonReply(200, {{"hubs", {{{"name", "hub-a"}}, {{"name", "hub-b"}}}}})}},
       {kListed}, 4, "", "", W("velx: no hub \"x\" (known: hub-a, hub-b)\n")},
      {"a hub argument is required", {"admin", "hubs", "poll"}, {}, {}, 2, "", "",
       W("velx: accepts 1 arg(s), received 0\n") + testing::UsageHint()},
      {"set-address takes two", {"admin", "hubs", "set-address", "hub-a"}, {}, {}, 2, "", "",
       W("velx: accepts 2 arg(s), received 1\n") + testing::UsageHint()},
  };
  RunCases(cases);
}

TEST_F(HubsTest, Onboarding) {
  const Route scan{"POST", "/v1/admin/hubs/scan",
                   JsonReply(200, {{"fingerprint", "SHA256:abc"}, {"key_type", "ed25519"}})};
  // The role in the answer picks the closing text: replica leads to addedText, primary to the
  // sentence about bootstrap or poll.
  const Route added{"POST", "/v1/admin/hubs", JsonReply(200, {{"id", 9}, {"role", "replica"}})};
  const Route primary{"POST", "/v1/admin/hubs", JsonReply(200, {{"id", 9}, {"role", "primary"}})};
  const Want scanned{"POST", "/v1/admin/hubs/scan", R"({"address":"hub-e.example.com","port":22})"};
  // The fingerprint is the one the scan returned or --fingerprint gave; the cases use the same
  // value, so both ways expect this body. Port 22 is the default.
  const Want registered{
      "POST", "/v1/admin/hubs",
      R"({"address":"hub-e.example.com","fingerprint":"SHA256:abc","name":"hub-e","port":22})"};
  const std::string addedText = W(
      "added hub hub-e (id 9). If hub-e.example.com has not run the block from `velx admin hubs "
      "onboard-key --address hub-e.example.com` yet, do that first (the primary cannot log in "
      "without it). Then: `velx admin hubs build hub-e`\n");
  const Args add = {"admin", "hubs", "add", "--name", "hub-e", "--address", "hub-e.example.com"};
  auto with = [](Args args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  const Route fleet{"GET", "/v1/admin/hubs",
                    JsonReply(200, {{"hubs", {{{"id", 4}, {"name", "hub-a"}}}}})};
  const Route moved{"POST", "/v1/admin/hubs/4/address", JsonReply(200, {{"ok", true}})};
  // add runs scan, question and registration in that order, so a case that stops early expects
  // fewer requests: no terminal, or a no, leaves the scan alone and code 5. --yes skips the
  // question but still scans. --fingerprint skips both, which is why that case passes with neither
  // --yes nor a terminal. set-address takes the same steps after looking up the hub, but checks
  // the address first, so hub_z costs no request. preflight does no such check: a..b is sent on,
  // and the blank line ending its output is dropped.
  const Case cases[] = {
      {"scan", {"admin", "hubs", "scan", "--address", "hub-e.example.com", "--port", "2222"},
       {scan}, {{"POST", "/v1/admin/hubs/scan", R"({"address":"hub-e.example.com","port":2222})"}},
       0, "fingerprint: SHA256:abc\nkey_type:    ed25519\n"},
      {"scan without --address", {"admin", "hubs", "scan"}, {}, {}, 2, "", "",
       W("velx: --address is required\n")},
      {"scan of a bad address", {"admin", "hubs", "scan", "--address", "a..b"}, {}, {}, 2, "", "",
       W("velx: --address \"a..b\": a hostname or IP address\n")},
      {"add scans, asks and registers", add, {scan, added}, {scanned, registered}, 0, addedText,
       "", "Trust hub-e.example.com with SSH key SHA256:abc? [y/N] ", "y\n", true},
      {"add --yes registers without asking", with(add, {"--yes"}), {scan, primary},
       {scanned, registered}, 0,
       W("added hub hub-e (id 9) as the primary. If hub-e.example.com is not built yet: `velx "
         "admin hubs bootstrap --address hub-e.example.com`; if it is: `velx admin hubs poll "
         "hub-e`\n")},
      {"add without a terminal registers nothing", add, {scan}, {scanned}, 5, "", "",
       W("velx: Trust hub-e.example.com with SSH key SHA256:abc? (add --yes to confirm "
         "non-interactively)\n")},
      {"add refused at the terminal", add, {scan}, {scanned}, 5, "", "",
       "Trust hub-e.example.com with SSH key SHA256:abc? [y/N] " + W("velx: cancelled\n"), "no\n",
       true},
      {"add --fingerprint sends no scan", with(add, {"--fingerprint", "SHA256:abc"}), {added},
       {registered}, 0, addedText},
      {"a scan without a fingerprint registers an empty key", with(add, {"--port", "2200"}),
       {{"POST", "/v1/admin/hubs/scan", JsonReply(200, {{"key_type", "ed25519"}})}, added},
       {{"POST", "/v1/admin/hubs/scan", R"({"address":"hub-e.example.com","port":2200})"},
        {"POST", "/v1/admin/hubs",
         R"({"address":"hub-e.example.com","fingerprint":"","name":"hub-e","port":2200})"}},
       0, addedText, "", "Trust hub-e.example.com with SSH key ? [y/N] ", "y\n", true},
      {"a failed scan ends add", with(add, {"-y"}),
       {{"POST", "/v1/admin/hubs/scan", JsonReply(502, {{"detail", "no route to host"}})}},
       {scanned}, 1, "", "",
       W("velx: API error 502 on /v1/admin/hubs/scan: no route to host\n")},
      {"add without --name", {"admin", "hubs", "add", "--address", "hub-e.example.com"}, {}, {}, 2,
       "", "", W("velx: --name and --address are required\n")},
      {"set-address scans port 22, asks and moves",
       {"admin", "hubs", "set-address", "hub-a", "203.0.113.25"},
       {fleet, scan, moved},
       {kListed,
        {"POST", "/v1/admin/hubs/scan", R"({"address":"203.0.113.25","port":22})"},
        {"POST", "/v1/admin/hubs/4/address",
         R"({"address":"203.0.113.25","fingerprint":"SHA256:abc"})"}},
       0, "hub-a moved to 203.0.113.25 and re-pinned\n", "",
       "Move hub-a to 203.0.113.25, whose SSH key is SHA256:abc? [y/N] ", "yes\n", true},
      {"set-address --fingerprint sends no scan",
       {"admin", "hubs", "set-address", "4", "203.0.113.25", "--fingerprint", "SHA256:x"},
       {fleet, moved},
       {kListed, {"POST", "/v1/admin/hubs/4/address",
                  R"({"address":"203.0.113.25","fingerprint":"SHA256:x"})"}},
       0, "4 moved to 203.0.113.25 and re-pinned\n"},
      {"a failed scan ends set-address", {"admin", "hubs", "set-address", "hub-a", "hub-z", "-y"},
       {fleet, {"POST", "/v1/admin/hubs/scan", JsonReply(400, {{"detail", "unreachable"}})}},
       {kListed, {"POST", "/v1/admin/hubs/scan", R"({"address":"hub-z","port":22})"}}, 1, "", "",
       W("velx: API error 400 on /v1/admin/hubs/scan: unreachable\n")},
      {"set-address checks the address before resolving",
       {"admin", "hubs", "set-address", "hub-a", "hub_z"}, {}, {}, 2, "", "",
       W("velx: --address \"hub_z\": a hostname or IP address\n")},
      {"preflight prints the text; no host check",
       {"admin", "hubs", "preflight", "--address", "a..b", "--rebuild"},
       {{"POST", "/v1/admin/hubs/preflight", JsonReply(200, {{"output", "OK  dns\nFAIL udp\n\n"}})}},
       {{"POST", "/v1/admin/hubs/preflight", R"({"address":"a..b","rebuild":true})"}}, 0,
       "OK  dns\nFAIL udp\n"},
  };
  RunCases(cases);
}

const Json kOnboard = {{"prep_command", "sudo install-key # velx\nsudo done"},
                       {"pubkey", "ssh-ed25519 AAAA onboard"}};

TEST_F(HubsTest, OnboardKey) {
  const Route key{"GET", "/v1/admin/hubs/onboard-key", JsonReply(200, kOnboard)};
  // An answer without prep_command: the key is still printed, and the notice says what to do with
  // it by hand.
  const Route old{"GET", "/v1/admin/hubs/onboard-key", JsonReply(200, {{"pubkey", "ssh-ed25519 K"}})};
  const std::vector<Want> sent = {{"GET", "/v1/admin/hubs/onboard-key"}};
  // The request is the same with and without --address: the address is checked and put into the
  // printed steps on this side. Quiet keeps what the command was asked for, the steps or the key,
  // and drops the notice about the absent block. --key-only reduces the output to pubkey, also
  // when a block is there.
  const Case cases[] = {
      {"the steps name <address>", {"admin", "hubs", "onboard-key"}, {key}, sent, 0, "",
       "admin/hubs_onboard_key"},
      {"an address fills them, also under --quiet",
       {"-q", "admin", "hubs", "onboard-key", "--address", "hub-e.example.com"}, {key}, sent, 0, "",
       "admin/hubs_onboard_key_address"},
      {"json: the answer and no block", {"admin", "hubs", "onboard-key", "-o", "json"}, {key},
       sent, 0, kOnboard.dump(2) + "\n"},
      {"--key-only", {"-q", "admin", "hubs", "onboard-key", "--key-only"}, {key}, sent, 0,
       "ssh-ed25519 AAAA onboard\n"},
      {"no paste block: the key and the notice", {"admin", "hubs", "onboard-key"}, {old}, sent, 0,
       "ssh-ed25519 K\nthe control plane returned no paste block (API older than CLI 1.0.17); "
       "authorise this key on the new machine as vorlane and give vorlane passwordless sudo\n"},
      {"no paste block, quiet: the key alone", {"-q", "admin", "hubs", "onboard-key"}, {old},
       sent, 0, "ssh-ed25519 K\n"},
      {"a bad address", {"admin", "hubs", "onboard-key", "--address", "hub e"}, {}, {}, 2, "", "",
       W("velx: --address \"hub e\": a hostname or IP address\n")},
  };
  RunCases(cases);
}

TEST_F(HubsTest, Builds) {
  // The one hub has id 5, so the name hub-e and the argument 5 lead to the same build path.
  const Route fleet{"GET", "/v1/admin/hubs",
                    JsonReply(200, {{"hubs", {{{"id", 5}, {"name", "hub-e"}}}}})};
  auto status = [](const Json& answer) {
    return Route{"GET", "/v1/admin/hubs/5/build", JsonReply(200, answer)};
  };
  const std::vector<Want> sent = {kListed, {"GET", "/v1/admin/hubs/5/build"}};
  // The keys are not in print order: the record starts with state, step, total and phase, then
  // comes log, then the parts of seed.
  const Json running = Json::parse(R"({"log": ["a", "b"], "phase": "packages", "step": 3,
      "total": 9, "state": "running", "seed": {"running": true, "text": "12 of 40"}})");
  // The phase begins with "failed: verify:", which selects other advice than a failure such as an
  // ssh error.
  const Json verify = {{"state", "failed"}, {"phase", "failed: verify: wg down"}};
  // Nested values print under dotted names, and the label column is as wide as the longest of
  // them, seed.running. While the seed runs, its text is repeated in a line of its own, which
  // quiet keeps; the closing sentence is what quiet drops. That sentence follows the state:
  // running, ok, none and failed each have their own. build sends force and rebuild both, with
  // false for the switch not given.
  const Case cases[] = {
      {"build sends both switches", {"admin", "hubs", "build", "hub-e", "--force"},
       {fleet, {"POST", "/v1/admin/hubs/5/build", JsonReply(200, {{"ok", true}})}},
       {kListed, {"POST", "/v1/admin/hubs/5/build", R"({"force":true,"rebuild":false})"}}, 0,
       W("build of hub-e started from the primary; follow with `velx admin hubs build-status "
         "hub-e`\n")},
      {"running, with the seed line", {"admin", "hubs", "build-status", "hub-e"},
       {fleet, status(running)}, sent, 0,
       "state:        running\nstep:         3\ntotal:        9\nphase:        packages\n"
       "log:          a,b\nseed.running: yes\nseed.text:    12 of 40\nseed: 12 of 40\n"
       "still building; run this again\n"},
      {"quiet keeps the record and the seed line", {"-q", "admin", "hubs", "build-status", "5"},
       {fleet, status({{"state", "running"}, {"seed", {{"running", true}, {"text", "1 of 2"}}}})},
       sent, 0,
       "state:        running\nseed.running: yes\nseed.text:    1 of 2\nseed: 1 of 2\n"},
      {"a seed that is not running", {"admin", "hubs", "build-status", "5", "-o", "plain"},
       {fleet, status({{"state", "x"}, {"seed", {{"running", false}, {"text", "t"}}}})}, sent, 0,
       "state\tx\nseed.running\tno\nseed.text\tt\n"},
      {"ok", {"admin", "hubs", "build-status", "hub-e"}, {fleet, status({{"state", "ok"}})}, sent,
       0, W("state: ok\nbuilt and enabled; `velx admin hubs list` shows its lag\n")},
      {"none", {"admin", "hubs", "build-status", "hub-e"}, {fleet, status({{"state", "none"}})},
       sent, 0,
       W("state: none\nno build known for hub-e; `velx admin hubs build hub-e` starts one\n")},
      {"failed verification", {"admin", "hubs", "build-status", "hub-e"}, {fleet, status(verify)},
       sent, 0,
       W("state: failed\nphase: failed: verify: wg down\nthe build is NOT done: hub-e could not "
         "take over as built. The checks that failed are in the phase above. Fix them on the "
         "machine, then `velx admin hubs build hub-e --rebuild`\n")},
      {"failed otherwise", {"admin", "hubs", "build-status", "hub-e"},
       {fleet, status({{"state", "failed"}, {"phase", "ssh: permission denied"}})}, sent, 0,
       W("state: failed\nphase: ssh: permission denied\nthe log above says why. Cannot log in: "
         "run the block from `velx admin hubs onboard-key` on the machine; already runs a hub: "
         "`velx admin hubs build hub-e --rebuild`; then build again\n")},
      {"json: the answer alone", {"admin", "hubs", "build-status", "hub-e", "-o", "json"},
       {fleet, status(running)}, sent, 0, running.dump(2) + "\n"},
  };
  RunCases(cases);
}

TEST_F(HubsTest, Bootstrap) {
  const Json fresh = {{"resolves", true},
                      {"prep_command", "curl -fsS https://cp.example.com/p | sh  # velx"},
                      {"command", "make bootstrap HOST=hub-a.example.com  # velx"},
                      {"build", {{"state", "failed"}}}};
  // The route has no query, so it answers with and without rebuild; the expected request is what
  // checks the query.
  auto answering = [](const Json& answer) {
    return Route{"GET", "/v1/admin/hubs/bootstrap", JsonReply(200, answer)};
  };
  const Want asked{"GET", "/v1/admin/hubs/bootstrap?address=hub-a.example.com"};
  // No resolves key here: the hub is built, and an absent key is not taken for false.
  const Json done = Json::parse(R"({"build": {"state": "ok", "hub": {"name": "hub-a",
      "role": "primary", "id": 1}}})");
  const Args boot = {"admin", "hubs", "bootstrap", "--address", "hub-a.example.com"};
  // resolves false ends with 2, except under -o json, which prints the answer and ends with 0. An
  // answer with neither a prep_command nor a finished build ends with 1; the state ok needs no
  // key, since the build is over. --start switches from GET to POST: the rebuild choice moves from
  // the query, where it is absent unless set, to a boolean in the body, and a missing name is sent
  // empty and printed as <name>.
  const Case cases[] = {
      {"the paste block, the by-hand command and the build's state", boot, {answering(fresh)},
       {asked}, 0, "", "admin/hubs_bootstrap"},
      {"quiet keeps the block, not the notice; --rebuild asks for a fresh key",
       {"-q", "admin", "hubs", "bootstrap", "--address", "hub-a.example.com", "--rebuild"},
       {answering({{"prep_command", "paste me"}})},
       {{"GET", "/v1/admin/hubs/bootstrap?address=hub-a.example.com&rebuild=true"}}, 0, "",
       "admin/hubs_bootstrap_quiet"},
      {"an address that does not resolve", boot, {answering({{"resolves", false}})}, {asked}, 2,
       "", "",
       W("velx: hub-a.example.com does not resolve -- check the spelling; a key minted for the "
         "wrong name is one the build cannot use\n")},
      {"json prints the answer even when it does not resolve",
       {"admin", "hubs", "bootstrap", "--address", "hub-a.example.com", "-o", "json"},
       {answering({{"resolves", false}})}, {asked}, 0, "{\n  \"resolves\": false\n}\n"},
      {"built: the registered sentence and the --rebuild hint", boot, {answering(done)}, {asked},
       0,
       W("hub-a.example.com is built; its provisioning key was revoked there and deleted here. "
         "Registered as the primary `hub-a` (id 1) -- nothing to add: `velx admin hubs list`, "
         "`velx admin hubs poll hub-a`. To reinstall it from scratch: `velx admin hubs bootstrap "
         "--address hub-a.example.com --rebuild`\n")},
      {"no provisioning key from an old control plane", boot,
       {answering({{"resolves", true}, {"build", {{"state", "none"}}}})}, {asked}, 1, "", "",
       W("velx: the control plane returned no provisioning key for hub-a.example.com -- an API "
         "older than CLI 1.0.15? use the dashboard's first-hub page\n")},
      {"--start without --name", {"admin", "hubs", "bootstrap", "--address", "hub-a.example.com",
       "--start"},
       {{"POST", "/v1/admin/hubs/bootstrap", JsonReply(200, {{"started", true}})}},
       {{"POST", "/v1/admin/hubs/bootstrap",
         R"({"address":"hub-a.example.com","name":"","rebuild":false})"}},
       0,
       W("bootstrap build started on hub-a.example.com; when it finishes the hub registers itself "
         "as the primary, <name>. Follow with `velx admin hubs bootstrap-status --address "
         "hub-a.example.com`\n")},
      {"--start --name --rebuild", {"admin", "hubs", "bootstrap", "--address", "hub-a.example.com",
       "--start", "--name", "hub-a", "--rebuild"},
       {{"POST", "/v1/admin/hubs/bootstrap", JsonReply(200, {{"name", "hub-a"}})}},
       {{"POST", "/v1/admin/hubs/bootstrap",
         R"({"address":"hub-a.example.com","name":"hub-a","rebuild":true})"}},
       0,
       W("bootstrap build started on hub-a.example.com; when it finishes the hub registers itself "
         "as the primary, hub-a. Follow with `velx admin hubs bootstrap-status --address "
         "hub-a.example.com`\n")},
      {"bootstrap without --address", {"admin", "hubs", "bootstrap", "--start"}, {}, {}, 2, "", "",
       W("velx: --address is required\n")},
  };
  RunCases(cases);
}

TEST_F(HubsTest, BootstrapStatusAndForget) {
  // An IPv6 address goes into the path as one segment.
  const std::string path = "/v1/admin/hubs/bootstrap/2001:db8::7";
  auto status = [&](const Json& answer) { return Route{"GET", path, JsonReply(200, answer)}; };
  const Args args = {"admin", "hubs", "bootstrap-status", "--address", "2001:db8::7"};
  const std::vector<Want> sent = {{"GET", path}};
  // state ok with a hub that has no name means built but not registered, so the advice is to add
  // it from the primary. running adds no sentence here, unlike build-status, which asks to run it
  // again. Forgetting gets an answer with an empty body: the done message does not need one, and
  // -o json prints an object with ok true in its place.
  const Case cases[] = {
      {"ok, and the hub has no name", args,
       {status({{"state", "ok"}, {"hub", {{"role", "primary"}}}})}, sent, 0,
       W("state:    ok\nhub.role: primary\nbuilt. Not registered: a primary is already "
         "registered, and a bootstrap builds a FIRST hub. A further hub is built from the primary "
         "instead: `velx admin hubs add --name <name> --address 2001:db8::7` then `velx admin "
         "hubs build <name>`.\n")},
      {"none", args, {status({{"state", "none"}})}, sent, 0,
       W("state: none\nno build known for 2001:db8::7; start with `velx admin hubs bootstrap "
         "--address 2001:db8::7`\n")},
      {"failed", args, {status({{"state", "failed"}, {"step", 4}, {"total", 9}})}, sent, 0,
       W("state: failed\nstep:  4\ntotal: 9\nthe log above says why; fix it and run `velx admin "
         "hubs bootstrap --address 2001:db8::7 --start` again (the key stays until the build "
         "succeeds), or `bootstrap-forget` to start over\n")},
      {"running: the record alone", args, {status({{"state", "running"}})}, sent, 0,
       "state: running\n"},
      {"without --address", {"admin", "hubs", "bootstrap-status"}, {}, {}, 2, "", "",
       W("velx: --address is required\n")},
      {"forget", {"admin", "hubs", "bootstrap-forget", "--address", "2001:db8::7"},
       {{"DELETE", path, Reply{200, "", {}, {}, {}}}}, {{"DELETE", path}}, 0,
       "forgot bootstrap of 2001:db8::7\n"},
      {"forget, json without an answer",
       {"admin", "hubs", "bootstrap-forget", "--address", "2001:db8::7", "-o", "json"},
       {{"DELETE", path, Reply{200, "", {}, {}, {}}}}, {{"DELETE", path}}, 0,
       "{\n  \"ok\": true\n}\n"},
  };
  RunCases(cases);
}

TEST_F(HubsTest, Actions) {
  // This helper and the next write id 2 into the path, so they fit cases that name hub-b or 2.
  auto post = [](const std::string& action, const Json& answer) {
    return Route{"POST", "/v1/admin/hubs/2/" + action, JsonReply(200, answer)};
  };
  // The list request comes first because each of these actions resolves its hub before it posts.
  auto sent = [](const std::string& action, const std::string& body) {
    return std::vector<Want>{kListed, {"POST", "/v1/admin/hubs/2/" + action, body}};
  };
  const Json ok = {{"ok", true}};
  // --accept-lag 0 is a real limit and is sent; leaving it out or giving -5 sends an empty object.
  // promote asks before it resolves, so ghost gets the question and fails after the yes. In the
  // answer, output goes before detail: a text replaces the done message without doubling its
  // newline, another type prints the whole answer, and null counts as absent. Otherwise a
  // non-empty detail is added after a colon, while an empty one, or an answer that is no object,
  // leaves the plain sentence.
  const Case cases[] = {
      {"promote without --accept-lag", {"admin", "hubs", "promote", "hub-b", "-y"},
       {kList, post("promote", ok)}, sent("promote", "{}"), 0,
       W("promotion of hub-b started; follow with `velx admin hubs promote-status`\n")},
      {"promote --accept-lag 0", {"admin", "hubs", "promote", "hub-b", "--accept-lag", "0", "-y"},
       {kList, post("promote", ok)}, sent("promote", R"({"accept_lag_s":0})"), 0,
       W("promotion of hub-b started; follow with `velx admin hubs promote-status`\n")},
      {"promote --accept-lag -5", {"admin", "hubs", "promote", "2", "--accept-lag=-5", "-y"},
       {kList, post("promote", ok)}, sent("promote", "{}"), 0,
       W("promotion of 2 started; follow with `velx admin hubs promote-status`\n")},
      {"promote asks before resolving", {"admin", "hubs", "promote", "ghost"}, {kList}, {kListed},
       4, "", "",
       "Promote ghost to primary? Every appliance repoints to it. [y/N] " +
           W("velx: no hub \"ghost\" (known: hub-a, hub-b, hub-c, hub-d, hub-e)\n"),
       "y\n", true},
      {"demote", {"admin", "hubs", "demote", "hub-b", "--peer", "hub-a.example.com"},
       {kList, post("demote", ok)}, sent("demote", R"({"peer_host":"hub-a.example.com"})"), 0,
       "demoted hub-b\n", "", "Demote hub-b to a replica of hub-a.example.com? [y/N] ", "y\n",
       true},
      {"enable", {"admin", "hubs", "enable", "hub-b"}, {kList, post("enable", ok)},
       sent("enable", R"({"enabled":true})"), 0, "updated hub-b\n"},
      {"enable --off", {"admin", "hubs", "enable", "hub-b", "--off"}, {kList, post("enable", ok)},
       sent("enable", R"({"enabled":false})"), 0, "updated hub-b\n"},
      {"accept-deletions", {"admin", "hubs", "accept-deletions", "hub-b", "--yes"},
       {kList, post("accept-deletions", ok)}, sent("accept-deletions", "null"), 0,
       "accepted deletions on hub-b\n"},
      {"poll with a detail", {"admin", "hubs", "poll", "hub-b"},
       {kList, post("poll", {{"detail", "<detail>"}})}, sent("poll", "null"), 0,
       "polled hub-b: <detail>\n"},
      {"poll with an empty detail", {"admin", "hubs", "poll", "hub-b"},
       {kList, post("poll", {{"detail", ""}})}, sent("poll", "null"), 0, "polled hub-b\n"},
      {"poll, json", {"admin", "hubs", "poll", "hub-b", "-o", "json"},
       {kList, post("poll", {{"detail", "fine"}})}, sent("poll", "null"), 0,
       "{\n  \"detail\": \"fine\"\n}\n"},
      {"rescan: an output text in place of the done message", {"admin", "hubs", "rescan", "hub-b"},
       {kList, post("rescan", {{"output", "key changed\n"}, {"detail", "x"}})},
       sent("rescan", "null"), 0, "key changed\n"},
      {"poll: an output that is no text prints the answer", {"admin", "hubs", "poll", "hub-b"},
       {kList, post("poll", {{"output", 3}, {"detail", "x"}})}, sent("poll", "null"), 0,
       "{\n  \"detail\": \"x\",\n  \"output\": 3\n}\n"},
      {"onboard-revoke: a null output is no output", {"admin", "hubs", "onboard-revoke", "hub-b"},
       {kList, post("onboard-revoke", {{"output", nullptr}})}, sent("onboard-revoke", "null"), 0,
       "revoked onboarding key for hub-b\n"},
      {"an answer that is no object", {"admin", "hubs", "rescan", "hub-b"},
       {kList, post("rescan", Json::array())}, sent("rescan", "null"), 0, "rescanned hub-b\n"},
  };
  RunCases(cases);

  // The JSON text null goes with a JSON content type.
  cp().Route("GET", "/v1/admin/hubs", JsonReply(200, kFleet));
  cp().Route("POST", "/v1/admin/hubs/2/poll", JsonReply(200, ok));
  ASSERT_EQ(Run({"admin", "hubs", "poll", "hub-b"}).code, 0);
  const auto polls = cp().Requests("POST", "/v1/admin/hubs/2/poll");
  // This has to stop the test on a mismatch, because reading polls[0] from an empty list is
  // undefined.
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].body, "null");
  EXPECT_EQ(polls[0].Header("Content-Type"), "application/json");
}

// With no token saved, the exit codes show the order of the checks. demote, accept-deletions and
// promote check their flags or ask first, ending with 2 or 5; scan and remove need a signed-in
// client first, so they end with 3 although scan lacks --address and remove was not confirmed.
TEST_F(HubsTest, QuestionsComeFirst) {
  // Overwrites the profile from SetUp with an empty token, so it has to come before the cases run.
  SaveProfile("default", "", true, "op@example.test");
  const Case cases[] = {
      {"demote without --peer, and no token", {"admin", "hubs", "demote", "hub-a"}, {}, {}, 2, "",
       "", W("velx: --peer is required\n")},
      {"accept-deletions without a terminal", {"admin", "hubs", "accept-deletions", "hub-a"}, {},
       {}, 5, "", "",
       W("velx: Let hub-a's next data pass delete whatever the primary no longer has? (add --yes "
         "to confirm non-interactively)\n")},
      {"promote refused", {"admin", "hubs", "promote", "hub-a"}, {}, {}, 5, "", "",
       "Promote hub-a to primary? Every appliance repoints to it. [y/N] " + W("velx: cancelled\n"),
       "n\n", true},
      {"the client comes before required flags elsewhere", {"admin", "hubs", "scan"}, {}, {}, 3,
       "", "", W("velx: not logged in: run `velx auth login` first\n")},
      {"and before the question of remove", {"admin", "hubs", "remove", "hub-a"}, {}, {}, 3, "",
       "", W("velx: not logged in: run `velx auth login` first\n")},
  };
  RunCases(cases);
}

TEST_F(HubsTest, RemoveAndPromoteStatus) {
  // The third step is a number and still prints as a line, "2". The word velx inside a step is the
  // server's text and stays as sent.
  const Route gone{"DELETE", "/v1/admin/hubs/3",
                   JsonReply(200, {{"steps", {"stop appliances", "wipe: `velx` gone", 2}}})};
  // remove looks the hub up before it asks, the reverse of promote, because the question shows
  // what was matched: asked by name it adds id and address, by address it adds id and name.
  // --force does not stand in for --yes, so that case still answers a question. The query puts
  // force before wipe although --wipe was typed first, and is missing when neither is set. An
  // empty line counts as no. promote-status ignores the extra word, prints null as an empty value
  // and joins a list with commas.
  const Case cases[] = {
      {"an unknown hub fails before the question", {"admin", "hubs", "remove", "ghost"}, {kList},
       {kListed}, 4, "", "",
       W("velx: no hub \"ghost\" (known: hub-a, hub-b, hub-c, hub-d, hub-e)\n")},
      // hub-d lists no address: an empty argument (an unset shell variable) must not name it.
      {"an empty argument names no hub", {"admin", "hubs", "remove", "", "--yes", "--wipe"},
       {kList}, {kListed}, 4, "", "",
       W("velx: no hub \"\" (known: hub-a, hub-b, hub-c, hub-d, hub-e)\n")},
      {"--force --wipe, steps written raw under --quiet",
       {"-q", "admin", "hubs", "remove", "hub-c", "--wipe", "--force"}, {kList, gone},
       {kListed, {"DELETE", "/v1/admin/hubs/3?force=1&wipe=1"}}, 0,
       "stop appliances\nwipe: `velx` gone\n2\n", "",
       "Remove hub hub-c (id 3, hub-c.example.com)? [y/N] ", "y\n", true},
      {"no switches, no query; no steps, nothing", {"admin", "hubs", "remove", "hub-c", "--yes"},
       {kList, {"DELETE", "/v1/admin/hubs/3", JsonReply(200, {{"removed", true}})}},
       {kListed, {"DELETE", "/v1/admin/hubs/3"}}, 0, ""},
      {"plain prints the answer", {"admin", "hubs", "remove", "hub-c", "--yes", "--wipe", "-o",
       "plain"}, {kList, gone}, {kListed, {"DELETE", "/v1/admin/hubs/3?wipe=1"}}, 0,
       "{\n  \"steps\": [\n    \"stop appliances\",\n    \"wipe: `velx` gone\",\n    2\n  ]\n}\n"},
      {"refused", {"admin", "hubs", "remove", "hub-c"}, {kList}, {kListed}, 5, "", "",
       "Remove hub hub-c (id 3, hub-c.example.com)? [y/N] " + W("velx: cancelled\n"), "\n",
       true},
      // "12" is hub 3's name and hub 12's id: the earlier name wins, and the question says so.
      {"the question names what was matched", {"admin", "hubs", "remove", "12"},
       {{"GET", "/v1/admin/hubs", JsonReply(200, Json::parse(R"({"hubs": [
           {"id": 3, "name": "12", "address": "https://hub-x.example.com"},
           {"id": 12, "name": "hub-l", "address": "hub-l.example.com"}]})"))}},
       {kListed}, 5, "", "",
       "Remove hub 12 (id 3, https://hub-x.example.com)? [y/N] " + W("velx: cancelled\n"), "n\n",
       true},
      {"by address, the name is named", {"admin", "hubs", "remove", "hub-c.example.com"}, {kList},
       {kListed}, 5, "", "",
       "Remove hub hub-c.example.com (id 3, hub-c)? [y/N] " + W("velx: cancelled\n"), "\n", true},
      {"promote-status prints every key sorted",
       {"admin", "hubs", "promote-status", "x"},
       {{"GET", "/v1/admin/hubs/promote-status",
         JsonReply(200, Json::parse(R"({"state": "running", "from": {"name": "hub-a"},
             "appliances": [1, 2], "at": null})"))}},
       {{"GET", "/v1/admin/hubs/promote-status"}}, 0,
       "appliances: 1,2\nat:         \nfrom.name:  hub-a\nstate:      running\n"},
  };
  RunCases(cases);
}

TEST_F(HubsTest, APromotionOutlivingTheTimeLimitNamesTheNextStep) {
  // The limit has to be set before Run. It is 1s and the delay below is 2.5s, so the POST cannot
  // be answered in time, while the list request has no delay and passes.
  env.Set("VELX_API_TIMEOUT", "1s");
  cp().Route("GET", "/v1/admin/hubs", JsonReply(200, kFleet));
  Reply slow = JsonReply(200, {{"ok", true}});
  slow.delay = std::chrono::milliseconds(2500);
  cp().Route("POST", "/v1/admin/hubs/2/promote", slow);
  testing::Outcome o = Run({"admin", "hubs", "promote", "hub-b", "--yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // The message names the limit, the method and the path with the resolved id 2, then how to see
  // what became of the promotion, since running out of time here does not stop it.
  EXPECT_EQ(o.err, W("velx: no answer from the control plane within 1s for POST "
                     "/v1/admin/hubs/2/promote. The promotion keeps running: `velx admin hubs "
                     "promote-status` shows it; `velx admin hubs list` the roles.\n"));
}

// The arguments a POSIX shell makes of the words after the command word of a printed command
// line, run in dir, so a command that a word smuggled in would leave its file there.
std::vector<std::string> shellWords(std::string_view line, const std::string& dir) {
  // printf repeats its format for each argument and ends each with a NUL, which no argument can
  // contain, so words with blanks or newlines stay apart. line goes in unquoted, because how the
  // shell splits and expands it is what is being tested. dir stands in single quotes and so must
  // not contain one.
  const std::string script = "cd '" + dir + "' && printf '%s\\0' " + std::string(line);
  FILE* sh = ::popen(script.c_str(), "r");  // sh -c script
  EXPECT_NE(sh, nullptr);
  // The function returns a value, so the ASSERT macros cannot be used here; EXPECT records the
  // failure and this return keeps fread away from a null stream.
  if (sh == nullptr) return {};
  std::string out;
  char buf[4096];
  // The byte count matters: the output holds NULs, and an append without n would stop at the first
  // one.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sh)) > 0;) out.append(buf, n);
  // pclose waits for the shell and gives its status; a line the shell cannot parse, such as one
  // with an open quote, fails here.
  EXPECT_EQ(::pclose(sh), 0) << script;
  std::vector<std::string> words;
  // Each word runs up to its NUL, so "poll", NUL, "a b", NUL gives the two words poll and a b. An
  // empty argument is kept as an empty word.
  for (std::size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos;
       start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  return words;
}

// The rest of out after the first `<command word> admin hubs <verb> `, to the end of that line
// less the closing text the notice puts after its command.
std::string printedCommand(const std::string& out, std::string_view verb, std::string_view closing) {
  const std::string start = W("velx admin hubs ") + std::string(verb) + " ";
  const std::size_t at = out.find(start);
  // Not found gives an empty text, which the caller treats as a failure.
  if (at == std::string::npos) return "";
  std::string line = out.substr(at + W("velx ").size());
  line = line.substr(0, line.find('\n'));
  // The closing backquote belongs to the sentence around the command. Left in, the shell would
  // read it as the start of a command substitution, so "admin hubs poll x`." has to become "admin
  // hubs poll x".
  if (!closing.empty() && line.ends_with(closing)) line.resize(line.size() - closing.size());
  return line;
}

TEST_F(HubsTest, PrintedCommandsCarryEachNameAsOneWord) {
  // The names hold what a shell acts on: a separator, substitutions, quotes, a double blank, a
  // variable, a pattern and a home directory. The last is an ordinary name, which has to come
  // through as well.
  const std::string hostile[] = {"b; touch PWNED",   "x$(touch PWNED)", "it's `touch PWNED`",
                                 "two  words",       "$HOME",           "*",
                                 "~root",            "\"q\" & touch PWNED", "plain-hub.1"};
  // One directory serves the whole test: shellWords runs there, and a touch that took effect would
  // leave PWNED in it.
  const testing::TempDir dir;
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    // The fleet serves two purposes: its failing pass with "delete guard" in the detail brings out
    // the accept-deletions hint, and its id 2 lets build resolve the name.
    const Json fleet = {{"hubs", {{{"id", 2}, {"name", name}, {"role", "replica"},
                                   {"pass_failing", true},
                                   {"last_pass_detail", "refused by the delete guard: 40%"}}}}};
    // A named hub in the finished build is what makes bootstrap-status print the poll command.
    const Json built = {{"state", "ok"}, {"hub", {{"name", name}, {"role", "primary"}, {"id", 1}}}};
    // The routes below carry the current name, so those of the previous round have to go first.
    cp().ClearRoutes();
    cp().Route("GET", "/v1/admin/hubs/replication", JsonReply(200, fleet));
    cp().Route("GET", "/v1/admin/hubs/bootstrap/hub-a.example.com", JsonReply(200, built));
    cp().Route("GET", "/v1/admin/hubs", JsonReply(200, fleet));
    // Answers the POST to /v1/admin/hubs/2/build; adding a hub posts to the bare path and needs
    // the next route.
    cp().Route("POST", "/v1/admin/hubs/*/**", JsonReply(200, {{"role", "replica"}, {"id", 2}}));
    cp().Route("POST", "/v1/admin/hubs", JsonReply(200, {{"role", "replica"}, {"id", 2}}));

    // verb is the command to look for in the output, which can differ from the one run: build
    // prints build-status. closing is the text that follows it in the sentence, and words are what
    // the shell should make of the line after admin hubs.
    struct Printed {
      Args args;
      std::string verb, closing;
      std::vector<std::string> words;
    };
    const Printed printed[] = {
        {{"admin", "hubs", "replication"}, "accept-deletions", "", {"accept-deletions", name}},
        {{"admin", "hubs", "bootstrap-status", "--address", "hub-a.example.com"}, "poll", "`.",
         {"poll", name}},
        {{"admin", "hubs", "add", "--name", name, "--address", "hub-b.example.com",
          "--fingerprint", "SHA256:x"},
         "build", "`", {"build", name}},
        {{"admin", "hubs", "build", name}, "build-status", "`", {"build-status", name}},
    };
    for (const Printed& p : printed) {
      SCOPED_TRACE(p.args[2]);
      const testing::Outcome o = Run(p.args);
      ASSERT_EQ(o.code, 0) << o.err;
      const std::string line = printedCommand(o.out, p.verb, p.closing);
      ASSERT_FALSE(line.empty()) << o.out;
      std::vector<std::string> want = {"admin", "hubs"};
      want.insert(want.end(), p.words.begin(), p.words.end());
      // Comparing the whole list shows that the name arrives as exactly one word, unchanged: "two
      // words" must neither split nor lose a blank.
      EXPECT_EQ(shellWords(line, dir.path()), want) << line;
      // The words could come out right although another command ran too, so the file is looked for
      // as well.
      EXPECT_FALSE(std::filesystem::exists(dir / "PWNED")) << line;
    }
  }
}

TEST_F(HubsTest, ControlCharactersOfAListedNameReachNoTerminal) {
  // The name holds an ESC sequence ended by BEL, which sets a terminal's title, and the detail one
  // that clears the screen. Each \x1b ends where it should because ] and [ are no hex digits.
  const Json fleet = {{"hubs", {{{"name", "evil\x1b]0;owned\x07"}, {"role", "replica"},
                                 {"pass_failing", true},
                                 {"last_pass_detail", "delete guard\x1b[2J"}}}}};
  cp().Route("GET", "/v1/admin/hubs/replication", JsonReply(200, fleet));
  const testing::Outcome o = Run({"admin", "hubs", "replication"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The control characters come out as visible text, \x1b and \a. The suggested command repeats
  // the name in this escaped form inside single quotes, so it prints no raw control byte either.
  EXPECT_NE(o.out.find("evil\\x1b]0;owned\\a: delete guard\\x1b[2J\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(W("velx admin hubs accept-deletions 'evil\\x1b]0;owned\\a'\n")),
            std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace velx::cmd
