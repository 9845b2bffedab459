// The settings commands of a volume: which requests a command line sends, the checks that end
// it first, the rows and the notices on when a change takes effect.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"

namespace velx::cmd {
namespace {

using velx::testing::Case;
using velx::testing::JsonReply;
using velx::testing::Route;
using velx::testing::W;
using velx::testing::Want;
using Json = base::Json;

// Cases here expect this request first, because the command looks up the name v in the list to get
// id 12 for the settings path. Several refusals expect it too, with nothing after it: those checks
// run once the volume is found and before its settings are touched.
const Want kList{"GET", "/v1/volumes"};

// The routes of an account with volume v (id 12), plus these.
std::vector<Route> on(std::vector<Route> routes) {
  // The list route goes in front of the caller's routes. With on({}) it is the only route, which
  // suits cases that must end before they reach a settings path.
  routes.insert(routes.begin(),
                {"GET", "/v1/volumes", JsonReply(200, Json::parse(R"([{"id": 12, "name": "v"}])"))});
  return routes;
}

// The suffix has no leading slash and may hold more than one step: "reclaim/now" becomes
// /v1/volumes/12/reclaim/now. The 200 is fixed, so a case that needs a failing reply can't be
// built with this.
Route answer(const std::string& method, const std::string& suffix, const Json& body) {
  return {method, "/v1/volumes/12/" + suffix, JsonReply(200, body)};
}

// Want takes the body as text, hence the dump without indentation. The method and suffix must
// match those given to answer() in the same case, or the request would have no route to meet.
Want sent(const std::string& method, const std::string& suffix, const Json& body) {
  return {method, "/v1/volumes/12/" + suffix, body.dump()};
}

// A read is expected without a body, unlike sent(), which always states one.
Want read(const std::string& suffix) { return {"GET", "/v1/volumes/12/" + suffix}; }

class VolumeSettingsTest : public velx::testing::CommandTest {
 protected:
  // The base class sets up first and then the profile is saved, so each test starts signed in.
  // Requests under this profile carry the token tok_test, which the global flags test below relies
  // on.
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile();
  }
};

// An update needs both the algorithm and the level. With --level alone the command must GET the
// current algorithm and send it back with the new level, so zstd level 3 plus --level 9 becomes a
// PUT of zstd and 9. When --set is there as well, no GET is expected.
TEST_F(VolumeSettingsTest, Compression) {
  const Json zstd3 = {{"volume", "v"}, {"compression", "zstd"}, {"level", 3}};
  // The answer says level 3 although the case sends 9, and neither number may show beside "off".
  // The level 9 in the printed notice comes from in_use, and it is restart_needed that separates
  // this notice from the plain "in use" row of a read.
  const Json restart = {{"volume", "v"},
                        {"compression", "off"},
                        {"level", 3},
                        {"in_use", {{"compression", "zstd"}, {"level", 9}}},
                        {"restart_needed", true}};
  // The third case answers without compression or level, and the row still reads zstd level 3, the
  // values used when they are absent. Its "applies" text must not be printed, since that notice
  // belongs to a change; the first case shows it after a PUT.
  const Case cases[] = {
      {"--level alone reads the algorithm first",
       {"volume", "compression", "v", "--level", "9"},
       on({answer("GET", "compression", zstd3),
           answer("PUT", "compression",
                  {{"volume", "v"}, {"compression", "zstd"}, {"level", 9},
                   {"applies", "from the appliance's next start"}})}),
       {kList, read("compression"),
        sent("PUT", "compression", {{"compression", "zstd"}, {"level", 9}})},
       0,
       "volume:      v\n"
       "compression: zstd level 9\n"
       "from the appliance's next start\n"},
      {"--set and --level go as given; off hides its level",
       {"volume", "compression", "v", "--set", "off", "--level", "9"},
       on({answer("PUT", "compression", restart)}),
       {kList, sent("PUT", "compression", {{"compression", "off"}, {"level", 9}})},
       0,
       "volume:      v\n"
       "compression: off\n"
       "the appliance still uses zstd level 9 until it restarts (Restart appliance in the "
       "Vellumix app, or docker restart on its computer)\n"},
      {"a read without an algorithm, and what is in use",
       {"volume", "compression", "v"},
       on({answer("GET", "compression",
                  {{"volume", "v"}, {"in_use", {{"compression", "deflate"}, {"level", 6}}},
                   {"applies", "not after a read"}})}),
       {kList, read("compression")},
       0,
       "volume:      v\n"
       "compression: zstd level 3\n"
       "in use: deflate level 6\n"},
      {"json prints the answer",
       {"volume", "compression", "v", "-o", "json"},
       on({answer("GET", "compression", zstd3)}),
       {kList, read("compression")},
       0,
       "{\n  \"compression\": \"zstd\",\n  \"level\": 3,\n  \"volume\": \"v\"\n}\n"},
  };
  RunCases(cases);
}

// An answer with all the parts the command can print: a set portal, CHAP with a user, commands for
// two systems and notes. The table, plain and JSON cases share it, so a change here means changing
// all three golden files.
const Json kIscsi = Json::parse(R"({
  "volume": "vmimages", "target": "iqn.2026-01.test.velx:vmimages", "portal": "192.168.1.20",
  "portal_is_set": true, "port": 3260, "lun": 0, "chap": true, "chap_user": "velx",
  "chap_password": "s3cret-issued",
  "commands": {
    "linux": ["iscsiadm -m discovery -t st -p 192.168.1.20:3260",
              "iscsiadm -m node -T iqn.2026-01.test.velx:vmimages --login"],
    "windows": ["New-IscsiTargetPortal -TargetPortalAddress 192.168.1.20"]},
  "notes": ["format the disk once from one computer only", "CHAP user and secret are per volume"]
})");

