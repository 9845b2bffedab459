// Every file the agent keeps in its state folder, against what a hostile local user or a crash
// can leave at its name.
#include "agent/kept_files.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/diag_settings.h"
#include "agent/engine.h"
#include "agent/enginereach.h"
#include "agent/retired.h"
#include "agent/tokens.h"
#include "agent/ui.h"
#include "agent/volumes.h"
#include "agent_home.h"
#include "paths/paths.h"
#include "support/kept_file_checks.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// One row for each kept file. The name must be the one its functions really use, since the tests
// put a link or a FIFO at that path and then call them.
struct keptCase {
  const char* name;                  // the file's name in the state folder
  std::function<void(int)> write;    // writes version 0 or 1; nullptr: only read here
  std::function<void()> read;        // reads it as the agent does
};

// Built afresh in each test from that test's state folder. The two versions of a write must differ
// in content, so that a whole old file can be told from a whole new one.
std::vector<keptCase> keptCases(const fs::path& stateDir) {
  // Copied into the lambdas below, which outlive this call.
  const fs::path tokenFile = stateDir / kTokenFileName;
  return {
      {"ui.json", [](int n) { saveUISettings(n == 1); }, [] { loadUISettings(); }},
      {"diagnostics.json", [](int n) { saveDiagSettings(n == 1); }, [] { loadDiagSettings(); }},
      {"engine-reach-repairs.json",
       [](int n) {
         // Version 0 stores 1 and version 1 stores 2.
         reachRecord r;
         r.Repairs = n + 1;
         saveReachRecord(r);
       },
       [] { loadReachRecord(); }},
      {"appliances-here.json",
       [](int n) {
         // Version 1 adds a name, so the two versions differ in length as well.
         std::vector<std::string> names{"velx-a"};
         if (n == 1) names.push_back("velx-b");
         recordAppliancesHere(names);
       },
       [] { appliancesHereRecorded(); }},
      {"mounts.json",
       [](int n) { writeWantedMounts({{1, "a"}, {2 + n, "b"}}); },
       [] { readKeptJSON(wantedMountsPath(), 1 << 20); }},
      {"retired.json",
       [](int n) {
         retiredRecord r;
         r.When = std::to_string(n);
         rememberRetired("velx-x", r);
       },
       [] { retiredRecorded("velx-x"); }},
      {"engine-dir", [](int n) { paths::SetEngineDir("/srv/engine-" + std::to_string(n)); },
       [] { paths::EngineDir(); }},
      {"engine-size", [](int n) { paths::SetEngineSize(2 + n, 4); }, [] { paths::EngineSize(); }},
      {"desktop-token.json",
       [tokenFile](int n) {
         SavedToken t;
         t.token = "tok" + std::to_string(n);
         FileStore(tokenFile).Save(t);
       },
       [tokenFile] {
         // Called by the FIFO test alone, where loading must fail with a base::Error; returning a
         // token fails the test, and an exception of another type passes through.
         try {
           FileStore(tokenFile).Load();
           ADD_FAILURE() << "read a sign-in that is no regular file";
         } catch (const base::Error&) {
         }
       }},
      {"windows-mounts.json", nullptr, [] { readWinMounts(); }},
      {"engine-mem-ceiling-gib", nullptr, [] { EXPECT_EQ(memCeilingGiB(), 0); }},
  };
}

class KeptFiles : public testing::AgentHome {};

TEST_F(KeptFiles, ALinkAtTheNameIsReplacedAndItsTargetLeftAlone) {
  for (const keptCase& c : keptCases(stateDir())) {
    if (!c.write) continue;
    SCOPED_TRACE(c.name);
    // A write that followed the link would change a file outside the agent's control; the link
    // itself has to give way.
    velx::testing::ExpectALinkIsReplaced(stateDir() / c.name, [&] { c.write(1); });
  }
}

TEST_F(KeptFiles, AFIFOAtTheNameIsAnsweredAtOnce) {
  for (const keptCase& c : keptCases(stateDir())) {
    SCOPED_TRACE(c.name);
    // Stays empty for the files that are just read here. Opening a FIFO normally blocks until its
    // other end is opened, so a plain open in either direction could hang the agent.
    std::function<void()> write;
    if (c.write) write = [&] { c.write(1); };
    velx::testing::ExpectAFIFOIsNoWait(stateDir() / c.name, c.read, write);
  }
}

TEST_F(KeptFiles, AWriterKilledAtAnyPointLeavesAWholeFileAndNoTemporaries) {
  for (const keptCase& c : keptCases(stateDir())) {
    if (!c.write) continue;
    SCOPED_TRACE(c.name);
    // Passes the writer itself, not one bound to version 1 as above, because the check needs both
    // versions.
    velx::testing::ExpectKillsLeaveAWholeFile(stateDir() / c.name, c.write);
  }
}

TEST_F(KeptFiles, RemovingARecordTakesItsLeftTemporariesToo) {
  const fs::path record = stateDir() / "engine-off";
  writeKept(record, "x\n");
  // The name is a dot, the record's own name and ".tmp-" with a suffix. The record's name in it
  // ties the leftover to engine-off, and the removal must find it though this test wrote it by
  // hand.
  const std::string left = ".engine-off.tmp-999999999-0123456789abcdef";
  velx::testing::WriteFile((stateDir() / left).string(), "x\n");
  removeKept(record);
  removeKept(record);  // nothing there: no failure
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(stateDir() / left));
}

}  // namespace
}  // namespace velx::agent
