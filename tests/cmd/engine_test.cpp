// velx engine: the status rows and record, the move through the agent and without it (refusals,
// the room on the target drive, a real folder moved), and the size shown, checked and set.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "paths/move.h"
#include "paths/paths.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;
using velx::testing::AgentAnswer;
using velx::testing::AgentWant;
using velx::testing::Case;
using velx::testing::kGiB;
using velx::testing::W;
using Json = base::Json;

// Gives each test a drive of fixed size and the path of the default engine folder, so that the
// expected rows do not depend on the machine.
class EngineTest : public velx::testing::HostTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, as the lines after it use what it prepares.
    HostTest::SetUp();
    // Free and total bytes of the drive in decimal units, which is why the rows read "120 GB free
    // of 500 GB".
    Room(120'000'000'000, 500'000'000'000);
    defaultDir = (fs::path(tmp.path()) / "home" / ".lima").string();
  }
  std::string defaultDir;
};

// PrintKV's rows: each key and colon padded to the widest, one blank, the value.
std::string rows(const std::vector<std::pair<std::string, std::string>>& kv) {
  // The width includes the colon. With "engine folder" as the longest key it is 14, so "disk:"
  // gets 14 - 4 - 1 + 1 = 10 blanks and its value starts in the same column as the others.
  std::size_t width = 0;
  for (const auto& [k, v] : kv) width = std::max(width, k.size() + 1);
  std::string out;
  for (const auto& [k, v] : kv) out += k + ":" + std::string(width - k.size() - 1 + 1, ' ') + v + "\n";
  return out;
}