TEST_F(VolumeSettingsTest, IscsiFacts) {
  // The answer behind these rows has no portal, lun or chap_user. A missing lun leaves its row
  // blank, a missing portal is explained in words, and the user becomes "-". Both --clear-portal
  // and --no-chap are answered this way, so they share the text.
  const std::string noChap =
      "volume:      v\n"
      "target:      iqn.t\n"
      "portal:        (this computer only; set --portal for other machines)\n"
      "port:        3260\n"
      "lun:         \n"
      "chap user:   -\n"
      "chap secret: none: CHAP is OFF, anyone who reaches the portal can log in (--chap turns it "
      "back on)\n";
  // Only the fields whose flags were given go into the PUT: --no-chap sends chap alone, and
  // --clear-portal sends portal as an empty string and drops the address given with --portal. The
  // flags --chap and --no-chap contradict each other, so that case ends with code 2 after the list
  // and before any PUT.
  const Case cases[] = {
      {"every row and notice",
       {"volume", "iscsi", "v"},
       on({answer("GET", "iscsi", kIscsi)}),
       {kList, read("iscsi")},
       0,
       "",
       "volume_iscsi/full.table"},
      {"plain",
       {"volume", "iscsi", "v", "-o", "plain"},
       on({answer("GET", "iscsi", kIscsi)}),
       {kList, read("iscsi")},
       0,
       "",
       "volume_iscsi/full.plain"},
      {"json is the answer alone",
       {"volume", "iscsi", "v", "-o", "json"},
       on({answer("GET", "iscsi", kIscsi)}),
       {kList, read("iscsi")},
       0,
       "",
       "volume_iscsi/full.json"},
      {"--clear-portal wins over --portal",
       {"volume", "iscsi", "v", "--clear-portal", "--portal", "10.0.0.5"},
       on({answer("PUT", "iscsi",
                  {{"volume", "v"}, {"target", "iqn.t"}, {"port", 3260}, {"chap", false}})}),
       {kList, sent("PUT", "iscsi", {{"portal", ""}})},
       0,
       noChap},
      {"--no-chap",
       {"volume", "iscsi", "v", "--no-chap"},
       on({answer("PUT", "iscsi",
                  {{"volume", "v"}, {"target", "iqn.t"}, {"port", 3260}, {"chap", false}})}),
       {kList, sent("PUT", "iscsi", {{"chap", false}})},
       0,
       noChap},
      {"--chap and a set portal, with no secret in the answer",
       {"volume", "iscsi", "v", "--chap", "--portal", "10.0.0.5"},
       on({answer("PUT", "iscsi",
                  {{"portal", "10.0.0.5"}, {"portal_is_set", true}, {"chap", true},
                   {"chap_user", "velx"}})}),
       {kList, sent("PUT", "iscsi", {{"chap", true}, {"portal", "10.0.0.5"}})},
       0,
       "volume:      \n"
       "target:      \n"
       "portal:      10.0.0.5\n"
       "port:        \n"
       "lun:         \n"
       "chap user:   velx\n"
       "chap secret: (only in the appliance's log: redeploy it to adopt an issued secret)\n"},
      {"--chap with --no-chap",
       {"volume", "iscsi", "v", "--chap", "--no-chap"},
       on({}),
       {kList},
       2,
       "",
       "",
       W("velx: --chap and --no-chap together: pick one\n")},
  };
  RunCases(cases);
}

