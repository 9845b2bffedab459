// The engine folder's disk facts (vm.engine_dir) and its move (vm.move_dir) over the socket, with
// the fake engine and real temporary folders.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "rig/engine_rig.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testing::Lines;
using velx::testing::ApplianceContainer;

// Fixture for the folder tests. engineTree writes a small engine folder and remembers it in tree,
// and expectTreeIn compares a folder with that memory. With an empty tree expectTreeIn checks
// nothing, so engineTree has to run first.
class EngineDir : public testing::EngineRig {
 protected:
  // The engine folder with an instance that holds a disk with a hole, a definition and the key.
  void engineTree() {
    // The folder is looked up at the time of the call: a test that chooses another folder first
    // gets its tree there.
    const fs::path home = paths::EngineDir();
    // 3 << 20 is 3145728 bytes, all zero but for five at the start and four at the very end. Both
    // replacements keep the length, so a copy that loses the hole's size or the tail shows up in
    // the comparison.
    std::string disk(3 << 20, '\0');
    disk.replace(0, 5, "boot!");
    disk.replace(disk.size() - 4, 4, "end.");
    tree = {{"velx/diffdisk", disk}, {"velx/velx.yaml", "vmType: qemu\n"}, {"_config/user", "key"}};
    for (const auto& [name, content] : tree) {
      fs::create_directories((home / name).parent_path());
      velx::testing::WriteFile((home / name).string(), content);
    }
  }

  // Whether every file of the tree is under dir with its content.
  void expectTreeIn(const fs::path& dir) {
    for (const auto& [name, content] : tree) {
      SCOPED_TRACE(name);
      // A failed ASSERT leaves this helper only; the calling test goes on.
      ASSERT_TRUE(fs::exists(dir / name));
      EXPECT_EQ(base::ReadFile(dir / name), content);
    }
  }

  // Joins code and message into one text, such as "-32602 path must be an absolute folder path",
  // so one comparison covers both. The reply must hold an error.
  static std::string refusal(const Json& reply) {
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }

  std::vector<std::pair<std::string, std::string>> tree;
};

TEST_F(EngineDir, TheDiskFactsHaveTheirSevenKeys) {
  serve();
  // need_bytes is 20 * 2^30 = 21474836480, and the 30000000000 free bytes are above it, so enough
  // is true.
  engine->diskFree = [](const fs::path&) { return paths::DiskFreeSpace{30'000'000'000, 100'000'000'000}; };
  engine->dirAllocated = [](const fs::path&) { return std::int64_t{7'000}; };
  const std::string dir = paths::EngineDir().string();
  // The result is compared as text, so the order of the keys is checked along with their values;
  // orderedCall keeps that order.
  EXPECT_EQ(orderedCall("vm.engine_dir")["result"].dump(),
            R"({"path":")" + dir +
                R"(","chosen":false,"free_bytes":30000000000,"total_bytes":100000000000,)"
                R"("need_bytes":21474836480,"enough":true,"used_bytes":7000})");

  // A disk that cannot be asked counts as enough; a chosen folder says so.
  paths::SetEngineDir(tmp / "chosen");
  engine->diskFree = [](const fs::path& p) -> paths::DiskFreeSpace {
    throw base::Error("statfs " + p.string() + ": input/output error");
  };
  // The hook for dirAllocated still answers 7000, but the used_bytes expected here is 0, like the
  // two disk figures.
  EXPECT_EQ(orderedCall("vm.engine_dir")["result"].dump(),
            R"({"path":")" + tmp / "chosen" +
                R"(","chosen":true,"free_bytes":0,"total_bytes":0,"need_bytes":21474836480,)"
                R"("enough":true,"used_bytes":0})");
}