TEST_F(EngineTest, StatusShowsTheFolderItsRoomAndTheEngine) {
  const std::string chosen = tmp / "engine";
  fs::create_directories(chosen);
  velx::testing::WriteFile(chosen + "/disk", std::string(8192, 'x'));
  // How much a file occupies depends on the file system, so the expected figure is measured
  // instead of written down.
  const std::int64_t used = paths::DirAllocated(chosen);

  // The chosen folder exists but is not recorded yet, so the default is reported, without the rows
  // "default folder" and "occupies".
  velx::testing::Outcome o = Run({"engine", "status"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, rows({{"engine folder", defaultDir},
                         {"disk", "120 GB free of 500 GB"},
                         {"engine", "not set up"}}));

  // Recording a folder other than the default is what brings in the row naming the default one.
  paths::SetEngineDir(chosen);
  Engine("Stopped", 2, 4 * kGiB);
  o = Run({"engine", "status"});
  EXPECT_EQ(o.out, rows({{"engine folder", chosen},
                         {"default folder", defaultDir},
                         {"occupies", hw::GB(used)},
                         {"disk", "120 GB free of 500 GB"},
                         {"engine", "Stopped"}}));

  // JSON gives exact byte counts where the rows give rounded ones, and the text comparison also
  // fixes the order of the members.
  o = Run({"engine", "status", "-o", "json"});
  EXPECT_EQ(o.out, "{\n  \"path\": \"" + chosen + "\",\n  \"chosen\": true,\n  \"default_path\": \"" +
                       defaultDir + "\",\n  \"used_bytes\": " + std::to_string(used) +
                       ",\n  \"free_bytes\": 120000000000,\n  \"total_bytes\": 500000000000,\n"
                       "  \"engine_exists\": true,\n  \"engine_status\": \"Stopped\"\n}\n");

  // When the drive cannot be asked, only its row is left out; the folder, its use and the engine
  // are still reported.
  diskFreeOf = [](const fs::path&) -> paths::DiskFreeSpace { throw base::Error("no drive"); };
  NoEngine();
  o = Run({"engine", "status", "-o", "plain"});
  EXPECT_EQ(o.out, "engine folder\t" + chosen + "\ndefault folder\t" + defaultDir +
                       "\noccupies\t" + hw::GB(used) + "\nengine\tnot set up\n");
}

TEST_F(EngineTest, MoveThroughTheAgent) {
  // The status the command prints after a successful move. It is the unmoved state in these cases,
  // because the fake agent answers without moving anything and the status is read on this side
  // afterwards.
  const std::string status =
      rows({{"engine folder", defaultDir}, {"disk", "120 GB free of 500 GB"}, {"engine", "not set up"}});
  // The agent gets an absolute path, worked out from the current folder of the command, with the
  // trailing slash of "eng/" removed.
  const std::string relative = (fs::current_path() / "eng").string();
  const Case cases[] = {
      {"default sends an empty path", {"engine", "move", "default"}, {}, {}, 0,
       "the engine folder is " + defaultDir + "\n" + status, "", "", "", false,
       [&](velx::testing::FakeAgent& fa) {
         // The word "default" travels as an empty path; the folder in the message comes from the
         // agent's answer.
         fa.On("vm.move_dir", AgentAnswer::Result({{"path", defaultDir}}));
       },
       {AgentWant{"vm.move_dir", {{"path", ""}, {"stop", false}}}}},
      {"a relative folder is made absolute", {"engine", "move", "eng/", "--stop-safely"}, {}, {}, 0,
       "the engine folder is " + relative + "\n" + status, "", "", "", false,
       [&](velx::testing::FakeAgent& fa) {
         fa.On("vm.move_dir", AgentAnswer::Result({{"path", relative}}));
       },
       {AgentWant{"vm.move_dir", {{"path", relative}, {"stop", true}}}}},
      {"json keeps only the status record", {"-o", "json", "engine", "move", "/srv/e"}, {}, {}, 0,
       "{\n  \"path\": \"" + defaultDir + "\",\n  \"chosen\": false,\n  \"default_path\": \"" +
           defaultDir +
           "\",\n  \"free_bytes\": 120000000000,\n  \"total_bytes\": 500000000000,\n"
           "  \"engine_exists\": false,\n  \"engine_status\": \"\"\n}\n",
       "", "", "", false,
       [&](velx::testing::FakeAgent& fa) {
         // The answer's path does not show up in JSON, where the sentence about the folder would
         // spoil the record.
         fa.On("vm.move_dir", AgentAnswer::Result({{"path", "/srv/e"}}));
       },
       {AgentWant{"vm.move_dir", {{"path", "/srv/e"}, {"stop", false}}}}},
      {"the agent's refusal ends the command", {"engine", "move", "/srv/e"}, {}, {}, 1, "", "",
       W("velx: photos is being resized (step 2 of 5, copying)\n"), "", false,
       [&](velx::testing::FakeAgent& fa) {
         // The agent's message is passed on word for word with exit code 1, and no status follows
         // it.
         fa.On("vm.move_dir",
               AgentAnswer::Error(-32002, "photos is being resized (step 2 of 5, copying)"));
       },
       {AgentWant{"vm.move_dir", {{"path", "/srv/e"}, {"stop", false}}}}},
  };
  RunCases(cases);
}

TEST_F(EngineTest, MoveWithoutTheAgentRefusesWhatNeedsTheEngineStopped) {
  const std::string advice = " (Stop safely in the Vellumix app, or: limactl stop velx)\n";
  // Stopping the engine is left to the agent, so without one the flag is refused instead of being
  // ignored.
  velx::testing::Outcome o = Run({"engine", "move", "/srv/e", "--stop-safely"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, W("velx: --stop-safely needs the desktop agent on this computer (the Vellumix "
                     "app); without it stop the engine first") +
                       advice);
  // The same move without the flag fails as long as the engine runs, since its files are in use.
  Engine("Running", 2, 4 * kGiB);
  o = Run({"engine", "move", "/srv/e"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, W("velx: the engine is running: stop it first") + advice);
  // Neither refusal may leave a new folder on record.
  EXPECT_FALSE(paths::EngineDirChosen());
}

TEST_F(EngineTest, MoveWithoutTheAgentNeedsRoomAndMovesTheFolder) {
  const std::string from = tmp / "old";
  const std::string to = tmp / "new";
  try {
    // Whether the temporary folder is fit to hold an engine depends on the machine. The check
    // reports a bad target by throwing, and the test is then skipped, as a failure would say
    // nothing about the move.
    paths::CheckEngineDirTarget(tmp.path());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the temporary folder cannot hold an engine: " << e.what();
  }
  fs::create_directories(from + "/velx");
  // One MiB of real content, so that the folder occupies space and the copy can be compared byte
  // for byte.
  velx::testing::WriteFile(from + "/velx/diffdisk", std::string(1 << 20, 'd'));
  velx::testing::WriteFile(from + "/velx/ha.pid", "42");
  paths::SetEngineDir(from);
  Engine("Stopped", 2, 4 * kGiB);
  // Taken before the move, because both room limits below are built on it and the source is gone
  // afterwards.
  const std::int64_t used = paths::DirAllocated(from);

  // Three GiB beyond what the folder occupies is refused, and four GiB beyond is accepted further
  // down, so the headroom asked for lies above three and at most at four.
  Room(static_cast<std::uint64_t>(used + 3 * kGiB), 500'000'000'000);
  velx::testing::Outcome o = Run({"engine", "move", to});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, W("velx: ") + "the drive of " + to + " has " + hw::SizeText(used + 3 * kGiB) +
                       " free; the engine folder occupies " + hw::SizeText(used) +
                       " and needs headroom to grow: choose a drive with more room\n");
  // A refusal for lack of room comes before any file is moved.
  EXPECT_TRUE(fs::exists(from + "/velx/diffdisk"));

  Room(static_cast<std::uint64_t>(used + 4 * kGiB), 500'000'000'000);
  o = Run({"engine", "move", to});
  EXPECT_EQ(o.code, 0) << o.err;
  // The space occupied is measured again at the new place, since the copy may be allocated
  // differently from the source.
  EXPECT_EQ(o.out, "the engine folder is " + to + "\n" +
                       rows({{"engine folder", to},
                             {"default folder", defaultDir},
                             {"occupies", hw::GB(paths::DirAllocated(to))},
                             {"disk", hw::GB(used + 4 * kGiB) + " free of 500 GB"},
                             {"engine", "Stopped"}}));
  EXPECT_EQ(velx::testing::ReadFile(to + "/velx/diffdisk"), std::string(1 << 20, 'd'));
  // The move is complete only when the source is gone and the record points to the target; both
  // are checked.
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(paths::EngineDir(), fs::path(to));

  // Back to the default folder: no room is asked for, and with no engine only the record moves.
  Room(0, 500'000'000'000);
  // With no engine set up there is nothing to carry over, which is why a drive without free space
  // is no obstacle.
  NoEngine();
  o = Run({"-q", "engine", "move", "default"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(paths::EngineDirChosen());
  EXPECT_TRUE(fs::is_directory(defaultDir));
  // The files stay where they were; only the default folder is created and the choice forgotten.
  EXPECT_TRUE(fs::exists(to + "/velx/diffdisk"));
}

TEST_F(EngineTest, SizeArguments) {
  const std::string usage = W("velx: velx engine size <cores> <gb>, or: velx engine size default\n");
  const std::string numbers = W("velx: cores and GB as whole numbers, at least 2 and 4\n");
  // One message covers bad values and another a wrong count of them. A value must be a whole
  // number throughout, so "8GB" and "4.5" fail like the values below the minimum. Three arguments
  // are stopped earlier by the parser, which adds its usage hint.
  const Case cases[] = {
      {"too few cores", {"engine", "size", "1", "8"}, {}, {}, 2, "", "", numbers},
      {"too little memory", {"engine", "size", "4", "2"}, {}, {}, 2, "", "", numbers},
      {"not a number", {"engine", "size", "4", "8GB"}, {}, {}, 2, "", "", numbers},
      {"a fraction", {"engine", "size", "4.5", "8"}, {}, {}, 2, "", "", numbers},
      {"one number", {"engine", "size", "4"}, {}, {}, 2, "", "", usage},
      {"three arguments", {"engine", "size", "4", "8", "1"}, {}, {}, 2, "", "",
       W("velx: accepts between 0 and 2 arg(s), received 3\n") + velx::testing::UsageHint()},
  };
  RunCases(cases);
}

TEST_F(EngineTest, SizeThroughTheAgent) {
  auto answers = [](const Json& answer) {
    // The answer is captured by copy, because the setup function runs later, after the call that
    // made it has returned.
    return [answer](velx::testing::FakeAgent& fa) {
      fa.On("vm.set_size", AgentAnswer::Result(answer));
    };
  };
  // The memory size is a fraction here and an integer in the other answer; 8.0 must still print as
  // "8 GB".
  const Json later = {{"vm_resizes_at_restart", true}, {"engine_cpus", 4}, {"engine_mem_gib", 8.0}};
  const Json now = {{"vm_resizes_at_restart", false}, {"engine_cpus", 2}, {"engine_mem_gib", 4}};
  // "default" is sent as zero cores and zero GB, and the sizes printed are those of the answer, 2
  // and 4. In JSON format a success prints nothing.
  const Case cases[] = {
      {"applied at the next start", {"engine", "size", "4", "8"}, {}, {}, 0,
       "the engine is set to 4 cores and 8 GB, applied at its next start\n", "", "", "", false,
       answers(later), {AgentWant{"vm.set_size", {{"cpus", 4}, {"mem_gib", 8}}}}},
      {"default", {"engine", "size", "default"}, {}, {}, 0, "the engine is 2 cores and 4 GB\n", "",
       "", "", false, answers(now), {AgentWant{"vm.set_size", {{"cpus", 0}, {"mem_gib", 0}}}}},
      {"json prints nothing", {"-o", "json", "engine", "size", "4", "8"}, {}, {}, 0, "", "", "", "",
       false, answers(later), {AgentWant{"vm.set_size", {{"cpus", 4}, {"mem_gib", 8}}}}},
      {"the agent's refusal", {"engine", "size", "4", "8"}, {}, {}, 1, "", "",
       W("velx: the other edition's appliances run in the engine\n"), "", false,
       [](velx::testing::FakeAgent& fa) {
         fa.On("vm.set_size",
               AgentAnswer::Error(-32002, "the other edition's appliances run in the engine"));
       },
       {AgentWant{"vm.set_size", {{"cpus", 4}, {"mem_gib", 8}}}}},
  };
  RunCases(cases);
  // With an agent, the size is the agent's to keep: the command records nothing itself.
  EXPECT_FALSE(paths::EngineSize());
}

TEST_F(EngineTest, SizeWithoutTheAgentIsCheckedAndRecordedHere) {
  // A machine of 8 cores and 16.4 GiB, shown as 16 GB in the messages. Of these, 2 cores and 8 GB
  // are kept for the operating system.
  hostProbe = [] { return hw::Host{8, static_cast<std::int64_t>(16.4 * kGiB), 0, 0}; };
  velx::testing::Outcome o = Run({"engine", "size"});
  EXPECT_EQ(o.out, "engine: 2 cores, 4 GB (the default unit)\n");

  // The largest number of cores allowed, 8 - 2 = 6, with memory that fits as well: 8 is below 16.4
  // - 8 = 8.4.
  o = Run({"engine", "size", "6", "8"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "the engine is 6 cores and 8 GB at its next start (limactl stop velx, then "
                   "start)\n");
  EXPECT_EQ(velx::testing::ReadFile(paths::ConfigDir() / "engine-size"), "6 8\n");
  o = Run({"engine", "size"});
  EXPECT_EQ(o.out, "engine: 6 cores, 8 GB (set by hand)\n");
  o = Run({"engine", "size", "-o", "json"});
  EXPECT_EQ(o.out, "{\n  \"cpus\": 6,\n  \"mem_gib\": 8,\n  \"by_hand\": true\n}\n");

  // The memory would fit but 8 cores exceed the 6 left over. This is exit code 1, not 2: the
  // arguments are well formed and only this computer cannot meet them.
  o = Run({"engine", "size", "8", "8"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, W("velx: this computer (8 cores, 16 GB) cannot run an engine of 8 cores and 8 GB: "
                     "the operating system keeps 2 cores and 8 GB\n"));
  // The size recorded earlier must outlive the refusal.
  EXPECT_EQ(velx::testing::ReadFile(paths::ConfigDir() / "engine-size"), "6 8\n");

  o = Run({"engine", "size", "default"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "the engine is 2 cores and 4 GB at its next start (limactl stop velx, then "
                   "start)\n");
  // Going back to the default deletes the record instead of writing 2 and 4 into it, so that a
  // size set by hand stays distinguishable.
  EXPECT_FALSE(fs::exists(paths::ConfigDir() / "engine-size"));
}

}  // namespace
}  // namespace velx::cmd
