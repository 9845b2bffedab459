/*
 * Exercises the file helpers against a real file system: making folders, writing in place or
 * through a temporary that is renamed, and reading with limits and ownership checks. Each fixture
 * test works in its own new folder under a fixed umask, so exact modes and the number of entries
 * can be compared. Child processes stand in for writers that died and for a second user. Failures
 * are checked by message, and by what is left on disk afterwards.
 */
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velx::base {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty folder of its own and restores the process-wide umask afterwards, since
// later tests in the same process would otherwise inherit it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "velx-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // A known mask makes the mode checks repeatable. It would turn a requested 0770 into 0750, so
    // the tests that expect 0770 also prove that the mode is set regardless of the mask.
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Follows links, and the mask drops the file type bits so that the result compares directly with
  // a mode such as 0600. On a failed stat the zeroed struct gives mode 0.
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Counts direct entries, hidden ones included, so a forgotten temporary shows up as one too
  // many.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  fs::path dir;
  mode_t oldMask = 0;
};

TEST_F(Files, MkdirAllSetsModeOnEveryNewFolder) {
  fs::create_directory(dir / "old");
  fs::permissions(dir / "old", fs::perms(0755));
  // The trailing slash leaves an empty last path element, which must not be treated as another
  // folder. The existing "old" keeps its 0755.
  MkdirAll(dir / "old/a/b/", 0700);
  EXPECT_EQ(modeOf(dir / "old"), 0755u);
  EXPECT_EQ(modeOf(dir / "old/a"), 0700u);
  EXPECT_EQ(modeOf(dir / "old/a/b"), 0700u);
  MkdirAll(dir / "old/a/b");  // exists: nothing happens
  MkdirAll(dir / "g", 0770);
  EXPECT_EQ(modeOf(dir / "g"), 0770u);

  WriteFile(dir / "file", "x");
  try {
    MkdirAll(dir / "file/sub");
    FAIL() << "made a folder under a file";
  } catch (const FileError& e) {
    // The message names the element that is in the way, not the whole path that was asked for.
    EXPECT_EQ(e.what(), "mkdir " + (dir / "file").string() + ": not a directory");
    EXPECT_EQ(e.code(), ENOTDIR);
  }
}