// The order of the checks is what counts here. With an empty token, a command that asked for the
// sign-in first would complain about that instead of the flags, so code 2 and the flag message
// prove that the flags were looked at earlier.
TEST_F(VolumeSettingsTest, ReclaimFlagsAreCheckedBeforeTheSignIn) {
  SaveProfile("default", "");
  for (const velx::testing::Args& args :
       {velx::testing::Args{"volume", "reclaim", "v", "--on", "--now"},
        velx::testing::Args{"volume", "reclaim", "v", "--on", "--off"},
        velx::testing::Args{"volume", "reclaim", "v", "--off", "--now"}}) {
    velx::testing::Outcome o = Run(args);
    // args[3] is the first flag of the pair, after volume, reclaim and v, and labels a failure
    // with the run it came from.
    EXPECT_EQ(o.code, 2) << args[3];
    EXPECT_EQ(o.err, W("velx: one of --on, --off or --now\n"));
  }
  // Not even the volume list may be asked for, in contrast to the iSCSI flag conflict, which is
  // found after the lookup.
  EXPECT_TRUE(cp().Requests().empty());
}

// The kind decides who trims: smb names the appliance, iscsi the computer that mounted the disk.
// The limits follow the rows in a table but not in plain output, and "applies" is printed after a
// change but not after a read.
TEST_F(VolumeSettingsTest, Reclaim) {
  // The empty last_reclaim means there was none, so its row is left out and four remain. The block
  // size 4194304 is 4 times 1048576 and prints as 4 MB.
  const Json base = Json::parse(R"({"volume": "v", "kind": "smb", "enabled": true,
    "default": true, "granularity_bytes": 4194304, "last_reclaim": {},
    "limits": ["blocks are 4 MiB", "Hyper-V passes discards"], "applies": "at once"})");
  // Built from base so that only the state, the kind and the last reclaim differ. "default" stays
  // true, yet the row must say just "off". The 2500000000 bytes print as 2.5 GB in a fifth row,
  // whose longer label widens the column for all rows.
  Json off = base;
  off["enabled"] = false;
  off["kind"] = "iscsi";
  off["last_reclaim"] = {{"bytes", 2500000000}, {"at", "2026-03-01T10:00:00Z"}};
  // In the --now case the POST carries an empty object and not an empty body. The answer's
  // reclaimed_bytes is 0, and the row then explains in words when the space is freed instead of
  // printing a zero size.
  const Case cases[] = {
      {"a read: four rows and the limits",
       {"volume", "reclaim", "v"},
       on({answer("GET", "reclaim", base)}),
       {kList, read("reclaim")},
       0,
       "volume:    v\n"
       "reclaim:   on (the default)\n"
       "who trims: the appliance trims its own filesystem (--now trims it at once)\n"
       "unit:      4 MB blocks: a block is freed only when all of it is free\n"
       "blocks are 4 MiB\n"
       "Hyper-V passes discards\n"},
      {"plain leaves the limits out",
       {"volume", "reclaim", "v", "-o", "plain"},
       on({answer("GET", "reclaim", base)}),
       {kList, read("reclaim")},
       0,
       "volume\tv\n"
       "reclaim\ton (the default)\n"
       "who trims\tthe appliance trims its own filesystem (--now trims it at once)\n"
       "unit\t4 MB blocks: a block is freed only when all of it is free\n"},
      {"--off: five rows and when it applies",
       {"volume", "reclaim", "v", "--off"},
       on({answer("PUT", "reclaim", off)}),
       {kList, sent("PUT", "reclaim", {{"enabled", false}})},
       0,
       "volume:       v\n"
       "reclaim:      off\n"
       "who trims:    the computer that mounted the disk trims it; the target advertises UNMAP\n"
       "unit:         4 MB blocks: a block is freed only when all of it is free\n"
       "last reclaim: 2.5 GB at 2026-03-01T10:00:00Z\n"
       "blocks are 4 MiB\n"
       "Hyper-V passes discards\n"
       "at once\n"},
      {"--now",
       {"volume", "reclaim", "v", "--now"},
       on({answer("POST", "reclaim/now",
                  {{"volume", "v"}, {"reclaimed_bytes", 0}, {"at", "2026-03-01T10:00:00Z"}})}),
       {kList, sent("POST", "reclaim/now", Json::object())},
       0,
       "volume:    v\n"
       "reclaimed: nothing handed back; the store frees it at the next upload\n"
       "at:        2026-03-01T10:00:00Z\n"},
  };
  RunCases(cases);
}

