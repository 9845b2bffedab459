/*
 * Checks on a real file system where the folders of velx::paths lie, how the engine folder and
 * size are recorded, and how the engine folder is vetted and made private. The fixture points HOME
 * at a temporary folder, so defaults, records and modes can be read back from disk. Records are
 * small text files in the state folder: some tests let the setters write them and inspect bytes
 * and modes, others write odd content by hand and see what the getters make of it. A recorded
 * engine folder also moves the instance folder and the Lima environment, so these are checked
 * alongside it. The mount table test works on text alone and needs no fixture.
 */
#include "paths/paths.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/errors.h"
#include "base/files.h"
#include "platform/disk.h"
#include "support/temp_dir.h"

namespace velx::paths {
namespace {

namespace fs = std::filesystem;
using velx::testing::ReadFile;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;
using O = std::optional<std::string>;

// Wrapping the macro in a string_view compares characters; comparing two literals with == would
// compare their addresses.
constexpr std::string_view kEditionFolder =
    std::string_view(VELX_TEST_EDITION) == "selfhosted" ? "vellumix-selfhosted" : "vellumix";

// The mask drops the file type bits, so a regular file's 0100600 comes back as 0600. If stat
// fails, the expectation is recorded and the zeroed struct gives mode 0.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An empty string is set as an empty value, which is a different case from nullopt, where the
// variable is absent.
void put(ScopedEnv& env, const char* name, const O& value) {
  if (value) {
    env.Set(name, *value);
  } else {
    env.Unset(name);
  }
}

// Only base::Error is turned into text; another exception type escapes and fails the test. The
// fallback text makes a comparison with an expected message fail when nothing was thrown.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "<no error>";
}

// A temporary home and none of the variables that move the folders, so every test starts from
// the defaults under its own home.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", home());
    for (const char* name : {"VELLUMIX_CONFIG_DIR", "VELLUMIX_DATA_DIR", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "LIMA_HOME"}) {
      env.Unset(name);
    }
  }

  std::string home() const { return tmp / "home"; }
  // Built by hand rather than through ConfigDir, so it is a check on that function. It holds only
  // while VELLUMIX_CONFIG_DIR and XDG_CONFIG_HOME are unset, as SetUp leaves them.
  fs::path stateDir() const { return fs::path(home()) / ".config" / kEditionFolder; }
  fs::path defaultEngine() const { return fs::path(home()) / ".lima"; }

  // Goes round the setters, so a test can store content they would not write. An existing state
  // folder is accepted, so this can be called once per case in a loop.
  void writeRecord(const std::string& name, const std::string& text) {
    fs::create_directories(stateDir());
    velx::testing::WriteFile(stateDir() / name, text);
  }

  // Declared before env and therefore destroyed after it.
  TempDir tmp;
  ScopedEnv env;
};

