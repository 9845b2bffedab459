/*
 * Moves real engine folders about in a temporary directory and checks the promise behind it: a
 * move either completes, with the old folder gone and the new one recorded, or leaves the old
 * folder and its record as they were. The fixture points the home and state folders into the
 * temporary directory and records a current engine folder. Tests then compare snapshots of the
 * tree from before and after. Failures, cancellation, process death and time are brought in
 * through replaceable functions and a clock that the move accepts. Hashing, path comparison and
 * sparse copying are also tested alone.
 */
#include "paths/move.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "paths/paths.h"
#include "support/temp_dir.h"

namespace velx::paths {
namespace {

namespace fs = std::filesystem;
using velx::testing::ReadFile;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;
using velx::testing::WriteFile;

constexpr std::size_t kMiB = 1 << 20;

// Turns a thrown message into a value that can be compared. If nothing is thrown, the marker text
// makes the comparison fail readably. Exceptions not derived from std::exception pass through.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The space a file takes on disk, not its length: a hole adds to the length but takes no blocks.
// lstat measures a link itself and not its target.
std::int64_t allocated(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return AllocatedBytes(st);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A clock whose steady time moves one second each time it is read.
class tickingClock : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::TimePoint(); }
  // The time advances before it is returned, so the first reading is 1 s and the n-th is n s,
  // however fast the test runs.
  std::chrono::steady_clock::time_point Steady() const override {
    m_now += std::chrono::seconds(1);
    return m_now;
  }

 private:
  // Mutable because reading the clock is a const operation that still has to advance it.
  mutable std::chrono::steady_clock::time_point m_now{};
};

// Every entry below dir: "d" for a folder, "l:<target>" for a link, else the file's SHA-256.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A sorted map makes two snapshots comparable whatever order the file system lists its entries
  // in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Links have to be recognised first: the folder and file checks below follow a link and would
    // describe its target.
    if (e.is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "d";
    } else if (e.is_regular_file()) {
      out[rel] = FileSHA256(e.path());
    } else {
      // Sockets and pipes land here and are never opened, since opening one to hash it would fail
      // or block.
      out[rel] = "other";
    }
  }
  return out;
}

// The engine folder chosen under a temporary home, with the state folder beside it.
class MoveTest : public ::testing::Test {
 protected:
  // The environment is set before any engine path is looked up, so nothing touches the real home
  // folder. Clearing LIMA_HOME keeps a value from the caller's shell out of the tests. A skip
  // raised here also skips the test body, for a temporary directory on a drive that cannot hold an
  // engine folder.
  void SetUp() override {
    env.Set("HOME", tmp / "home");
    env.Set("VELLUMIX_CONFIG_DIR", tmp / "state");
    env.Unset("LIMA_HOME");
    try {
      CheckEngineDirTarget(tmp.path());
    } catch (const std::exception& e) {
      GTEST_SKIP() << "the temporary folder cannot hold an engine folder: " << e.what();
    }
    fs::create_directories(cur);
    // From here on the record names cur, which is what the failure tests expect to find unchanged.
    SetEngineDir(cur);
  }

  // The text of the record with its final newline, or a marker if the file is absent, as it is
  // when the default folder is in use.
  std::string record() const {
    fs::path file = fs::path(tmp / "state") / "engine-dir";
    return fs::exists(file) ? ReadFile(file) : "<none>";
  }
  fs::path move(const fs::path& target, bool fresh = false, const MoveProgress& progress = {},
                const MoveSeams& seams = {}) {
    // The background context is never cancelled; the cancellation test therefore calls
    // MoveEngineDir itself.
    return MoveEngineDir(base::Context::Background(), target, fresh, progress, seams);
  }

  // Members are built in the order declared, and cur and next are made from tmp, so tmp has to
  // stay ahead of them.
  TempDir tmp;
  ScopedEnv env;
  const fs::path cur = fs::path(tmp / "engine");
  const fs::path next = fs::path(tmp / "moved") / "lima";
};