TEST_F(Files, WriteFileAtomicLeavesModeAndNoTemporary) {
  fs::path target = dir / "settings.json";
  WriteFileAtomic(target, "first");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(ReadFile(target), "first");

  fs::permissions(target, fs::perms(0644));
  // The replacement takes the mode passed in, not the 0644 of the file it replaces. WriteFile
  // differs here: it keeps the mode of an existing file.
  WriteFileAtomic(target, "second", 0640);
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(ReadFile(target), "second");
  WriteFileAtomic(target, "");
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, WriteFileAtomicFailureLeavesTargetIntact) {
  // A folder where the file should go: the rename fails, whoever runs the test.
  fs::path target = dir / "record";
  fs::create_directory(target);
  fs::path inside = target / "keep";
  WriteFile(inside, "kept");
  try {
    WriteFileAtomic(target, "new");
    FAIL() << "replaced a folder";
  } catch (const FileError& e) {
    // rfind with position 0 is a prefix test; it leaves the system's reason after the path open.
    EXPECT_EQ(std::string(e.what()).rfind("write " + target.string() + ": ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(ReadFile(inside), "kept");
  EXPECT_EQ(entries(), 1u);  // no temporary left behind

  // A missing folder: nothing is created.
  EXPECT_THROW(WriteFileAtomic(dir / "none/file", "x"), FileError);
  EXPECT_EQ(entries(), 1u);
}

// The fixed temporary name: one left behind, even a link to another file, is replaced and never
// written through.
TEST_F(Files, WriteFileThroughTmpReplacesALeftTemporary) {
  const fs::path target = dir / "records.json";
  WriteFile(dir / "elsewhere", "untouched");
  // Opening this name for writing in the ordinary way would follow the link and overwrite
  // "elsewhere".
  fs::create_symlink(dir / "elsewhere", dir / "records.json.tmp");
  WriteFileThroughTmp(target, "new", 0600);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::exists(dir / "records.json.tmp"));

  // A folder in the way: the rename fails and leaves no temporary.
  fs::create_directory(dir / "taken");
  EXPECT_THROW(WriteFileThroughTmp(dir / "taken", "x"), FileError);
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
}

TEST_F(Files, WriteFileRewritesInPlace) {
  fs::path target = dir / "marker";
  WriteFile(target, "long content");
  EXPECT_EQ(modeOf(target), 0600u);
  fs::permissions(target, fs::perms(0640));
  // The new text is shorter than the old one, so a write that failed to truncate would leave the
  // old tail behind.
  WriteFile(target, "short");
  EXPECT_EQ(ReadFile(target), "short");
  EXPECT_EQ(modeOf(target), 0640u);  // an existing file keeps its mode
  EXPECT_THROW(WriteFile(dir, "x"), FileError);
}

TEST_F(Files, Reading) {
  fs::path target = dir / "data";
  EXPECT_EQ(ReadFileIfExists(target), std::nullopt);
  try {
    ReadFile(target);
    FAIL() << "read a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.what(), "open " + target.string() + ": no such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
  }
  WriteFile(target, std::string(100000, 'x'));
  EXPECT_EQ(ReadFileIfExists(target)->size(), 100000u);
  // The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail with 99999.
  EXPECT_EQ(ReadFileLimit(target, 100000).size(), 100000u);
  try {
    ReadFileLimit(target, 99999);
    FAIL() << "read past the limit";
  } catch (const FileError& e) {
    EXPECT_EQ(e.what(), "read " + target.string() + ": larger than 99999 bytes");
  }
  // Failures other than a missing file throw.
  EXPECT_THROW(ReadFileIfExists(dir), FileError);                      // a folder
  EXPECT_THROW(ReadFileIfExists(target / "under-a-file"), FileError);  // not a directory
}

TEST_F(Files, ReadingAKeptFileTakesOnlyARegularFileAtOnce) {
  fs::path target = dir / "record";
  EXPECT_EQ(ReadKeptFileIfExists(target, 10), std::nullopt);
  WriteFileAtomic(target, "12345");
  EXPECT_EQ(ReadKeptFile(target, 5), "12345");
  try {
    ReadKeptFile(target, 4);
    FAIL() << "read past the limit";
  } catch (const FileError& e) {
    EXPECT_EQ(e.what(), "read " + target.string() + ": larger than 4 bytes");
  }

  // A link (even to a good file), a FIFO with no writer, a device and a folder are refused at
  // once, without following or waiting.
  fs::path link = dir / "link", fifo = dir / "fifo";
  fs::create_symlink(target, link);
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that does not
  // guard against this would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path devLink = dir / "zero";
  fs::create_symlink("/dev/zero", devLink);
  // The limit of 1 MiB is far above the size of the linked file, so the refusal comes from the
  // kind of file and not from its length. Even the variant that tolerates a missing file must
  // throw here.
  for (const fs::path& p : {link, fifo, devLink, fs::path("/dev/zero"), dir}) {
    SCOPED_TRACE(p);
    try {
      ReadKeptFileIfExists(p, 1 << 20);
      FAIL() << "read something that is not a regular file";
    } catch (const FileError& e) {
      EXPECT_EQ(e.what(), "read " + p.string() + ": not a regular file");
    }
  }
}

// The process id of a child that has exited and been reaped: a writer that is gone.
pid_t gonePid() {
  // The child has to be reaped before its id is returned, because an exited child that nobody
  // waited for still holds its id and looks alive. _exit keeps the child from running the test
  // program's exit handlers and flushing its buffers twice.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Sorted, because a directory is listed in no particular order.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Files, AWriteReplacesALinkAtTheNameAndLeavesItsTargetAlone) {
  const fs::path target = dir / "elsewhere", name = dir / "ui.json";
  WriteFile(target, "precious");
  fs::create_symlink(target, name);
  // The rename puts a new file in place of the link itself, so what the link points to is not
  // touched.
  WriteFileAtomic(name, "{}");
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_FALSE(fs::is_symlink(name));
  EXPECT_EQ(ReadKeptFile(name, 10), "{}");
}

TEST_F(Files, AWriteRemovesTheTemporariesOfGoneWritersOfItsName) {
  const fs::path name = dir / "token";
  // A temporary's name is a dot, the file's name, ".tmp-", the writer's process id and 16 hex
  // digits. The id is what lets a later writer tell whether the owner is gone.
  const std::string gone = ".token.tmp-" + std::to_string(gonePid()) + "-0123456789abcdef";
  // Kept: a writer still running (the parent of this test), another name's temporary and
  // names that only look alike.
  const std::string running = ".token.tmp-" + std::to_string(::getppid()) + "-0123456789abcdef";
  const std::string other = ".other.tmp-" + std::to_string(gonePid()) + "-0123456789abcdef";
  // Has a process id but "xyz" in place of the 16 hex digits, so it does not count as a temporary
  // of this name.
  const std::string unlike = ".token.tmp-1-xyz";
  for (const std::string& n : {gone, running, other, unlike}) WriteFile(dir / n, "secret");
  WriteFileAtomic(name, "new");
  std::vector<std::string> kept{other, running, unlike, "token"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(namesIn(dir), kept);

  // Removing the name clears its temporaries too.
  const std::string gone2 = ".token.tmp-" + std::to_string(gonePid()) + "-fedcba9876543210";
  WriteFile(dir / gone2, "secret");
  RemoveLeftTemporaries(name);
  EXPECT_FALSE(fs::exists(dir / gone2));
}

TEST_F(Files, AWriterKilledAtAnyPointLeavesTheOldOrTheNewFileWhole) {
  const fs::path name = dir / "record";
  // The two contents have equal length but different letters: a short file shows in the size, a
  // mixture of both in the comparison.
  const std::string before(200000, 'o'), after(200000, 'n');
  WriteFileAtomic(name, before);
  // The fixed seed repeats the same delays in each run, though the exact point of the kill still
  // depends on scheduling.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child keeps rewriting until it is killed, so it does not return into the test
      // framework.
      for (;;) {
        WriteFileAtomic(name, after);
        WriteFileAtomic(name, before);
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    ::kill(child, SIGKILL);
    // Waiting before the read makes sure the writer is gone, and frees its process id so that the
    // next write can recognise its temporary as left behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = ReadKeptFile(name, 1 << 20);
    EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
    // This write also has to clear whatever the killed child left, which the check of the folder's
    // names confirms.
    WriteFileAtomic(name, before);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"record"});
  }
}

TEST_F(Files, AKeptFolderOpenToOthersIsTightenedOnce) {
  const fs::path folder = dir / "state";
  // A missing folder is accepted without an error and is not created by the check.
  CheckKeptFolder(folder, false);
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directory(folder);
  // chmod ignores the umask, which would have taken the write bits for group and others from a
  // mode given at creation.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::vector<std::string> lines;
  auto notice = [&](std::string_view line) { lines.emplace_back(line); };
  CheckKeptFolder(folder, true, notice);
  // The second call finds the folder at 0700 already and must add no further notice.
  CheckKeptFolder(folder, true, notice);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(lines, std::vector<std::string>{folder.string() +
                                            " could be changed by other users; made it private "
                                            "(0700)"});
  // A folder only others can read is left as it is; a missing one is made 0700.
  fs::create_directory(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0755), 0);
  CheckKeptFolder(dir / "shared", true, notice);
  EXPECT_EQ(modeOf(dir / "shared"), 0755u);
  WriteKeptFile(dir / "made/file", "x");
  EXPECT_EQ(modeOf(dir / "made"), 0700u);
  EXPECT_EQ(lines.size(), 1u);
}