// A folder's own variable beats the XDG base, which beats the home folder. The edition name is
// appended to an XDG base (/x/cfg gives /x/cfg/ plus the edition) but not to an own folder, where
// /own/state is used as it stands.
TEST_F(PathsTest, FoldersFollowTheirVariablesAndEmptyCountsAsUnset) {
  struct Case {
    const char* name;
    O config, xdgConfig, data, xdgData, lima;
    std::string wantConfig, wantData, wantEngine;  // relative ones lie under the home
  };
  const std::string ed(kEditionFolder);
  const Case cases[] = {
      {"defaults", {}, {}, {}, {}, {}, ".config/" + ed, ".local/share/" + ed, ".lima"},
      {"empty values", "", "", "", "", "", ".config/" + ed, ".local/share/" + ed, ".lima"},
      {"xdg bases", {}, "/x/cfg", {}, "/x/data", {}, "/x/cfg/" + ed, "/x/data/" + ed, ".lima"},
      {"own folders win", "/own/state", "/x/cfg", "/own/data", "/x/data", "/own/lima", "/own/state",
       "/own/data", "/own/lima"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scoped;
    put(scoped, "VELLUMIX_CONFIG_DIR", c.config);
    put(scoped, "XDG_CONFIG_HOME", c.xdgConfig);
    put(scoped, "VELLUMIX_DATA_DIR", c.data);
    put(scoped, "XDG_DATA_HOME", c.xdgData);
    put(scoped, "LIMA_HOME", c.lima);
    const fs::path h = home();
    // Joining an absolute path to h replaces h altogether, so one expression serves both kinds of
    // expectation: ".lima" lands under the home, while "/own/lima" stays as written.
    EXPECT_EQ(ConfigDir(), h / c.wantConfig);
    EXPECT_EQ(DataDir(), h / c.wantData);
    EXPECT_EQ(DefaultEngineDir(), h / c.wantEngine);
    EXPECT_EQ(EngineDir(), h / c.wantEngine);
    EXPECT_EQ(InstanceDir(), h / c.wantEngine / "velx");
  }
}

TEST_F(PathsTest, EngineDirRecordIsWrittenPrivatelyAndRemoved) {
  const fs::path chosen = tmp / "engine";
  // The test does not create the chosen folder first; what it inspects is the record in the state
  // folder.
  SetEngineDir(chosen);
  EXPECT_EQ(ReadFile(stateDir() / "engine-dir"), chosen.native() + "\n");
  EXPECT_EQ(modeOf(stateDir() / "engine-dir"), 0600u);
  EXPECT_EQ(modeOf(stateDir()), 0700u);
  EXPECT_EQ(EngineDir(), chosen);
  EXPECT_TRUE(EngineDirChosen());
  EXPECT_EQ(InstanceDir(), chosen / "velx");
  // The cache folder is named only when a folder was chosen. With the default, checked at the end
  // of this test, LIMA_HOME stands alone.
  EXPECT_THAT(LimaEnv(), ::testing::ElementsAre("LIMA_HOME=" + chosen.native(),
                                                "LIMA_CACHE_DIR=" + (chosen / "_cache").native()));

  for (int i = 0; i < 2; ++i) {  // the second time there is no record left to remove
    // An empty path means going back to the default, which deletes the record instead of storing
    // an empty one.
    SetEngineDir("");
    EXPECT_FALSE(fs::exists(stateDir() / "engine-dir"));
    EXPECT_EQ(EngineDir(), defaultEngine());
    EXPECT_FALSE(EngineDirChosen());
  }
  EXPECT_THAT(LimaEnv(), ::testing::ElementsAre("LIMA_HOME=" + defaultEngine().native()));
}

// White space round the path is dropped, and a record with nothing else in it counts as absent. A
// relative path is not used as a folder, yet it still counts as chosen.
TEST_F(PathsTest, EngineDirRecordReadsLeniently) {
  struct Case {
    const char* content;  // nullptr: no record
    std::string wantDir;  // empty: the default folder
    bool wantChosen;
  };
  const Case cases[] = {
      {nullptr, "", false},
      {"/data/lima\n", "/data/lima", true},
      {"  /data/lima \r\n", "/data/lima", true},
      {" \n\t", "", false},
      {"relative/lima\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no record");
    // Removing a missing file is no error here, which the first case relies on: nothing has made
    // the state folder yet.
    fs::remove(stateDir() / "engine-dir");
    if (c.content) writeRecord("engine-dir", c.content);
    const fs::path want = c.wantDir.empty() ? defaultEngine() : fs::path(c.wantDir);
    EXPECT_EQ(EngineDir(), want);
    EXPECT_EQ(EngineDirChosen(), c.wantChosen);
    std::vector<std::string> wantEnv = {"LIMA_HOME=" + want.native()};
    // Follows wantChosen, not the folder. For "relative/lima" the expected folder is the default
    // .lima under the home, and LIMA_CACHE_DIR is still expected, as .lima/_cache below that home.
    if (c.wantChosen) wantEnv.push_back("LIMA_CACHE_DIR=" + (want / "_cache").native());
    EXPECT_EQ(LimaEnv(), wantEnv);
  }

  // A record that cannot be read (a folder in its place) is no record.
  fs::remove(stateDir() / "engine-dir");
  fs::create_directories(stateDir() / "engine-dir");
  EXPECT_EQ(EngineDir(), defaultEngine());
  EXPECT_FALSE(EngineDirChosen());
}

TEST_F(PathsTest, RecordWritesReturnTheOSError) {
  // A file where the state folder should be.
  env.Set("VELLUMIX_CONFIG_DIR", tmp / "state");
  // A path below a regular file fails with ENOTDIR, whereas a record that is merely absent gives
  // ENOENT.
  velx::testing::WriteFile(tmp / "state", "");
  EXPECT_THROW(SetEngineDir("/data/lima"), base::FileError);
  EXPECT_THROW(SetEngineSize(4, 8), base::FileError);
  // Removing a record inside a file fails for another reason than a missing record.
  EXPECT_THROW(SetEngineDir(""), base::FileError);
}

// Two positive whole numbers parted by white space make a record, and whatever follows the second
// is ignored, even glued to it as in "4 8x". "48" is a single number, "4,8" stops at the comma,
// and the twenty-digit value does not fit in 64 bits; each of these gives no record rather than a
// partial one.
TEST_F(PathsTest, EngineSizeParse) {
  struct Case {
    const char* content;
    std::optional<EngineSizeRecord> want;
  };
  const Case cases[] = {
      {"4 8\n", EngineSizeRecord{4, 8}},
      {"  6\t 16 \r\n", EngineSizeRecord{6, 16}},
      {"4 8 and more", EngineSizeRecord{4, 8}},
      {"4 8x", EngineSizeRecord{4, 8}},
      {"0 8\n", std::nullopt},
      {"4 0\n", std::nullopt},
      {"-2 8\n", std::nullopt},
      {"8\n", std::nullopt},
      {"48\n", std::nullopt},
      {"4,8\n", std::nullopt},
      {"four eight\n", std::nullopt},
      {"99999999999999999999 8\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeRecord("engine-size", c.content);
    std::optional<EngineSizeRecord> got = EngineSize();
    // Must be an ASSERT: the lines below dereference both optionals, and the continue covers only
    // the case where both are empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->cores, c.want->cores);
    EXPECT_EQ(got->gib, c.want->gib);
  }
}

TEST_F(PathsTest, EngineSizeRecordIsWrittenPrivatelyAndRemoved) {
  EXPECT_FALSE(EngineSize());
  // Zero for both values removes the record. With none present this must neither fail nor create
  // the state folder as a side effect.
  SetEngineSize(0, 0);  // nothing to remove yet
  EXPECT_FALSE(fs::exists(stateDir()));

  SetEngineSize(4, 8);
  EXPECT_EQ(ReadFile(stateDir() / "engine-size"), "4 8\n");
  EXPECT_EQ(modeOf(stateDir() / "engine-size"), 0600u);
  EXPECT_EQ(modeOf(stateDir()), 0700u);
  ASSERT_TRUE(EngineSize());
  EXPECT_EQ(EngineSize()->cores, 4);
  EXPECT_EQ(EngineSize()->gib, 8);

  SetEngineSize(0, 0);
  EXPECT_FALSE(fs::exists(stateDir() / "engine-size"));
  EXPECT_FALSE(EngineSize());
}

// Entries match by their exact name up to the equals sign, so lima_home and LIMA_HOMES survive.
// Replaced entries are dropped from their place and the new ones appended at the end, while the
// rest keep their order.
TEST_F(PathsTest, WithLimaEnvReplacesOnlyTheEntriesItSets) {
  const std::vector<std::string> inherited = {"PATH=/bin", "LIMA_HOME=/old/home",
                                              "lima_home=/other/case", "LIMA_CACHE_DIR=/old/cache",
                                              "LIMA_HOMES=/not/the/same/name"};
  const std::string def = defaultEngine().native();

  // With the default folder only LIMA_HOME is set, so the inherited LIMA_CACHE_DIR passes through
  // unchanged.
  EXPECT_EQ(
      WithLimaEnv(inherited),
      (std::vector<std::string>{"PATH=/bin", "lima_home=/other/case", "LIMA_CACHE_DIR=/old/cache",
                                "LIMA_HOMES=/not/the/same/name", "LIMA_HOME=" + def}));

  // Once a folder is recorded both variables are set, and both inherited values must go.
  SetEngineDir("/data/lima");
  EXPECT_EQ(WithLimaEnv(inherited),
            (std::vector<std::string>{"PATH=/bin", "lima_home=/other/case",
                                      "LIMA_HOMES=/not/the/same/name", "LIMA_HOME=/data/lima",
                                      "LIMA_CACHE_DIR=/data/lima/_cache"}));
  EXPECT_EQ(WithLimaEnv({}), LimaEnv());
}

TEST_F(PathsTest, CleanEngineDir) {
  // The trailing slash is deliberate: the default has to be recognised with or without it.
  env.Set("LIMA_HOME", "/Users/Me/.lima/");
  struct Case {
    const char* in;
    const char* want;
  };
  // An empty result stands for the default folder, the same value that makes SetEngineDir remove
  // the record. Spaces, quotes and trailing slashes of both kinds come off before the comparison,
  // which ignores case: "/Users/Me/.lima\" in quotes loses the quotes, then the backslash, and
  // equals the default. Spaces inside a path stay, and a path of slashes alone keeps one.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"default", ""},
      {" \"default\" ", ""},
      {"/users/me/.LIMA", ""},
      {"\"/Users/Me/.lima\\\"", ""},
      {"  \"/data/lima/\"  ", "/data/lima"},
      {"'/data/lima'", "/data/lima"},
      {"/data/lima//\\", "/data/lima"},
      {"/data/my lima", "/data/my lima"},
      {"/", "/"},
      {"///", "/"},
      {"relative/lima/", "relative/lima"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanEngineDir(c.in), c.want);
  }
}

TEST_F(PathsTest, DiskFreeAnswersForTheNearestExistingFolder) {
  const platform::DiskSpace here = platform::DiskSpaceOf(tmp.path());
  ASSERT_GT(here.total, 0u);
  // A file on the way counts as the nearest existing place, as does the folder itself.
  velx::testing::WriteFile(tmp / "file", "");
  for (const fs::path& p : {fs::path(tmp.path()), fs::path(tmp / "not/yet/there"),
                            fs::path(tmp / "not/yet/there/"), fs::path(tmp / "file/below")}) {
    SCOPED_TRACE(p);
    const DiskFreeSpace got = DiskFree(p);
    // The total must match exactly, but the available space is only bounded, since other programs
    // may write to the disk between the two calls.
    EXPECT_EQ(got.total, here.total);
    EXPECT_GT(got.available, 0u);
    EXPECT_LE(got.available, got.total);
  }
}

TEST_F(PathsTest, CheckEngineDirTargetPassesOnlyPrivateFileSystems) {
  EXPECT_NO_THROW(CheckEngineDirTarget(""));

  // Not every system mounts a tmpfs there, so this part runs only where one is found. The target
  // does not exist, so the answer has to come from a folder above it.
  if (fs::is_directory("/dev/shm") && platform::FileSystemType("/dev/shm") == "tmpfs") {
    EXPECT_NO_THROW(CheckEngineDirTarget("/dev/shm/velx/not-made-yet"));
  }

  // /proc keeps no modes of files one writes; it stands in for vfat, exfat and the like.
  ASSERT_TRUE(fs::is_directory("/proc/self"));
  EXPECT_EQ(messageOf([] { CheckEngineDirTarget("/proc/velx-engine/lima"); }),
            "the drive of /proc/velx-engine/lima is proc, which cannot keep the engine's key file "
            "private (Windows refuses an unprotected key): choose a drive formatted NTFS");
}

TEST(MountInfoType, NamesTheTypeOfTheDevice) {
  // The optional fields before the lone dash vary in number: none for /media/stick, one for the
  // root, two for /media/usb. The type therefore has to be found from the dash, not by counting
  // fields from the start.
  const std::string table =
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 28 8:17 / /media/usb rw,nosuid shared:40 master:3 - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 28 8:18 / /media/stick rw - exfat /dev/sdb2 rw\n"
      "42 28 8:33 / /mnt/windows rw,relatime - fuseblk /dev/sdc1 rw,user_id=0\n"
      "43 28 0:51 / /mnt/nas rw - nfs4 nas:/export rw,vers=4.2\n"
      "44 28 0:52 /sub /mnt/share\\040one rw - cifs //srv/share rw\n"
      "bad line\n";
  struct Case {
    unsigned major, minor;
    const char* want;
  };
  // Device 9:9 is in no row, so the search passes the malformed last line and ends with an empty
  // type.
  for (const Case& c :
       {Case{254, 0, "ext4"}, Case{8, 17, "vfat"}, Case{8, 18, "exfat"}, Case{8, 33, "fuseblk"},
        Case{0, 51, "nfs4"}, Case{0, 52, "cifs"}, Case{9, 9, ""}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(platform::MountInfoType(table, c.major, c.minor), c.want);
  }
}

TEST_F(PathsTest, ProtectEngineDirRestrictsTheFolderThenItsKeyFile) {
  const fs::path engine = tmp / "engine";
  fs::create_directories(engine);
  // Set explicitly because the umask shapes the mode of a newly created folder.
  fs::permissions(engine, fs::perms(0755));

  // A fresh folder without a key file: only the folder changes, and no key file appears.
  ProtectEngineDir(engine);
  EXPECT_EQ(modeOf(engine), 0700u);
  EXPECT_FALSE(fs::exists(engine / "_config"));

  fs::create_directories(engine / "_config");
  velx::testing::WriteFile(engine / "_config/user", "key", 0644);
  // Loosened again, so the second call has to tighten the folder as well as the key file, which
  // starts at 0644.
  fs::permissions(engine, fs::perms(0775));
  ProtectEngineDir(engine);
  EXPECT_EQ(modeOf(engine), 0700u);
  EXPECT_EQ(modeOf(engine / "_config/user"), 0600u);

  // The folder is changed first, so a missing one fails at its own chmod and the message names the
  // folder, not the key file.
  const fs::path missing = tmp / "missing";
  EXPECT_EQ(messageOf([&] { ProtectEngineDir(missing); }),
            "cannot make " + missing.native() + " private (chmod): no such file or directory");
}

}  // namespace
}  // namespace velx::paths