TEST(FileSHA256, IsTheDigestInLowerCaseHex) {
  TempDir tmp;
  WriteFile(tmp / "abc", "abc");
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(FileSHA256(tmp / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(messageOf([&] { FileSHA256(tmp / "none"); }),
            "open " + (tmp / "none") + ": no such file or directory");
}

TEST(SameDirWithin, CompareCleanedPathsIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same, within;
  };
  // A folder does not count as within itself: the first pair is the same but not within. The pair
  // /a/bc and /a/b shows that whole path components are compared, as a plain prefix test would
  // call it within.
  for (const Case& c : {Case{"/a/b", "/A/B/", true, false}, Case{"/a/./b", "/a/b", true, false},
                        Case{"/a/b/c", "/a/B", false, true}, Case{"/a/b", "/a/b/c", false, false},
                        Case{"/a/bc", "/a/b", false, false}, Case{"/x", "/", false, true}}) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(SameDir(c.a, c.b), c.same);
    EXPECT_EQ(Within(c.a, c.b), c.within);
  }
}

TEST_F(MoveTest, MovesEveryEntryButTheSkippedOnes) {
  fs::create_directories(cur / "velx" / "_disks");
  fs::create_directories(cur / "empty");
  WriteFile(cur / "velx" / "lima.yaml", "images: []\n");
  WriteFile(cur / "velx" / "_disks" / "data", std::string(5000, 'd'));
  // These two are skipped by name: both are ordinary files here. The upper-case QMP.SOCK below has
  // to arrive, so the names are matched with case.
  WriteFile(cur / "velx" / "ha.pid", "42\n");
  WriteFile(cur / "velx" / "qmp.sock", "");
  WriteFile(cur / "velx" / "QMP.SOCK", "kept");
  fs::create_symlink("_disks/data", cur / "velx" / "disk");
  // The target does not exist, so this link survives only if it is copied as a link; following it
  // would fail.
  fs::create_symlink("/nowhere/at/all", cur / "dangling");
  ::chmod((cur / "velx" / "lima.yaml").c_str(), 0640);
  // A socket the engine left listening.
  const std::string sockPath = cur / "s.sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A Unix socket path has a small fixed limit. Strictly less leaves room for the ending NUL,
  // which comes from the zeroed addr since memcpy copies only the path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
  // Binding is what creates the socket's file in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Taken before the move because a successful move removes cur.
  std::map<std::string, std::string> want = tree(cur);
  for (const char* skipped : {"velx/ha.pid", "velx/qmp.sock", "s.sock"}) want.erase(skipped);
  // Makes sure that both spellings were separate files; on a file system that ignores case the
  // check of QMP.SOCK would mean nothing.
  ASSERT_EQ(want.count("velx/QMP.SOCK"), 1u);

  EXPECT_EQ(move(next), next);
  ::close(sock);
  EXPECT_EQ(tree(next), want);
  EXPECT_EQ(fs::read_symlink(next / "velx" / "disk"), "_disks/data");
  EXPECT_FALSE(fs::exists(cur));
  EXPECT_EQ(record(), next.string() + "\n");
  // The new folder is open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(next).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CopySparse, SkipsChunksOfZeros) {
  TempDir tmp;
  const std::string data(kMiB, 'x');
  const std::string zero(kMiB, '\0');
  struct Case {
    const char* label;
    std::string content;
    std::int64_t written;
  };
  // The result counts bytes written, not the file's length. Zeros are skipped in chunks of 1 MiB,
  // so the first case writes 2 of its 3 MiB. The last chunk may be short: "tail" adds 4 bytes to 1
  // MiB. Ten MiB of zeros write nothing, and yet the copy must have the full length, which the
  // content comparison checks.
  const Case cases[] = {
      {"3 MiB, the middle zeros", data + zero + data, 2 * kMiB},
      {"10 MiB of zeros", std::string(10 * kMiB, '\0'), 0},
      {"a short last chunk", data + "tail", kMiB + 4},
      {"empty", "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = tmp / ("src" + std::to_string(n));
    const std::string dst = tmp / ("dst" + std::to_string(n++));
    WriteFile(src, c.content, 0640);
    EXPECT_EQ(copySparse(src, dst, 0640), c.written);
    EXPECT_EQ(ReadFile(dst), c.content);
    // The 64 KiB allow for the file system rounding up to whole blocks.
    EXPECT_LE(allocated(dst), c.written + 64 * 1024);
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms(0640 | 0600));
  }
  // An existing destination is refused, not overwritten.
  EXPECT_EQ(messageOf([&] { copySparse(tmp / "src0", tmp / "dst0", 0600); }),
            "open " + (tmp / "dst0") + ": file exists");
}