TEST_F(VolumeSettingsTest, Writeback) {
  // The times in use equal the configured ones, so a read adds no notice. The label in brackets
  // comes from the profiles entry whose key matches the profile's name.
  const Json custom = Json::parse(R"({"volume": "v", "profile": "custom",
    "profiles": {"custom": {"label": "your own times"}},
    "quiet_seconds": 45, "idle_seconds": 10, "max_age_seconds": 1200,
    "in_use": {"quiet_seconds": 45, "idle_seconds": 10, "max_age_seconds": 1200},
    "applies": "the appliance applies it within a second"})");
  // Times print in seconds or minutes: 45 stays 45s, while 1200 becomes 20 min. These rows follow
  // the answer, not the flags, which is why the case that sends quiet_seconds 1 still expects 45s.
  const std::string rows =
      "volume:  v\n"
      "profile: custom (your own times)\n"
      "quiet:   45s after a block's last write\n"
      "idle:    10s without any write to the volume\n"
      "max age: 20 min -- no write waits longer (the RPO bound)\n";
  // Quiet (30 against 45) and max age (900 against 1200) differ, idle does not. The notice still
  // lists all three times in use, with 900 seconds shown as 15 min.
  Json stale = custom;
  stale["in_use"] = {{"quiet_seconds", 30}, {"idle_seconds", 10}, {"max_age_seconds", 900}};
  const std::string wants = W(
      "velx: --mode custom wants --quiet-for, --idle and --max-age (e.g. --quiet-for 30s --idle 10s "
      "--max-age 15m)\n");
  // A time without --mode implies custom, and custom is sent only with all three times. Times are
  // cut to whole seconds, so 1.5s is sent as 1. "Custom" with a capital counts as another profile,
  // so its time is refused for that reason, before the two missing times matter. Each refusal ends
  // with code 2 after the list alone.
  const Case cases[] = {
      {"a time alone means custom, which wants all three",
       {"volume", "writeback", "v", "--quiet-for", "45s"},
       on({}),
       {kList},
       2,
       "",
       "",
       wants},
      {"fractions of a second are dropped",
       {"volume", "writeback", "v", "--quiet-for", "1.5s", "--idle", "10s", "--max-age", "20m"},
       on({answer("PUT", "writeback", custom)}),
       {kList, sent("PUT", "writeback",
                    {{"profile", "custom"}, {"quiet_seconds", 1}, {"idle_seconds", 10},
                     {"max_age_seconds", 1200}})},
       0,
       rows + "the appliance applies it within a second\n"},
      {"all three custom times",
       {"volume", "writeback", "v", "--mode", "custom", "--quiet-for", "45s", "--idle", "10s",
        "--max-age", "20m"},
       on({answer("PUT", "writeback", custom)}),
       {kList, sent("PUT", "writeback",
                    {{"profile", "custom"}, {"quiet_seconds", 45}, {"idle_seconds", 10},
                     {"max_age_seconds", 1200}})},
       0,
       rows + "the appliance applies it within a second\n"},
      {"a read with the same times in use says nothing more",
       {"volume", "writeback", "v"},
       on({answer("GET", "writeback", custom)}),
       {kList, read("writeback")},
       0,
       rows},
      {"times in use that differ",
       {"volume", "writeback", "v"},
       on({answer("GET", "writeback", stale)}),
       {kList, read("writeback")},
       0,
       rows + "the appliance still uses quiet 30s, idle 10s, max age 15 min until it restarts\n"},
      {"a named profile, the default",
       {"volume", "writeback", "v", "--mode", "vm"},
       on({answer("PUT", "writeback",
                  Json::parse(R"({"volume": "v", "profile": "vm", "default": true,
                    "profiles": {"vm": {"label": "virtual disks"}}, "quiet_seconds": 30,
                    "idle_seconds": 10, "max_age_seconds": 900})"))}),
       {kList, sent("PUT", "writeback", {{"profile", "vm"}})},
       0,
       "volume:  v\n"
       "profile: vm (virtual disks, the default)\n"
       "quiet:   30s after a block's last write\n"
       "idle:    10s without any write to the volume\n"
       "max age: 15 min -- no write waits longer (the RPO bound)\n"},
      {"not a duration",
       {"volume", "writeback", "v", "--mode", "custom", "--quiet-for", "45s", "--idle", "soon",
        "--max-age", "20m"},
       on({}),
       {kList},
       2,
       "",
       "",
       W("velx: --idle wants a duration like 30s or 15m (got \"soon\")\n")},
      {"a negative time",
       {"volume", "writeback", "v", "--quiet-for", "-5s", "--idle", "1s", "--max-age", "1m"},
       on({}),
       {kList},
       2,
       "",
       "",
       W("velx: --quiet-for wants a duration like 30s or 15m (got \"-5s\")\n")},
      {"times with another profile; the name is case-sensitive",
       {"volume", "writeback", "v", "--mode", "Custom", "--quiet-for", "45s"},
       on({}),
       {kList},
       2,
       "",
       "",
       W("velx: --quiet-for, --idle and --max-age go with --mode custom\n")},
  };
  RunCases(cases);
}

// The global --profile and -q/--quiet mean on writeback what they mean everywhere, alone and
// in a batch; a writeback profile given as --profile is pointed at --mode.
TEST_F(VolumeSettingsTest, WritebackKeepsTheGlobalFlags) {
  // A second profile with its own token makes the choice visible: the requests look alike under
  // either profile, and only the bearer token tells which one was used.
  SaveProfile("work", "tok_work");
  // There is no profiles entry and no default mark, so the row shows the bare name vm. The
  // "applies" text has to be there, or the cases with -q would have nothing to silence.
  const Json vm = Json::parse(R"({"volume": "v", "profile": "vm", "quiet_seconds": 30,
    "idle_seconds": 10, "max_age_seconds": 900, "applies": "within a second"})");
  const std::string rows =
      "volume:  v\n"
      "profile: vm\n"
      "quiet:   30s after a block's last write\n"
      "idle:    10s without any write to the volume\n"
      "max age: 15 min -- no write waits longer (the RPO bound)\n";
  const Want put = sent("PUT", "writeback", {{"profile", "vm"}});
  // Within this test the name hides the fixture's Run method, so the loop below goes through
  // RunCase.
  struct Run {
    testing::Case run;
    std::string token;  // the bearer token every request carried
  };
  // In the batch case the flags stand on the batch command and the writeback line comes from the
  // input, so both have to reach the line. The last case makes no request at all, which leaves its
  // token unused.
  const Run cases[] = {
      {{"--profile names the profiles-file entry",
        {"--profile", "work", "volume", "writeback", "v", "--mode", "vm"},
        on({answer("PUT", "writeback", vm)}), {kList, put}, 0, rows + "within a second\n"},
       "tok_work"},
      {{"-q silences the notice",
        {"-q", "volume", "writeback", "v", "--mode", "vm"},
        on({answer("PUT", "writeback", vm)}), {kList, put}, 0, rows},
       "tok_test"},
      {{"--quiet after the command too",
        {"volume", "writeback", "v", "--quiet", "--mode", "vm"},
        on({answer("PUT", "writeback", vm)}), {kList, put}, 0, rows},
       "tok_test"},
      {{.label = "a batch hands both to its lines",
        .args = {"batch", "--profile", "work", "-q"},
        .routes = on({answer("PUT", "writeback", vm)}),
        .requests = {kList, put},
        .out = rows,
        .input = "volume writeback v --mode vm\n"},
       "tok_work"},
      {{"a writeback profile that is no saved profile",
        {"volume", "writeback", "v", "--profile", "database"}, on({}), {}, 2, "", "",
        W("velx: use --mode database to set the writeback profile\n")},
       ""},
  };
  for (const Run& c : cases) {
    // The case must run before its requests are read. The tokens differ from case to case, so the
    // check holds only if Requests() then returns this case's requests and none from the case
    // before.
    RunCase(c.run);
    for (const auto& r : cp().Requests()) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + c.token) << r.target;
    }
  }
}

}  // namespace
}  // namespace velx::cmd
