/*
 * Drives the calls the page makes on its host: opening folders and web addresses, revealing files,
 * starting installers, and reading and copying key files. The fixture's call() sends one argument
 * through the app and turns an exception into text, so a table row can hold either outcome. A
 * launcher and a window that only record take the effects, and the tests compare what was
 * recorded. The folder picker and the missing-program test use the system's launcher instead, with
 * PATH set so that a fake program or none is found. The LAN address chooser is fed made-up
 * interface lists.
 */
#include "winui/hostactions.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "edition/edition.h"
#include "keycheck/keyfile.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"
#include "winui/app.h"
#include "winui/fake_window.h"

namespace velx::winui {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;
namespace fs = std::filesystem;

// Records what would be started; the file manager answers when fileManager is set.
class FakeLauncher : public Launcher {
 public:
  void startDetached(const std::vector<std::string>& argv) override { started.push_back(argv); }
  // The actions tested with this launcher start a program and go on; one that waits for its
  // program to end fails the test here.
  platform::ProcessResult run(const base::Context&, const std::vector<std::string>&) override {
    ADD_FAILURE() << "nothing is run to its end here";
    return {};
  }
  // The URI is recorded whichever way this answers. False sends revealPath to its fallback, which
  // opens the parent folder.
  bool showItem(const std::string& uri) override {
    shown.push_back(uri);
    return fileManager;
  }
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> shown;
  bool fileManager = true;
};

// The host actions through the bridge's own calls, in a home, cache and temporary folder of the
// test's.
class HostActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache folders that differ only in letter case must be separate ones, so these tests need
    // a case-sensitive file system. Elsewhere the rows that expect a refusal for VELLUMIX and
    // CACHE would reach the real download folder.
    for (const char* d : {"home/Downloads", "cache/Vellumix", "cache/VELLUMIX", "CACHE/Vellumix",
                          "tmp", "elsewhere", "folder"}) {
      fs::create_directories(dir / d);
    }
    // create_directories leaves the mode to the umask. It is set outright here because
    // runInstaller refuses a download folder that others may write into.
    fs::permissions(dir / "cache/Vellumix", fs::perms::owner_all);
    env.Set("HOME", dir / "home").Set("XDG_CACHE_HOME", dir / "cache").Set("TMPDIR", dir / "tmp");
    Settings settings;
    // The test that drops dispatched work waits this long before the copy gives up, so it is kept
    // short.
    settings.clipboardWait = 200ms;
    a = std::make_unique<app>(Options{}, window, settings, launcher);
  }

  // The call's answer, or "error: <sentence>".
  std::string call(const std::string& name, const std::string& arg) {
    // The argument travels as a JSON string, as it would from the page. An action without a result
    // answers "null".
    try {
      return a->handle(name, {jsString(arg)});
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }

  // Members are destroyed from the last to the first, so the app goes before the launcher and
  // window it was given, and the environment and folder outlast all three.
  TempDir dir;
  ScopedEnv env;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::unique_ptr<app> a;
};