TEST(CopySparse, ReadsOnlyTheDataRangesOfASparseFile) {
  // One byte in each MiB of 64 MiB, then a hole: every chunk holds data, but the file occupies
  // one page per MiB. Only what is allocated is written again, never whole MiBs of zeros.
  TempDir tmp;
  const std::string src = tmp / "sparse", dst = tmp / "copy";
  {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    for (off_t mib = 0; mib < 64; ++mib) {
      // The byte sits 4096 into its MiB, so data does not begin at the start of a chunk.
      ASSERT_EQ(::pwrite(fd, "x", 1, mib * static_cast<off_t>(kMiB) + 4096), 1);
    }
    // Lengthening the file to 256 MiB leaves a hole of about 192 MiB at its end, which must be
    // kept in the copy's length.
    ASSERT_EQ(::ftruncate(fd, 256LL << 20), 0);
    ::close(fd);
  }
  // With 4 KiB pages, 64 of them take about 256 KiB. More than 16 MiB means the holes were filled
  // in, and the limits below could not hold.
  if (allocated(src) > 16 * static_cast<std::int64_t>(kMiB)) {
    GTEST_SKIP() << "this file system does not keep holes";
  }
  const std::int64_t written = copySparse(src, dst, 0600);
  // That is 8 MiB, where copying each chunk that holds data in full would write 64 MiB.
  EXPECT_LE(written, 64 * 128 * 1024);  // at most the allocated extents, never whole MiBs
  EXPECT_LE(allocated(dst), 2 * allocated(src) + 64 * 1024);
  EXPECT_EQ(fs::file_size(dst), 256ULL << 20);
  // Equal digests show that each byte landed at its own offset and that the skipped ranges read as
  // zeros.
  EXPECT_EQ(FileSHA256(dst), FileSHA256(src));
}

TEST_F(MoveTest, AFailedCopyLeavesTheOldFolder) {
  for (const char* name : {"a", "b", "c", "d"}) WriteFile(cur / name, name);
  const auto before = tree(cur);

  int calls = 0;
  MoveSeams failThird;
  // The first two files are really copied before the third fails, so there is something to clean
  // up. The message names c, which shows that entries are copied in name order.
  failThird.copyFile = [&](const fs::path& s, const fs::path& d, mode_t perm) {
    if (++calls == 3) throw base::Error("disk on fire");
    return copySparse(s, d, perm);
  };
  fs::create_directories(next);  // an empty target that existed is removed too
  EXPECT_EQ(messageOf([&] { move(next, false, {}, failThird); }),
            "the move failed and nothing was changed (c: disk on fire)");
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(tree(cur), before);
  EXPECT_EQ(record(), cur.string() + "\n");

  // A pipe can be neither copied nor left out silently, so it fails the whole move. This run uses
  // the real copy function.
  ASSERT_EQ(::mkfifo((cur / "b.fifo").c_str(), 0600), 0);
  EXPECT_EQ(messageOf([&] { move(next); }),
            "the move failed and nothing was changed (b.fifo: cannot be copied (not a file, "
            "folder or link))");
  EXPECT_FALSE(fs::exists(next));
  EXPECT_TRUE(fs::exists(cur / "d"));
  EXPECT_EQ(record(), cur.string() + "\n");

  // A cancelled move stops before the next entry.
  fs::remove(cur / "b.fifo");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  calls = 0;
  MoveSeams cancelAfterFirst;
  // The copy in progress still finishes after the cancel. That calls stays at 1 shows the context
  // is checked again before the second file.
  cancelAfterFirst.copyFile = [&, c = cancel](const fs::path& s, const fs::path& d, mode_t perm) {
    ++calls;
    c();
    return copySparse(s, d, perm);
  };
  EXPECT_EQ(messageOf([&] { MoveEngineDir(ctx, next, false, {}, cancelAfterFirst); }),
            "the move failed and nothing was changed (context canceled)");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(tree(cur), before);
}