// Files and folders of a second user: as root (as in CI) they are given to "nobody".
TEST_F(Files, WhatAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t kOther = 65534;
  const fs::path folder = dir / "theirs", file = dir / "config", signIn = dir / "desktop-token";
  fs::create_directory(folder);
  WriteFileAtomic(file, "{}");
  WriteFileAtomic(signIn, "token");
  // Ownership is changed only after the files are written. The sign-in file stays with root for
  // the checks further down.
  ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
  const std::string advice =
      " is owned by another user: move it out of the way or make it yours (chown), then try again";
  try {
    CheckKeptFolder(folder, true);
    FAIL() << "used another user's folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), folder.string() + advice);
  }
  try {
    ReadKeptFileIfExists(file, 100);
    FAIL() << "read another user's file";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), file.string() + advice);
  }
  // A sign-in must be the user's own and private; root's own file is read.
  EXPECT_EQ(ReadKeptFileIfExists(signIn, 100, KeptOwner::Private), "token");
  // 0620 lets the group write. The Private rule refuses that, while the default rule still reads
  // the same file.
  ASSERT_EQ(::chmod(signIn.c_str(), 0620), 0);
  EXPECT_THROW(ReadKeptFileIfExists(signIn, 100, KeptOwner::Private), Error);
  EXPECT_EQ(ReadKeptFileIfExists(signIn, 100), "token");

  // Seen from the second user: root's folder and file are trusted, a sign-in of root's is not.
  const fs::path open = dir / "open", rootsFile = open / "file";
  fs::create_directory(open);
  WriteFileAtomic(rootsFile, "token", 0644);
  // mkdtemp made this folder 0700, so the second user could not even reach the paths inside it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code records progress: 1 at the start, 2 once the ordinary read gave the right
    // content, and 0 only if the Private read then throws an Error. An Error thrown earlier leaves
    // 1, and a Private read that succeeds leaves 2.
    int code = 1;
    try {
      // The group has to change first, since after setuid the process no longer has the right to
      // change it.
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(10);
      CheckKeptFolder(open, false);
      if (ReadKeptFileIfExists(rootsFile, 100) == "token") code = 2;
      ReadKeptFileIfExists(rootsFile, 100, KeptOwner::Private);
    } catch (const Error&) {
      if (code == 2) code = 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velx::base
