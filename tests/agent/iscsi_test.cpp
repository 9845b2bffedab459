/*
 * Checks attaching, detaching, the shrink check and the log reading of an iSCSI volume against a
 * fake control plane, Windows host and engine. A test first shapes what the control plane says of
 * the appliance (identity for the container and port, facts for the target and CHAP) and may queue
 * outcomes of the administrator step in host->elevations, then makes its call. The outcome is
 * checked from several sides: the reply, the PowerShell scripts the host recorded, the mount
 * records, the published events and the files left behind. A changed setting is followed by
 * start().
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/fake_control_plane.h"
#include "support/fake_windows_host.h"
#include "volume_rig.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::FakeElevation;
using Lines = std::vector<std::string>;

// Serves both as the key of the fake host's target table and as the target in the control plane's
// facts, so the two sides must keep sharing this one value.
const std::string kIQN = "iqn.2026-09.io.vellumix:photos";
// The 3 must match the disk number SetUp gives the fake target; the shrink test expects it to be
// cut back out of this path.
const std::string kDevice = "\\\\.\\PhysicalDrive3";
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// A golden copy of tests/agent/testdata.
std::string golden(const std::string& name) {
  // The text comes back with its final newline, which is why the one-line outer command is trimmed
  // before it is compared.
  return base::ReadFile(std::filesystem::path(VELX_AGENT_TESTDATA) / name);
}

// The iSCSI volume photos: its appliance's iSCSI port 3261 and its target kIQN without CHAP,
// which an elevated attach connects as disk 3 (serial SER3, partition E: up to 10 GiB).
class IscsiDisk : public testing::VolumeRig {
 protected:
  // The waits are shortened before start(). The appliance's identity and facts come last, and a
  // test overrides them by calling identity or facts again.
  void SetUp() override {
    VolumeRig::SetUp();
    settings.chapRereadWait = 1ms;
    settings.elevatedAttachLimit = 2s;
    start();
    presentedAs("iscsi");
    identity({{"container", "velx-photos"}, {"iscsi_port", 3261}});
    facts({{"chap", false}, {"target", kIQN}});
    // The partition begins at 1 MiB and is 10 GiB less 1 MiB long, so it ends exactly at the
    // disk's 10 GiB.
    host->iscsiTargets[kIQN] = {{3, "SER3", {{"E", kMiB, 10 * kGiB - kMiB}}}, 10 * kGiB, "GPT"};
  }
  // The answers of GET /v1/volumes/7/iscsi, one a read, the last repeated; how many reads.
  void factsInTurn(std::vector<Json> answers) {
    // The route's handler and the fixture share this counter. A new one is made on each call, so
    // iscsiReads counts the reads since the answers were last set, not those of the whole test.
    auto reads = std::make_shared<int>(0);
    iscsiReads = reads;
    cp.Route("GET", "/v1/volumes/7/iscsi",
             [answers = std::move(answers), reads](const velx::testing::RecordedRequest&) {
               // With three answers, reads 0, 1 and 2 take them in order and read 3 is held at
               // index 2. The list must not be empty: size() - 1 would wrap and the index would
               // run past the end.
               const int n = (*reads)++;
               return velx::testing::JsonReply(
                   200, answers[std::min<std::size_t>(n, answers.size() - 1)]);
             });
  }
  void facts(const Json& answer) { factsInTurn({answer}); }

  std::vector<velx::testing::FakeElevatedScript> scripts() {
    // Returns a copy made under the host's lock, so a test can index it without holding the lock.
    std::lock_guard lock(host->mu);
    return host->elevatedScripts;
  }
  // The outer commands of the administrator steps (powershell.exe's -Command texts).
  Lines outerCommands() {
    Lines out;
    for (const velx::testing::RunCall& c : runner.Calls("powershell.exe")) {
      // A call with another number of arguments is passed over, so that entry i here belongs to
      // entry i of scripts().
      if (c.args.size() == 6) out.push_back(c.args[5]);
    }
    return out;
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    // events() yields what came since the last look, so asking for the names uses those events up.
    for (const Json& e : events()) out.push_back(e["event"]);
    return out;
  }

  std::shared_ptr<int> iscsiReads;
};

// Each script, as written to its file, equals its golden copy but for its own paths.
TEST_F(IscsiDisk, TheScriptsAreTheirGoldenCopies) {
  // The index i counts scripts from the start of the test: the attach is 0, the detach 1 and the
  // attach with CHAP 2.
  auto expect = [&](std::size_t i, const std::string& file) {
    SCOPED_TRACE(file);
    const std::vector<velx::testing::FakeElevatedScript> s = scripts();
    ASSERT_GT(s.size(), i);
    const std::filesystem::path script = s[i].path;
    const std::string name = script.filename().string();
    // The name is 9 characters of prefix, 16 lower-case hex digits and 4 of suffix, 29 in all; the
    // first character after the prefix that is no hex digit must be the dot at 25.
    EXPECT_TRUE(name.size() == 29 && base::HasPrefix(name, "elevated-") &&
                base::HasSuffix(name, ".ps1") &&
                name.find_first_not_of("0123456789abcdef", 9) == 25)
        << name;
    // The script reports through a file beside it with the same stem. That path changes with the
    // random name, so the golden copy holds a marker that is replaced before comparing.
    const std::string result = script.parent_path() / (script.stem().string() + ".json");
    EXPECT_EQ(s[i].bytes, base::ReplaceAll(golden(file), "@RESULT@", result));
    // The script can hold the CHAP secret and is run with administrator rights, so the file and
    // its folder are open to their owner alone.
    EXPECT_EQ(s[i].mode, 0600u);
    EXPECT_EQ(testing::modeOf(script.parent_path()), 0700u);
    EXPECT_EQ(outerCommands().at(i),
              base::ReplaceAll(base::TrimSuffix(golden("elevated_command.txt"), "\n"), "@SCRIPT@",
                               script.string()));
  };
  EXPECT_EQ(attach()["mountpoint"], kDevice);
  expect(0, "iscsi_attach.ps1");
  EXPECT_EQ(detach({{"name", "photos"}}), (Json{{"detached", kDevice}}));
  expect(1, "iscsi_detach.ps1");
  // CHAP with a user and a secret holding quotes of three kinds.
  facts({{"chap", true}, {"chap_user", "a'b"}, {"chap_password", "s\u2019e\u2018c"}, {"target", kIQN}});
  // PowerShell takes the curly quotes U+2018 and U+2019 for single quotes too, so any of the three
  // could end a quoted text early. The golden copy pins how they are written.
  EXPECT_EQ(attach()["mountpoint"], kDevice);
  expect(2, "iscsi_attach_chap.ps1");
  EXPECT_EQ(localFiles(), Lines{});
}

// The port and the target become part of a script run as administrator, so they are checked by
// form: a number from 1 to 65535 and a plain IQN.
TEST_F(IscsiDisk, ATextThatCouldChangeTheScriptIsRefusedBeforeAnyFile) {
  const std::string noPort = "the control plane gave no iSCSI port for photos";
  struct Case {
    // Kept as Json so that a case can send a text where a number belongs.
    Json port;
    std::string target;
    std::string message;
  };
  // The first port starts with valid digits and must not be read as 3261; 0 and 65536 lie just
  // outside the range. The targets carry a straight and a curly quote. The messages show the
  // target quoted, with its backslash doubled.
  for (const Case& c : {
           Case{"3261; Remove-Item C:\\ -Recurse", kIQN, noPort},
           Case{0, kIQN, noPort},
           Case{65536, kIQN, noPort},
           Case{3261, kIQN + "' ; Remove-Item C:\\ #",
                "the appliance announced an iSCSI target that is not an IQN: "
                "\"iqn.2026-09.io.vellumix:photos' ; Remove-Item C:\\\\ #\""},
           Case{3261, "iqn.2026-09.io.vellumix:a\u2019b",
                "the appliance announced an iSCSI target that is not an IQN: "
                "\"iqn.2026-09.io.vellumix:a\u2019b\""},
       }) {
    SCOPED_TRACE(c.message);
    identity({{"container", "velx-photos"}, {"iscsi_port", c.port}});
    facts({{"chap", false}, {"target", c.target}});
    EXPECT_EQ(attachFailure(), (Json{{"code", -32002}, {"message", c.message}}));
  }
  EXPECT_EQ(runner.Calls("powershell.exe").size(), 0u);
  // A good attach waits for the port first, so an empty list shows that the refusal comes even
  // before that wait.
  EXPECT_EQ(waits->calls(), Lines{});
  EXPECT_EQ(localFiles(), Lines{});
}

TEST_F(IscsiDisk, EachOutcomeOfTheAdministratorStep) {
  // The step that hangs runs into this limit, so it is lowered from SetUp's two seconds.
  settings.elevatedAttachLimit = 100ms;
  start();
  struct Case {
    FakeElevation step;
    int code;
    std::string message;
  };
  // A declined approval is answered with -32602, the other failures with -32002. For the step that
  // hangs, the message quotes the last line of its output, "waiting", without the line ending.
  for (const Case& c : {
           Case{FakeElevation::Declines(), -32602,
                "connecting an iSCSI disk needs an administrator's approval on this PC (Windows' "
                "iSCSI initiator belongs to the machine); it was not given"},
           Case{FakeElevation::Hangs("Starting the elevated step\r\nwaiting\r\n"), -32002,
                "the administrator step did not report back: waiting"},
           Case{FakeElevation::Junk(), -32002, "the administrator step answered something unreadable"},
           Case{FakeElevation::Fails("Windows' iSCSI initiator could not log in to " + kIQN +
                                         " on 127.0.0.1:3261: Authentication Failure",
                                     true),
                -32002,
                "Windows' iSCSI initiator could not log in to " + kIQN +
                    " on 127.0.0.1:3261: Authentication Failure"},
       }) {
    SCOPED_TRACE(c.message);
    host->elevations = {c.step};
    try {
      attach();
      ADD_FAILURE() << "attached";
    } catch (const std::exception& e) {
      // The type is checked on the exception itself, before toRPCError reduces it to a code and a
      // sentence.
      EXPECT_NE(base::As<adminStepError>(e), nullptr);
      const RPCError r = toRPCError(e);
      EXPECT_EQ(r.Code, c.code);
      EXPECT_EQ(std::string(r.what()), c.message);
    }
    EXPECT_EQ(localFiles(), Lines{});
    EXPECT_EQ(readWinMounts(), std::vector<winMount>{});
    EXPECT_EQ(eventNames(), Lines{});
  }
  // A result with a byte-order mark is read all the same.
  host->elevations = {FakeElevation::Reports(true)};
  EXPECT_EQ(attach()["disk"], 3);
  EXPECT_EQ(localFiles(), Lines{});

  // A computer without PowerShell: a failed step whose sentence names it; no file is left.
  volumes->forgetWinMount("photos");
  // The mount was forgotten just above; otherwise attach would answer from its record and not
  // reach PowerShell.
  runner.Missing("powershell.exe");
  try {
    attach();
    ADD_FAILURE() << "attached";
  } catch (const std::exception& e) {
    EXPECT_NE(base::As<adminStepError>(e), nullptr);
    const RPCError r = toRPCError(e);
    EXPECT_EQ(r.Code, -32002);
    EXPECT_STREQ(r.what(),
                 "connecting and disconnecting iSCSI disks needs Windows' powershell.exe, which "
                 "this computer does not have");
  }
  EXPECT_EQ(localFiles(), Lines{});
}

TEST_F(IscsiDisk, ADeclinedVolumeIsGivenUpForTheRemountRun) {
  settings.remountPass = 1ms;
  start();
  velx::testing::WriteFile(wantedMountsPath().string(), R"([{"volume_id":7,"name":"photos"}])");
  // Two refusals are queued but one script is expected, so a second attempt would show in the
  // count. The wanted mount stays on file: the volume is given up for this run, not dropped from
  // the list.
  host->elevations = {FakeElevation::Declines(), FakeElevation::Declines()};
  volumes->restoreMounts(base::Context::Background());  // returns: nothing left to retry
  EXPECT_EQ(scripts().size(), 1u);
  EXPECT_EQ(volumes->readWantedMounts(), (std::vector<wantedMount>{{7, "photos"}}));
}

TEST_F(IscsiDisk, TheCHAPSecretIsWaitedForAndUsedWheneverItIsThere) {
  const Json waiting = {{"chap", true}, {"chap_password", ""}, {"target", kIQN}};
  const std::string login = "-AuthenticationType ONEWAYCHAP -ChapUsername ";
  struct Case {
    std::string label;
    std::vector<Json> answers;
    int reads;
    std::string message;  // "" for an attach
    std::string chap;     // what the login line holds after -AuthenticationType, "" for none
  };
  // The secret decides, not the chap flag: with the flag false and a password present, the login
  // still uses CHAP. A user that is not given becomes velx. A missing secret is read for again, up
  // to 25 times, while a missing target fails on the first read.
  for (const Case& c : {
           Case{"on the third read",
                {waiting, waiting, {{"chap", true}, {"chap_password", "pw"}, {"target", kIQN}}},
                3, "", login + "'velx' -ChapSecret 'pw'"},
           Case{"chap false, a password",
                {{{"chap", false}, {"chap_user", "ann"}, {"chap_password", "pw2"}, {"target", kIQN}}},
                1, "", login + "'ann' -ChapSecret 'pw2'"},
           Case{"never", {waiting}, 25,
                "the appliance has not reported its iSCSI CHAP secret yet; try again in a minute",
                ""},
           Case{"no target", {{{"chap", false}}}, 1,
                "the appliance has not announced its iSCSI target yet; try again in a minute", ""},
       }) {
    SCOPED_TRACE(c.label);
    host->drives.clear();
    host->disks.clear();
    start();
    factsInTurn(c.answers);
    // The host's list of scripts grows across the cases, so each is measured against the count
    // before it.
    const std::size_t before = scripts().size();
    if (!c.message.empty()) {
      EXPECT_EQ(attachFailure(), (Json{{"code", -32002}, {"message", c.message}}));
      EXPECT_EQ(scripts().size(), before);
    } else {
      EXPECT_EQ(attach()["mountpoint"], kDevice);
      ASSERT_EQ(scripts().size(), before + 1);
      EXPECT_TRUE(base::Contains(scripts().back().bytes, c.chap)) << scripts().back().bytes;
      volumes->forgetWinMount("photos");
    }
    EXPECT_EQ(*iscsiReads, c.reads);
  }
}

TEST_F(IscsiDisk, AnAttachedDiskIsRecordedAnsweredAndPublished) {
  const Json row = {{"source", kIQN}, {"mountpoint", kDevice}, {"fstype", "iscsi"},
                    {"name", "photos"}, {"device", kDevice},    {"disk", 3},
                    {"letters", {"E:"}}};
  EXPECT_EQ(attach(), (Json{{"volume_id", 7},
                            {"name", "photos"},
                            {"mountpoint", kDevice},
                            {"device", kDevice},
                            {"disk", 3},
                            {"protocol", "iscsi"},
                            {"target", kIQN},
                            {"partition_style", "GPT"},
                            {"letters", {"E:"}},
                            {"size", 10 * kGiB}}));
  EXPECT_EQ(waits->calls(), Lines{"127.0.0.1:3261 1m0s"});
  // The record also keeps the disk's serial, SER3, which the attach reply does not carry.
  EXPECT_EQ(readWinMounts(),
            (std::vector<winMount>{{"photos", kDevice, kIQN, "iscsi", "SER3"}}));
  std::vector<Json> published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["event"], "mount.changed");
  EXPECT_EQ(published[0]["result"], Json::array({row}));

  // Attached: the four keys, with no script.
  EXPECT_EQ(attach(), (Json{{"volume_id", 7}, {"name", "photos"}, {"mountpoint", kDevice},
                            {"protocol", "iscsi"}}));
  // The second attach was answered from the record, so the count stays at one.
  EXPECT_EQ(scripts().size(), 1u);

  // A failed detach keeps the record; a detach removes it and publishes.
  host->elevations = {FakeElevation::Fails("Set-Disk : Access denied")};
  EXPECT_EQ(failure([&] { detach({{"name", "photos"}}); }),
            (Json{{"code", -32002}, {"message", "Set-Disk : Access denied"}}));
  EXPECT_EQ(readWinMounts().size(), 1u);
  EXPECT_EQ(events(), std::vector<Json>{});
  EXPECT_EQ(detach({{"volume_id", 7}}), (Json{{"detached", kDevice}}));
  EXPECT_EQ(readWinMounts(), std::vector<winMount>{});
  published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["result"], Json::array());
  // One attach, one failed detach and one good detach; the failed step counts since its script was
  // run.
  EXPECT_EQ(scripts().size(), 3u);
}

TEST_F(IscsiDisk, AShrinkBelowTheLastPartitionIsRefused) {
  // The disk is placed on the host directly, as the check needs no attach. The last partition ends
  // at 1 MiB + (10 GiB - 1 MiB) = 10 GiB.
  host->disks = {{3, "SER3", {{"", 0, kMiB}, {"E", kMiB, 10 * kGiB - kMiB}}}};
  auto refusal = [&](const std::string& mountpoint, std::int64_t size) -> std::string {
    const std::optional<paramError> r = volumes->iscsiShrinkRefusal("photos", mountpoint, size);
    return r ? r->what() : "";
  };
  const std::string unknown =
      "photos is disk %s on this PC and Windows did not say how far its partitions reach (%s), so "
      "it was not shrunk: a volume cut shorter than its partition is unreadable afterwards. "
      "Disconnect it first, or make the partition smaller";
  // The size is 512 KiB beyond the partition's end and still refused, while 1 MiB beyond it is
  // accepted below: some room after the partition is required. Both figures round to 10.00 GB in
  // the message.
  EXPECT_EQ(refusal(kDevice, 10 * kGiB + 512 * 1024),
            "photos is disk 3 on this PC and its last partition reaches to 10.00 GB. Cut to 10.00 "
            "GB, the volume would end before its partition does, and Windows could not read it "
            "any more. Make the partition smaller first (Disk Management), or keep the volume at "
            "least 10.00 GB");
  EXPECT_EQ(refusal("\\\\.\\PHYSICALDRIVE3", 10 * kGiB + kMiB), "");
  EXPECT_EQ(runner.Calls("powershell.exe").size(), 2u);

  host->partitionQueryFails = true;
  // When the reach is unknown the answer is a refusal, even for 20 GiB, twice what the disk holds.
  EXPECT_EQ(refusal(kDevice, 20 * kGiB), base::Sprintf(unknown, "3", "exit status 1"));
  EXPECT_EQ(runner.Calls("powershell.exe").size(), 3u);
  // No physical drive, or a number that is not one: nothing runs.
  EXPECT_EQ(refusal("Z:", kMiB), "");
  EXPECT_EQ(refusal(kDevice + "; Get-Disk", kMiB),
            base::Sprintf(unknown, "3; Get-Disk", "not a disk number"));
  EXPECT_EQ(runner.Calls("powershell.exe").size(), 3u);
}

TEST_F(IscsiDisk, TheTargetAndCHAPFactsComeFromTheAppliancesLog) {
  const base::Context ctx;
  // Going through text turns the reply into a Json, which compares equal whatever the order of its
  // keys.
  auto local = [&](const Json& params = {{"volume_id", 7}}) {
    return Json::parse(volumes->volumesIscsiLocal(ctx, params).dump());
  };
  velx::testing::FakeContainer& c = *fakeEngine.find("velx-photos");
  // The first match wins, so ann stands over bob and the first IQN over the later one. The labels
  // match in any case, and the IQN is taken from the middle of its line.
  c.stdoutLines = {"starting", "serving " + kIQN + " on 3260", "chap User: ann",
                   "CHAP secret: s3cr3t", "CHAP user: bob", "iqn.2026-09.io.vellumix:other"};
  EXPECT_EQ(local(), (Json{{"container", "velx-photos"},
                           {"target", kIQN},
                           {"chap_user", "ann"},
                           {"chap_password", "s3cr3t"}}));
  c.stdoutLines = {"appliance ready"};
  EXPECT_EQ(local(), (Json{{"container", "velx-photos"},
                           {"target", ""},
                           {"chap_user", "velx"},
                           {"chap_password", nullptr}}));
  EXPECT_EQ(inEngine().back(), "docker logs --tail 400 velx-photos");

  struct Case {
    Json identity;
    Json params;
    int code;
    std::string message;
  };
  for (const Case& e : {
           Case{Json::object(), {{"volume_id", 7}}, -32602, "this volume has no appliance yet"},
           Case{{{"container", "velx-x"}}, {{"volume_id", 7}}, -32602,
                "the appliance velx-x is not on this computer's engine"},
           Case{{{"container", "velx-x; reboot"}}, {{"volume_id", 7}}, -32602,
                "the appliance velx-x; reboot is not on this computer's engine"},
           Case{{{"container", "velx-photos"}}, {{"volume_id", 0}}, -32602,
                "volume_id is required"},
       }) {
    SCOPED_TRACE(e.message);
    identity(e.identity);
    EXPECT_EQ(failure([&] { local(e.params); }), (Json{{"code", e.code}, {"message", e.message}}));
  }
  // The name holding "; reboot" added no command: it was refused without asking the engine.
  EXPECT_EQ(inEngine().size(), 3u);  // the two reads and velx-x's
  makeAgent();  // signed out
  EXPECT_EQ(failure([&] { local(); }), (Json{{"code", -32001}, {"message", "not signed in"}}));
}

}  // namespace
}  // namespace velx::agent