// A move killed part-way leaves a half-filled target; the next move (or the agent's start)
// removes it, and only a folder a move marked as its copy.
TEST_F(MoveTest, ACopyAKilledMoveLeftIsRemovedNextTime) {
  for (const char* name : {"a", "b", "c", "d"}) WriteFile(cur / name, name);
  const auto before = tree(cur);
  // The ASSERTs in here return from the lambda only, not from the test, so the caller checks for
  // itself that a target was left.
  auto killedMove = [&](const fs::path& target) {
    // A real process has to die: SIGKILL runs no destructors or handlers, whereas an exception
    // would let the move clean up after itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int calls = 0;
      MoveSeams dieAtThird;
      dieAtThird.copyFile = [&](const fs::path& s, const fs::path& d, mode_t perm) {
        // Two files have been copied by then, so the target is there but incomplete.
        if (++calls == 3) ::kill(::getpid(), SIGKILL);
        return copySparse(s, d, perm);
      };
      // The child must never return into the test runner, which would run the remaining tests
      // twice. If the kill does not happen, it ends with a normal exit, which the parent reports
      // as a failure.
      try {
        move(target, false, {}, dieAtThird);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  };

  killedMove(next);
  ASSERT_TRUE(fs::exists(next));
  // Removes both the half-filled target and the engine-move record that led to it; the engine
  // folder and its own record are left alone.
  RemoveLeftEngineCopy();
  EXPECT_FALSE(fs::exists(next));
  EXPECT_FALSE(fs::exists(tmp / "state/engine-move"));
  EXPECT_EQ(tree(cur), before);
  EXPECT_EQ(record(), cur.string() + "\n");

  // Left again, then a move elsewhere takes it away before it copies.
  killedMove(next);
  const fs::path other = fs::path(tmp / "other") / "lima";
  // The target differs from the one left behind, so next can only be found through the record of
  // the killed move.
  EXPECT_EQ(move(other), other);
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(tree(other), before);

  // A record naming a folder no move marked removes nothing.
  fs::create_directories(tmp / "precious");
  WriteFile(tmp / "precious/file", "x");
  WriteFile(tmp / "state/engine-move", "999999999 " + (tmp / "precious") + "\n");
  RemoveLeftEngineCopy();
  EXPECT_TRUE(fs::exists(tmp / "precious/file"));
  // The record goes even though its folder stays, so later starts do not meet it again.
  EXPECT_FALSE(fs::exists(tmp / "state/engine-move"));
}

TEST_F(MoveTest, RefusalsComeBeforeAnythingIsMade) {
  WriteFile(cur / "disk", "data");
  fs::create_directory_symlink(cur, tmp / "link-to-engine");
  WriteFile(tmp / "file", "x");
  fs::create_directories(tmp / "full");
  WriteFile(tmp / "full/one", "x");
  struct Case {
    const char* label;
    fs::path target;
    std::string message;
  };
  const std::string inside = "the new engine folder cannot be inside the current one (" +
                             cur.string() + ") or contain it";
  // Each target fails for one reason. The containment check works on resolved paths and ignores
  // case, so neither a link into the engine folder nor an upper-case spelling gets round it.
  // Ancestors get the same message, since a copy there would enclose its own source. The trailing
  // slash of "full/" is gone from the message because the path is cleaned first.
  const Case cases[] = {
      {"relative", "lima", "the engine folder must be an absolute path"},
      {"inside", cur / "Sub", inside},
      {"containing", fs::path(tmp.path()).parent_path(), inside},
      {"inside, other case", upper(cur.string()) + "/X", inside},
      {"inside through a link", tmp / "link-to-engine/inner", inside},
      {"a file", tmp / "file", tmp / "file" + " is a file, not a folder"},
      {"not empty", tmp / "full/",
       tmp / "full" + " is not empty: choose an empty folder, or a new one"},
      {"a file system that keeps no modes", "/proc/velx-engine",
       "the drive of /proc/velx-engine is proc, which cannot keep the engine's key file private "
       "(Windows refuses an unprotected key): choose a drive formatted NTFS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(messageOf([&] { move(c.target); }), c.message);
    // After each refusal the record and the data must be untouched, so the cases do not affect one
    // another.
    EXPECT_EQ(record(), cur.string() + "\n");
    EXPECT_EQ(ReadFile(cur / "disk"), "data");
  }
  EXPECT_FALSE(fs::exists(cur / "Sub"));

  // The same folder but for case or a trailing separator changes nothing.
  for (const fs::path& same : {fs::path(cur.string() + "/"), fs::path(tmp / "ENGINE")}) {
    // The answer is cur as recorded, not the spelling asked for, and the record is not rewritten.
    EXPECT_EQ(move(same), cur);
    EXPECT_EQ(record(), cur.string() + "\n");
  }
}

TEST_F(MoveTest, WithoutAnEngineTheTargetIsOnlyMadeAndRecorded) {
  WriteFile(cur / "disk", "data");
  // With fresh set nothing is copied, and the old folder keeps its file instead of being removed.
  EXPECT_EQ(move(next, true), next);
  EXPECT_TRUE(fs::is_empty(next));
  EXPECT_EQ(record(), next.string() + "\n");
  EXPECT_EQ(ReadFile(cur / "disk"), "data");

  // The recorded folder does not exist: again only made and recorded.
  const fs::path third = fs::path(tmp / "third");
  // next is still empty, so a plain remove is enough. The record now names a folder that is gone,
  // and the move must not fail for lack of a source.
  fs::remove(next);
  EXPECT_EQ(move(third), third);
  EXPECT_TRUE(fs::is_empty(third));
  EXPECT_EQ(record(), third.string() + "\n");
}

TEST_F(MoveTest, TheDefaultFolderRemovesTheRecord) {
  WriteFile(cur / "disk", "data");
  const fs::path lima = fs::path(tmp / "home") / ".lima";
  // An empty target stands for the default, .lima under the home folder. The data moves as usual,
  // but the record is deleted rather than rewritten.
  EXPECT_EQ(move(""), lima);
  EXPECT_EQ(ReadFile(lima / "disk"), "data");
  EXPECT_EQ(record(), "<none>");
  EXPECT_FALSE(fs::exists(cur));
}

TEST_F(MoveTest, ProgressComesBetweenFilesAtMostEveryTwoSeconds) {
  for (int i = 0; i < 10; ++i) WriteFile(cur / ("f" + std::to_string(i)), std::string(100, 'x'));
  // Measured before the move, since cur no longer exists after it. Every report must carry this
  // same total.
  const std::int64_t total = DirAllocated(cur);
  tickingClock clock;
  std::vector<std::int64_t> copied;
  MoveSeams seams;
  seams.clock = &clock;
  move(next, false, [&](std::int64_t c, std::int64_t t) {
    EXPECT_EQ(t, total);
    copied.push_back(c);
  }, seams);
  // The clock is read at the start and after each file: files 3, 6 and 9 come 3 s after the
  // last report.
  EXPECT_EQ(copied, (std::vector<std::int64_t>{300, 600, 900}));
}

}  // namespace
}  // namespace velx::paths