TEST_F(HostActionsTest, InputIsCheckedBeforeAnythingStarts) {
  velx::testing::WriteFile(dir / "file.txt", "x");
  // This file exists, yet revealPath is expected to report it as not there because of the double
  // quote in its name.
  velx::testing::WriteFile(dir / "quote\"d", "x");
  velx::testing::WriteFile(dir / "home/Downloads/Vellumix-2.0-x64.msi", "msi");
  velx::testing::WriteFile(dir / "elsewhere/Vellumix-2.0-x64.msi", "msi");
  // The link has an installer's name and a target that exists, but neither its own folder nor the
  // target's is the download folder.
  fs::create_symlink(dir / "elsewhere/Vellumix-2.0-x64.msi", dir / "tmp/linked.msi");
  // Names that differ from the download folder's only in letter case are other folders here.
  for (const char* other : {"cache/VELLUMIX", "CACHE/Vellumix", "tmp", "cache"}) {
    // The slash binds tighter than the plus: the folder's path is made first and the file name is
    // appended to that string.
    velx::testing::WriteFile(dir / other + "/Vellumix-2.0-x64.msi", "msi");
  }
  // The upper-case ending is deliberate: the extension has to be accepted in any letter case, and
  // msiexec must get the name as it is on disk.
  std::string installer = dir / "cache/Vellumix/Vellumix-2.0-x64.MSI";
  velx::testing::WriteFile(installer, "msi");
  // Two refusals are kept apart: this one is for the path's form (relative, wrong extension, a
  // percent sign in the name), the next for a well-formed path in the wrong place.
  const std::string notOurs = "error: that is not an installer Vellumix downloaded";
  const std::string notInFolder = "error: that installer is not in Vellumix's download folder";
  struct Case {
    std::string name, arg, answer;
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {"openPath", "  ", "error: nothing to open", {}},
      {"openPath", dir / "gone",
       "error: " + dir / "gone" + " cannot be opened: it is not there (is the volume mounted?)", {}},
      {"openPath", dir / "file.txt", "error: " + dir / "file.txt" + " is not a folder", {}},
      {"openPath", " " + dir / "folder" + "\n", "null", {"xdg-open", dir / "folder"}},
      {"revealPath", dir / "quote\"d", "error: " + dir / "quote\"d" + " is not there", {}},
      {"revealPath", dir / "gone", "error: " + dir / "gone" + " is not there", {}},
      {"openURL", "HTTPS://x/y", "null", {"xdg-open", "https://x/y"}},
      {"openURL", "ftp://x/y", "error: not a web address", {}},
      {"openURL", "mailto:someone@example.com", "error: not a web address", {}},
      {"openURL", "https:///y", "error: not a web address", {}},
      {"openURL", "http://a b/", "error: not a web address", {}},
      {"runInstaller", "cache/Vellumix/Vellumix-2.0-x64.msi", notOurs, {}},
      {"runInstaller", dir / "cache/Vellumix/setup.exe", notOurs, {}},
      {"runInstaller", dir / "cache/Vellumix/100%.msi", notOurs, {}},
      {"runInstaller", dir / "cache/Vellumix/missing.msi",
       "error: the installer " + dir / "cache/Vellumix/missing.msi" + " is not there", {}},
      {"runInstaller", dir / "home/Downloads/Vellumix-2.0-x64.msi", notInFolder, {}},
      {"runInstaller", dir / "tmp/linked.msi", notInFolder, {}},
      {"runInstaller", dir / "tmp/Vellumix-2.0-x64.msi", notInFolder, {}},
      {"runInstaller", dir / "cache/Vellumix-2.0-x64.msi", notInFolder, {}},
      {"runInstaller", dir / "cache/VELLUMIX/Vellumix-2.0-x64.msi", notInFolder, {}},
      {"runInstaller", dir / "CACHE/Vellumix/Vellumix-2.0-x64.msi", notInFolder, {}},
      {"runInstaller", " " + dir / "cache/./Vellumix/Vellumix-2.0-x64.MSI", "null",
       {"msiexec", "/i", installer}},
      {"keyInfo", "", "error: not a volume name", {}},
      {"keyInfo", "a/b", "error: not a volume name", {}},
      {"keyInfo", "a..b", "error: not a volume name", {}},
      {"copyKey", "a:b", "error: not a volume name", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arg);
    // One launcher serves all rows, so a start left from the row before would be counted for this
    // one.
    launcher->started.clear();
    EXPECT_EQ(call(c.name, c.arg), c.answer);
    if (c.started.empty()) {
      EXPECT_TRUE(launcher->started.empty());
    } else {
      // The whole list is compared, so a second start or an extra argument fails the row as well.
      EXPECT_EQ(launcher->started, std::vector<std::vector<std::string>>{c.started});
    }
  }
  // This list is not cleared between rows, so one look at the end covers them all, the refused
  // revealPath rows included.
  EXPECT_TRUE(launcher->shown.empty());
}