TEST_F(EngineDir, RefusalsMoveNothingAndStopNothing) {
  serve();
  engineTree();
  // These figures hold for every case: 27 GB occupied and 30 GB free. The copy itself would fit
  // with 3 GB left, and the move is still refused for want of headroom.
  engine->dirAllocated = [](const fs::path&) { return std::int64_t{27'000'000'000}; };
  engine->diskFree = [](const fs::path&) { return paths::DiskFreeSpace{30'000'000'000, 0}; };
  const std::string target = tmp / "big";
  const std::string other(edition::OtherProductName());
  struct Case {
    const char* label;
    const char* status;
    std::vector<velx::testing::FakeContainer> containers;
    Json params;
    std::string want;
  };
  // The two cases that expect this text lack headroom as well, so they also show that the running
  // engine is reported before the free space is.
  const std::string running =
      "-32002 the engine is running: Stop safely first (Account & engine), then Move\u2026 again";
  // stop has to be a JSON true: the text "true" is answered as if stop were absent. In the last
  // case the path is empty and stop is true, so what refuses is the other edition's appliance,
  // which a stop of the engine would take down too.
  const Case cases[] = {
      {"a relative path", "Stopped", {}, {{"path", "engines/velx"}},
       "-32602 path must be an absolute folder path"},
      {"a running engine without stop", "Running", {}, {{"path", target}}, running},
      {"stop as a text", "Running", {}, {{"path", target}, {"stop", "true"}}, running},
      {"no headroom", "Stopped", {}, {{"path", target}},
       "-32002 the drive of " + target +
           " has 30 GB free; the engine folder occupies 27 GB and needs headroom to grow: "
           "choose a drive with more room"},
      {"the other edition's appliances",
       "Running",
       {ApplianceContainer("velx-theirs", testing::kOtherURL)},
       {{"path", ""}, {"stop", true}},
       "-32002 the engine also runs velx-theirs for " + other +
           " on this computer, so its folder was not moved: stop them in that app first (Stop "
           "safely there), then move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeEngine.instance.status = c.status;
    fakeEngine.containers = c.containers;
    EXPECT_EQ(refusal(call("vm.move_dir", c.params)), c.want);
    // A refusal comes before the first progress event, before the choice is recorded and before
    // the target is created, so the next case starts from the same state.
    EXPECT_EQ(progress(), Lines{});
    EXPECT_FALSE(paths::EngineDirChosen());
    EXPECT_FALSE(fs::exists(target));
    expectTreeIn(paths::EngineDir());
  }
  // Checked once for all cases: no command was run inside the engine, not even for the case that
  // allowed a stop.
  EXPECT_EQ(runs("shell --workdir / velx sudo"), Lines{});
}

TEST_F(EngineDir, WithoutAnInstanceTheFolderIsOnlyRecorded) {
  serve();
  engineTree();
  // The files are on disk but the engine tool lists no instance, so there is nothing to carry
  // over.
  fakeEngine.instance.exists = false;
  const fs::path target = tmp / "new/engine";
  const Json reply = call("vm.move_dir", {{"path", target.string()}});
  EXPECT_EQ(reply["result"]["path"], target.string()) << reply;
  EXPECT_EQ(reply["result"]["chosen"], true);
  EXPECT_EQ(paths::EngineDir(), target);
  EXPECT_EQ(testing::modeOf(target), 0700u);
  EXPECT_TRUE(fs::is_empty(target));
  // tmp / "l" is the default folder. Its files stay where they are, while the new folder is made
  // empty and private to the user.
  expectTreeIn(tmp / "l");
  // Measuring after the call gives the same size as before it, because the old folder was not
  // touched.
  const std::string size = hw::SizeText(paths::DirAllocated(tmp / "l"));
  EXPECT_EQ(progress(),
            (Lines{"move: moving the engine folder to " + target.string() + " (" + size + ")",
                   "vm.changed"}));
  EXPECT_EQ(received.back()["result"], (Json{{"engine_dir", target.string()}}));
  EXPECT_EQ(runs("start"), Lines{});
  EXPECT_EQ(runs("shell"), Lines{});
}

TEST_F(EngineDir, AFolderIsNotMovedWhileTheEngineCannotBeRead) {
  serve();
  engineTree();
  fakeEngine.installed = false;  // every limactl call fails, the list among them
  const fs::path target = tmp / "new/engine";
  // A list that fails is not the same as a list without the instance: the test before this one is
  // allowed to record the folder, this one is refused because an instance may exist.
  EXPECT_EQ(refusal(call("vm.move_dir", {{"path", target.string()}})),
            "-32002 the engine's state could not be read, so nothing was moved: try again in a "
            "moment");
  EXPECT_FALSE(paths::EngineDirChosen());
  EXPECT_FALSE(fs::exists(target));
  expectTreeIn(paths::EngineDir());

  // An engine folder that holds nothing has nothing to lose: it is only recorded.
  fs::remove_all(paths::EngineDir());
  // The engine still cannot be read here; what changed is that the old folder is gone.
  EXPECT_EQ(call("vm.move_dir", {{"path", target.string()}})["result"]["path"], target.string());
  EXPECT_EQ(paths::EngineDir(), target);
}

TEST_F(EngineDir, TheCurrentFolderInOtherLetterCaseIsNoMove) {
  serve();
  engineTree();
  int asked = 0;
  // With no free bytes a real move would be refused for room. The counter shows that the disk was
  // not asked for such a check.
  engine->diskFree = [&asked](const fs::path&) {
    ++asked;
    return paths::DiskFreeSpace{0, 0};
  };
  const std::string current = paths::EngineDir().string();
  // The path differs from the current one in three ways: spaces around it, upper case letters and
  // a closing slash. The answer gives the folder as it was written before.
  const Json reply = call("vm.move_dir", {{"path", "  " + base::ToUpper(current) + "/ "}});
  EXPECT_EQ(reply["result"]["path"], current) << reply;
  EXPECT_EQ(asked, 1) << "only the answer's own disk facts ask";
  EXPECT_FALSE(paths::EngineDirChosen());
  expectTreeIn(current);
  // The result is dropped on purpose; the checks below read received.
  progress();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received.back()["event"], "vm.changed");
  EXPECT_EQ(received.back()["result"], (Json{{"engine_dir", current}}));
}

TEST_F(EngineDir, AnEmptyPathMovesBackToTheDefaultWithoutTheFreeSpaceCheck) {
  serve();
  const fs::path chosen = tmp / "chosen";
  // The order matters: the folder is chosen first so that engineTree fills it, and the default
  // folder is removed so that the move back finds its place free.
  paths::SetEngineDir(chosen);
  fs::remove_all(tmp / "l");
  engineTree();
  int asked = 0;
  engine->diskFree = [&asked](const fs::path&) {
    ++asked;
    return paths::DiskFreeSpace{0, 0};
  };
  // Taken before the call, since the chosen folder no longer exists after it.
  const std::int64_t before = paths::DirAllocated(chosen);
  // A path of spaces is trimmed to an empty one, which means the default folder. The disk reports
  // 0 bytes free and the move still goes through.
  const Json reply = call("vm.move_dir", {{"path", " "}});
  EXPECT_EQ(reply["result"]["path"], (tmp / "l")) << reply;
  EXPECT_EQ(reply["result"]["chosen"], false);
  EXPECT_EQ(asked, 1) << "only the answer's own disk facts ask";
  // Going back to the default removes the recorded choice instead of writing the default's path
  // into it.
  EXPECT_FALSE(fs::exists(state("engine-dir")));
  EXPECT_FALSE(fs::exists(chosen));
  expectTreeIn(tmp / "l");
  // The two spaces are right: the event prints the requested path, which is empty, between "to"
  // and the size.
  EXPECT_EQ(progress().front(),
            "move: moving the engine folder to  (" + hw::SizeText(before) + ")");
}

TEST_F(EngineDir, ARunningEngineMovesStopsAndStartsInOrder) {
  serve();
  engineTree();
  fakeEngine.instance.status = "Running";
  // Each file takes 3 s of the agent's clock, so the copy reports after every file.
  engine->moveCopy = [this](const fs::path& src, const fs::path& dst, mode_t perm) {
    clock.Advance(3s);
    return paths::copySparse(src, dst, perm);
  };
  const fs::path old = paths::EngineDir();
  // The size is taken while the old folder exists, since the move removes it.
  const std::int64_t total = paths::DirAllocated(old);
  const fs::path target = tmp / "d/engine";
  const Json reply = call("vm.move_dir", {{"path", target.string()}, {"stop", true}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["path"], target.string());
  EXPECT_EQ(reply["result"]["need_bytes"], 21474836480);
  expectTreeIn(target);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(paths::EngineDir(), target);
  EXPECT_EQ(fakeEngine.instance.status, "Running");

  const Lines sent = progress();
  Lines copies;
  for (const std::string& e : sent) {
    // The colon tells the copy's own reports from the single "moving the engine folder to" event.
    if (base::HasPrefix(e, "move: moving the engine folder: ")) copies.push_back(e);
  }
  // The tree has three files, and each one moves the clock by 3 s, so there are three reports. The
  // last one's total has to be the size measured before the move.
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_TRUE(base::HasSuffix(copies.back(), " of " + hw::SizeText(total))) << copies.back();
  // The copies fall between the stop and the start: files of a running engine could change under
  // the copy, and the start has to read from the new folder.
  Lines want = {"move: stopping the engine safely before the move", "stop: stopping the Velx VM",
                "vm.changed",
                "move: moving the engine folder to " + target.string() + " (" + hw::SizeText(total) + ")"};
  want.insert(want.end(), copies.begin(), copies.end());
  for (const std::string& e : Lines{"vm.changed", "move: starting the engine from " + target.string(),
                                    "start: starting the Velx VM", "vm.changed"}) {
    want.push_back(e);
  }
  EXPECT_EQ(sent, want);
  // Four events come before the three copy reports, at 0 to 3 and 4 to 6, so index 7 is the
  // vm.changed that names the new folder. It comes before the start.
  EXPECT_EQ(received[7]["result"], (Json{{"engine_dir", target.string()}}));
  EXPECT_EQ(received.back()["result"]["status"], "Running");
}

TEST_F(EngineDir, AFailedCopyStartsTheEngineAgainWhereItWas) {
  serve();
  engineTree();
  fakeEngine.instance.status = "Running";
  int copied = 0;
  engine->moveCopy = [&copied](const fs::path& src, const fs::path& dst, mode_t perm) {
    // The first file is copied for real and the second fails, so the target already holds
    // something when the move gives up.
    if (++copied == 2) throw base::Error("write " + dst.string() + ": no space left on device");
    return paths::copySparse(src, dst, perm);
  };
  const fs::path old = paths::EngineDir();
  const fs::path target = tmp / "d/engine";
  const Json reply = call("vm.move_dir", {{"path", target.string()}, {"stop", true}});
  EXPECT_EQ(reply["error"]["code"], -32002) << reply;
  // The copy's text names the file the folder walk reached second.
  const std::string message = reply["error"]["message"];
  EXPECT_TRUE(base::HasPrefix(message, "the move failed and nothing was changed (")) << message;
  EXPECT_TRUE(base::HasSuffix(message, ": no space left on device)")) << message;
  // The half-made target is removed, and the old folder is still whole because it is kept until
  // the copy has succeeded.
  EXPECT_FALSE(fs::exists(target));
  expectTreeIn(old);
  EXPECT_FALSE(paths::EngineDirChosen());
  EXPECT_EQ(fakeEngine.instance.status, "Running");
  const Lines sent = progress();
  ASSERT_GE(sent.size(), 3u);
  // Only the end of the list is compared, as the events before it depend on how far the copy got.
  EXPECT_EQ(Lines(sent.end() - 3, sent.end()),
            (Lines{"move: the move failed; starting the engine again where it was",
                   "start: starting the Velx VM", "vm.changed"}));
  // The folder did not change, so no event may announce one.
  for (const Json& e : received) EXPECT_FALSE(e["result"].contains("engine_dir"));
}

TEST_F(EngineDir, AStartThatFailsAfterTheMoveNamesTheNewFolder) {
  serve();
  engineTree();
  fakeEngine.instance.status = "Running";
  fakeEngine.hostAgentLog.clear();
  // The stop and the copy succeed here; the start alone fails.
  fakeEngine.startAlwaysFails = "qemu-system-x86_64: no accelerator";
  const fs::path target = tmp / "d/engine";
  const Json reply = call("vm.move_dir", {{"path", target.string()}, {"stop", true}});
  EXPECT_EQ(reply["error"]["code"], -32002) << reply;
  EXPECT_TRUE(base::HasPrefix(reply["error"]["message"].get<std::string>(),
                              "the engine folder is " + target.string() +
                                  ", but the engine did not start again: limactl start velx "
                                  "--tty=false: "))
      << reply;
  // A failed start does not undo the move: the files and the recorded choice are at the target,
  // and the message names it so that the user knows where the engine now is.
  EXPECT_EQ(paths::EngineDir(), target);
  expectTreeIn(target);
  EXPECT_EQ(fakeEngine.instance.status, "Stopped");
}

}  // namespace
}  // namespace velx::agent