TEST_F(HostActionsTest, InstallersStartOnlyFromTheAgentsPrivateDownloadFolder) {
  const std::string installer = dir / "cache/Vellumix/Vellumix-2.0-x64.msi";
  velx::testing::WriteFile(installer, "msi");
  const std::string notInFolder = "error: that installer is not in Vellumix's download folder";

  // The system's temporary folder, where every local user can put a file, when TMPDIR is unset.
  env.Unset("TMPDIR");
  // The process id keeps two test runs on one machine from using the same name in the shared
  // folder.
  const std::string shared = "/tmp/vellumix-test-" + std::to_string(::getpid()) + ".msi";
  velx::testing::WriteFile(shared, "msi");
  EXPECT_EQ(call("runInstaller", shared), notInFolder);
  // This file lies outside the test's own folder and has to be removed by hand.
  fs::remove(shared);

  // A download folder that others may write into is not the agent's private one.
  fs::permissions(dir / "cache/Vellumix", fs::perms::owner_all | fs::perms::group_all |
                                              fs::perms::others_all);
  // The file is the very one accepted below, so only the folder's mode can be the reason for this
  // refusal.
  EXPECT_EQ(call("runInstaller", installer), notInFolder);
  fs::permissions(dir / "cache/Vellumix", fs::perms::owner_all);
  EXPECT_TRUE(launcher->started.empty());
  // The same call succeeds once the mode is back, which also shows that the mode is looked at on
  // each call and not remembered.
  EXPECT_EQ(call("runInstaller", installer), "null");
  EXPECT_EQ(launcher->started,
            (std::vector<std::vector<std::string>>{{"msiexec", "/i", installer}}));
}

// What is at a key file's name is read as the agent reads it: nothing but a regular file counts,
// a link's target is never read (here a file like /etc/passwd) and a FIFO is not waited on.
TEST_F(HostActionsTest, KeyFilesAreReadAsTheAgentReadsThem) {
  // The volume name "ledger" becomes velx-ledger.key in the configuration folder under HOME.
  const fs::path key = fs::path(dir / "home") / edition::ConfigDirName() / "velx-ledger.key";
  base::MkdirAll(key.parent_path(), 0700);
  velx::testing::WriteFile(dir / "elsewhere/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  // A marker: if a refused copy touched the clipboard, this text would be gone.
  window->setClipboard("before");
  struct Case {
    const char* label;
    std::function<void()> make;
    bool read;
  };
  // The regular file has to stay last. Its copy replaces the marker on the clipboard, and a
  // refused row after it would no longer find "before".
  const Case cases[] = {
      {"a link to another file", [&] { fs::create_symlink(dir / "elsewhere/passwd", key); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }, false},
      {"a folder", [&] { fs::create_directory(key); }, false},
      {"a regular file", [&] { velx::testing::WriteFile(key, " k3y\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Takes away what the former row made. For a link that is the link and not its target, for the
    // folder it works because it is empty, and in the first round, with nothing there, remove just
    // returns false.
    fs::remove(key);
    c.make();
    // The agent's own reader is asked too, so the app is held to what the agent does and not only
    // to the table.
    const bool agentReads = keycheck::readKeyFile(key).has_value();
    EXPECT_EQ(agentReads, c.read);
    // "exists" means that a key can be read there, not that the name is taken: a FIFO or a folder
    // answers false.
    EXPECT_EQ(call("keyInfo", "ledger"),
              base::WriteJSON(base::OrderedJson{{"path", key.string()}, {"exists", agentReads}},
                              {.escapeHTML = true}));
    if (c.read) {
      EXPECT_EQ(call("copyKey", "ledger"), "null");
      // The file holds " k3y\n"; the blank and the line end are cut before the key is copied.
      EXPECT_EQ(window->clipboard(), "k3y");
    } else {
      EXPECT_EQ(call("copyKey", "ledger"),
                "error: the key file " + key.string() + " could not be read");
      EXPECT_EQ(window->clipboard(), "before");
    }
  }
}

// The system's launcher, on a PATH without msiexec: the one sentence that says so, and the
// failure Go's words give for a program that is not Windows'.
TEST_F(HostActionsTest, AnInstallerWithoutMsiexecSaysWhatIsMissing) {
  const std::string installer = dir / "cache/Vellumix/Vellumix-2.0-x64.msi";
  velx::testing::WriteFile(installer, "msi");
  fs::permissions(dir / "cache/Vellumix", fs::perms::owner_all);
  fs::create_directories(dir / "bin");
  // PATH names nothing but an empty folder, so neither msiexec nor xdg-open is found, whatever the
  // machine has installed.
  env.Set("PATH", dir / "bin");
  const std::unique_ptr<Launcher> system = SystemLauncher(1s);
  try {
    runInstaller(*system, installer);
    // The checks stand in the handler, so without this line a call that simply returned would
    // pass.
    ADD_FAILURE() << "the installer started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "installing the desktop update needs Windows' msiexec, which this computer does "
                 "not have");
  }
  try {
    // openURL has no sentence of its own for a missing program, so the lookup's failure comes
    // through unchanged.
    openURL(*system, "https://example.test/");
    ADD_FAILURE() << "xdg-open started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "exec: \"xdg-open\": executable file not found in $PATH");
  }
}

TEST_F(HostActionsTest, RevealAsksTheFileManagerElseOpensTheFolderThatHoldsIt) {
  std::string file = dir / "folder/a file #1.txt";
  velx::testing::WriteFile(file, "x");
  // Blanks become %20 and the number sign %23, since a bare one would begin a fragment and cut the
  // name short. The slashes stay.
  std::string uri = "file://" + dir.path() + "/folder/a%20file%20%231.txt";
  EXPECT_EQ(call("revealPath", file), "null");
  EXPECT_EQ(launcher->shown, std::vector<std::string>{uri});
  EXPECT_TRUE(launcher->started.empty());

  // With no file manager answering, the folder that holds the file is opened, not the file, which
  // xdg-open would hand to some program.
  launcher->fileManager = false;
  EXPECT_EQ(call("revealPath", file), "null");
  const std::vector<std::vector<std::string>> parent = {{"xdg-open", dir / "folder"}};
  EXPECT_EQ(launcher->started, parent);
}

TEST_F(HostActionsTest, KeyFilesAndTheClipboard) {
  fs::path key = fs::path(dir / "home") / edition::ConfigDirName() / "velx-ledger.key";
  std::string missing = base::WriteJSON(
      base::OrderedJson{{"path", key.string()}, {"exists", false}}, {.escapeHTML = true});
  // Asked before the configuration folder exists: keyInfo reports a missing key as a plain answer,
  // while copyKey fails. Once the file is written both succeed, so the first result must not be
  // remembered.
  EXPECT_EQ(call("keyInfo", "ledger"), missing);
  EXPECT_EQ(call("copyKey", "ledger"),
            "error: the key file " + key.string() + " could not be read");
  base::MkdirAll(key.parent_path(), 0700);
  velx::testing::WriteFile(key, "k3y\n");
  EXPECT_EQ(call("keyInfo", "ledger"), R"({"path":)" + jsString(key.string()) + R"(,"exists":true})");
  EXPECT_EQ(call("copyKey", "ledger"), "null");
  EXPECT_EQ(window->clipboard(), "k3y");

  // The length is given because a string built from the bare literal would end at the NUL and hold
  // only "a".
  EXPECT_EQ(call("copy", std::string("a\0b", 3)), "error: that text cannot be copied");
  EXPECT_EQ(window->clipboard(), "k3y");
  // The work that would set the clipboard is now dropped, so the copy can end only by its time
  // limit. The flag stays set, hence this comes last.
  window->dropDispatch = true;
  EXPECT_EQ(call("copy", "late"), "error: the clipboard did not answer");
}

TEST(LANAddress, TheChooserTakesAPrivateAddressOfAnInterfaceInUse) {
  using platform::NetInterface;
  auto v4 = [](std::string ip) { return platform::InterfaceAddress{std::move(ip), 24, false}; };
  struct Case {
    const char* label;
    std::vector<NetInterface> interfaces;
    std::string want;
  };
  const Case cases[] = {
      {"no interfaces", {}, ""},
      {"loopback, link-local and down interfaces are skipped",
       {{"lo", true, true, {v4("127.0.0.1"), v4("10.0.0.9")}},
        {"eth0", false, false, {v4("192.168.1.5")}},
        {"eth1", true, false, {v4("169.254.3.4"), {"fd00::1", 64, true}}}},
       ""},
      {"the first private address in the system's order",
       {{"eth0", true, false, {v4("203.0.113.7"), v4("192.168.1.5")}},
        {"eth1", true, false, {v4("10.1.2.3")}}},
       "192.168.1.5"},
      {"172.15 is public", {{"e", true, false, {v4("172.15.0.1")}}}, ""},
      {"172.32 is public", {{"e", true, false, {v4("172.32.0.1")}}}, ""},
      {"172.16 is private", {{"e", true, false, {v4("172.16.0.1")}}}, "172.16.0.1"},
      {"172.31 is private", {{"e", true, false, {v4("172.31.255.254")}}}, "172.31.255.254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(chooseLANAddress(c.interfaces), c.want);
  }
}

TEST(PickFolder, TheDialogsAnswers) {
  velx::testing::FakeBin bin;
  ScopedEnv env;
  // The fake's folder is searched first, so an installed zenity is not the one that opens.
  env.Set("PATH", bin.PathWithFirst(std::getenv("PATH")));
  // The value only has to be present for the picker to go on; the fake draws nothing. The other
  // variable is unset so that the session running the tests has no say.
  env.Set("DISPLAY", ":99").Unset("WAYLAND_DISPLAY");
  std::unique_ptr<Launcher> launcher = SystemLauncher(1s);
  const std::string sentence = "the folder picker did not open: ";
  const std::string noDisplay = "error: " + sentence + "there is no display to show it on";
  struct Case {
    const char* label;
    velx::testing::FakeAnswer zenity;
    std::chrono::milliseconds limit;
    std::string answer;
  };
  // Exit status 1 has two meanings: without a message it is a cancel, which is no error, and with
  // "cannot open display" on the error output it is a missing display. Other failures give their
  // status. The line end after the folder is cut, "\r\n" included. The last row's dialog would
  // stay for 30 s but is ended after 300 ms, hence the signal in its answer.
  const Case cases[] = {
      {"a folder", {"/srv/engine\r\n", "", 0}, 10s, "/srv/engine"},
      {"cancelled", {"", "", 1}, 10s, ""},
      {"a failure", {"", "no display", 5}, 10s, "error: " + sentence + "exit status 5"},
      {"a display it cannot open",
       {"", "(zenity:7): Gtk-WARNING **: 18:10:23.159: cannot open display: :99\n", 1}, 10s,
       noDisplay},
      {"a dialog left open is ended", {"", "", 0, 30s}, 300ms,
       "error: " + sentence + "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Exactly one call is expected in every round, so adding the program again has to begin a new
    // record of calls.
    bin.Add("zenity", c.zenity);
    std::string got;
    try {
      got = pickFolder(base::Context::Background(), *launcher, c.limit);
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.answer);
    std::vector<velx::testing::FakeCall> calls = bin.Calls("zenity");
    // Stops the test here, since the next check reads the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--file-selection", "--directory",
                                                        "--title=Engine folder"}));
  }
  // No display named at all: the dialog is not started.
  env.Unset("DISPLAY");
  // The first round has neither variable set and must fail without starting the dialog; the second
  // names only a Wayland display, which is enough. The fake would answer in both, so the count of
  // calls tells them apart.
  for (const char* wayland : {"", "wayland-0"}) {
    SCOPED_TRACE(wayland);
    if (*wayland) env.Set("WAYLAND_DISPLAY", wayland);
    bin.Add("zenity", {"/srv/engine\n", "", 0});
    std::string got;
    try {
      got = pickFolder(base::Context::Background(), *launcher, 10s);
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, *wayland ? "/srv/engine" : noDisplay);
    EXPECT_EQ(bin.Calls("zenity").size(), *wayland ? 1u : 0u);
  }

  // WAYLAND_DISPLAY is still set from the loop's last round, so the picker gets past the display
  // check and fails at looking up the program.
  env.Set("PATH", bin.dir() + "/none");
  // The inner handler checks the sentence and throws the same exception on, so that the outer
  // check can see its type.
  EXPECT_THROW(
      {
        try {
          pickFolder(base::Context::Background(), *launcher, 10s);
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()),
                    sentence + "exec: \"zenity\": executable file not found in $PATH");
          throw;
        }
      },
      base::Error);
}

}  // namespace
}  // namespace velx::winui
