// The key hand-over: which volumes need a key file, the check of the file here against the
// control plane's key check, the prompt at a terminal (hidden input, a path of a copy, wrong
// keys asked again) and the file as it is written.
#include "cmd/volumekey.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/harness.h"
#include "keycheck/keycheck.h"
#include "keycheck/keyfile.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;
using velx::testing::JsonReply;
using velx::testing::Route;
using velx::testing::W;
using Json = base::Json;

constexpr const char* kKey = "c0rrect-h0rse-battery";
constexpr const char* kSaltHex = "73616c74";  // "salt"

Json keyCheck(bool present) {
  return {{"present", present},
          {"salt", kSaltHex},
          {"verifier", keycheck::Verifier(kKey, "salt")},
          {"fingerprint", "ab:cd"}};
}

Route applianceRoute(const Json& key) {
  return {"GET", "/v1/volumes/7/appliance", JsonReply(200, {{"key", key}})};
}
const Json kProtected = {{"protected", true}, {"file", "velx-photos.key"}};
const velx::testing::Want kGetAppliance{"GET", "/v1/volumes/7/appliance?os=windows"};
const velx::testing::Want kGetCheck{"GET", "/v1/volumes/7/key-check"};

volume photos(std::optional<std::string> encryption = "customer") {
  volume v;
  v.ID = 7;
  v.Name = "photos";
  v.Encryption = std::move(encryption);
  return v;
}

int modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class KeyHereTest : public velx::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile();
    path = keycheck::keyFilePath("velx-photos.key");
  }

  struct Case {
    std::string label;
    std::vector<Route> routes;
    std::vector<velx::testing::Want> requests;
    int code = 0;
    std::string err = "";
    std::string input = "";
    bool terminal = false;
    std::optional<std::string> encryption = "customer";
    bool quiet = false;
  };

  velx::testing::Outcome Ensure(const Case& c) {
    cp().ClearRoutes();
    cp().ClearRequests();
    for (const Route& r : c.routes) cp().Route(r.method, r.pattern, r.reply);
    velx::testing::Outcome o = RunProbe(
        c.quiet ? velx::testing::Args{"-q", "probe"} : velx::testing::Args{"probe"},
        [&](app& a) { ensureKeyHere(a, *a.api(), photos(c.encryption), "windows"); }, c.input,
        c.terminal);
    EXPECT_EQ(o.code, c.code) << o.err;
    std::vector<velx::testing::RecordedRequest> got = cp().Requests();
    EXPECT_EQ(got.size(), c.requests.size());
    for (std::size_t i = 0; i < std::min(got.size(), c.requests.size()); ++i) {
      EXPECT_EQ(got[i].method + " " + got[i].target,
                c.requests[i].method + " " + c.requests[i].target);
    }
    return o;
  }

  // The prompt with this problem.
  static std::string Prompt(const std::string& problem) {
    return problem +
           "\nPaste the key (Copy key in Vellumix on the computer that ran photos, or the content "
           "of its velx-photos.key), or the path of a copy of that file [Enter = stop]: \n";
  }

  std::string Kept() const {
    return "The key of photos is kept on this computer at " + keycheck::tildePath(path) +
           ". Vellumix never sees it. If it is lost, the data cannot be read -- back it up "
           "somewhere that is not this computer.\n";
  }

  fs::path path;
};

constexpr const char* kMissing =
    "photos is protected by a key only you hold, and the key is not on this computer.";

TEST_F(KeyHereTest, NothingToDoStopsBeforeAnyFileIsRead) {
  const Case cases[] = {
      {"no encryption", {}, {}, 0, "", "", false, "none"},
      {"encryption not known", {}, {}, 0, "", "", false, std::nullopt},
      {"another word", {}, {}, 0, "", "", false, "Customer"},
      {"not protected", {applianceRoute({{"protected", false}, {"file", "velx-photos.key"}})},
       {kGetAppliance}},
      {"protected as a text", {applianceRoute({{"protected", "true"}, {"file", "velx-photos.key"}})},
       {kGetAppliance}},
      {"no file", {applianceRoute({{"protected", true}, {"file", ""}})}, {kGetAppliance}},
      {"a file that is no text", {applianceRoute({{"protected", true}, {"file", 7}})},
       {kGetAppliance}},
      {"a folder part", {applianceRoute({{"protected", true}, {"file", "a/b"}})}, {kGetAppliance}},
      {"the parent", {applianceRoute({{"protected", true}, {"file", ".."}})}, {kGetAppliance}},
      {"a key that is no object", {{"GET", "/v1/volumes/7/appliance", JsonReply(200, {{"key", 1}})}},
       {kGetAppliance}},
      {"an appliance record that cannot be read",
       {{"GET", "/v1/volumes/7/appliance", JsonReply(404, {{"detail", "no appliance"}})}},
       {kGetAppliance}, 4, W("velx: not found: no appliance\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    velx::testing::Outcome o = Ensure(c);
    if (c.code != 0) {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_FALSE(fs::exists(path.parent_path()));
  }
}

TEST_F(KeyHereTest, AFileHereIsCheckedWithoutATerminal) {
  const std::vector<Route> missingCheck = {applianceRoute(kProtected),
                                           {"GET", "/v1/volumes/7/key-check", JsonReply(200, keyCheck(true))}};
  struct Row {
    Case c;
    std::optional<std::string> file;  // the key file here before
  };
  const std::string copyAdvice =
      " Copy its key file from the computer that ran it to " + path.string() +
      ", then run this again\n";
  const Row rows[] = {
      {{"the right key, with a newline", missingCheck, {kGetAppliance, kGetCheck}},
       std::string(kKey) + "\n"},
      {{"no key check on record: any file",
        {applianceRoute(kProtected),
         {"GET", "/v1/volumes/7/key-check", JsonReply(200, keyCheck(false))}},
        {kGetAppliance, kGetCheck}},
       "anything"},
      {{"the key check cannot be read",
        {applianceRoute(kProtected),
         {"GET", "/v1/volumes/7/key-check", JsonReply(500, {{"detail", "boom"}})}},
        {kGetAppliance, kGetCheck}, 1,
        W("velx: the key of photos cannot be checked right now: API error 500 on "
          "/v1/volumes/7/key-check: boom\n")},
       std::nullopt},
      {{"a missing file", missingCheck, {kGetAppliance, kGetCheck}, 1,
        W("velx: ") + kMissing + copyAdvice},
       std::nullopt},
      {{"a wrong file", missingCheck, {kGetAppliance, kGetCheck}, 1,
        W("velx: ") + "the key file on this computer (" + path.string() +
            ") is not the key photos was created with (its fingerprint is ab:cd)." + copyAdvice},
       "another key"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.c.label);
    fs::remove_all(path.parent_path());
    if (r.file) {
      fs::create_directories(path.parent_path());
      velx::testing::WriteFile(path, *r.file);
    }
    velx::testing::Outcome o = Ensure(r.c);
    EXPECT_EQ(o.err, r.c.err);
    EXPECT_EQ(o.out, "");
    if (r.file) {
      EXPECT_EQ(velx::testing::ReadFile(path), *r.file);
    } else {
      EXPECT_FALSE(fs::exists(path.parent_path()));
    }
  }
}

TEST_F(KeyHereTest, AtATerminalTheKeyIsAskedForUntilItIsRight) {
  const std::vector<Route> routes = {
      applianceRoute(kProtected), {"GET", "/v1/volumes/7/key-check", JsonReply(200, keyCheck(true))}};
  const std::string copy = tmp / "copy.key";
  velx::testing::WriteFile(copy, std::string("\n  ") + kKey + "  \n\n");
  const std::string empty = tmp / "empty.key";
  velx::testing::WriteFile(empty, " \n");
  const std::string wrong =
      Prompt("that is not the key photos was created with (its fingerprint is ab:cd).");
  struct Row {
    Case c;
    std::string out;
    bool written;
  };
  const Row rows[] = {
      {{"a wrong paste, then the right one", routes, {kGetAppliance, kGetCheck}, 0,
        Prompt(kMissing) + wrong, std::string("wrong\n  ") + kKey + "  \n", true},
       Kept(), true},
      {{"the path of a copy", routes, {kGetAppliance, kGetCheck}, 0, Prompt(kMissing),
        " " + copy + "\n", true},
       Kept(), true},
      {{"an empty answer stops", routes, {kGetAppliance, kGetCheck}, 1,
        Prompt(kMissing) + wrong + W("velx: no key: photos stays where it is\n"), "wrong\n\n",
        true},
       "", false},
      {{"the end of the input stops", routes, {kGetAppliance, kGetCheck}, 1,
        Prompt(kMissing) + W("velx: no key: photos stays where it is\n"), "", true},
       "", false},
      {{"an empty copy", routes, {kGetAppliance, kGetCheck}, 1,
        Prompt(kMissing) + W("velx: ") + empty + " is empty\n", empty + "\n", true},
       "", false},
      {{"quiet", routes, {kGetAppliance, kGetCheck}, 0, Prompt(kMissing), std::string(kKey) + "\n",
        true, "customer", true},
       "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.c.label);
    fs::remove_all(path.parent_path());
    velx::testing::Outcome o = Ensure(r.c);
    EXPECT_EQ(o.err, r.c.err);
    EXPECT_EQ(o.out, r.out);
    if (r.written) {
      EXPECT_EQ(velx::testing::ReadFile(path), kKey);
      EXPECT_EQ(modeOf(path), 0600);
      EXPECT_EQ(modeOf(path.parent_path()), 0700);
    } else {
      EXPECT_FALSE(fs::exists(path.parent_path()));
    }
  }
}

TEST_F(KeyHereTest, WithoutAKeyCheckAnyAnswerIsTheKeyAndAFolderIsText) {
  const Case c{"a folder's path",
               {applianceRoute(kProtected),
                {"GET", "/v1/volumes/7/key-check", JsonReply(200, keyCheck(false))}},
               {kGetAppliance, kGetCheck},
               0,
               Prompt(kMissing),
               tmp.path() + "\n",
               true};
  velx::testing::Outcome o = Ensure(c);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.out, Kept());
  EXPECT_EQ(velx::testing::ReadFile(path), tmp.path());
}

TEST_F(KeyHereTest, AnOlderFileIsRewrittenInPlaceOrSetAside) {
  const std::vector<Route> routes = {
      applianceRoute(kProtected), {"GET", "/v1/volumes/7/key-check", JsonReply(200, keyCheck(true))}};
  const std::string wrongHere = "the key file on this computer (" + path.string() +
                                ") is not the key photos was created with (its fingerprint is "
                                "ab:cd).";

  // Another key, in a folder and a file others could read: it is set aside before the key given
  // at the prompt is written, private.
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms(0755));
  velx::testing::WriteFile(path, "other\n", 0644);
  velx::testing::Outcome o =
      Ensure({"different content", routes, {kGetAppliance, kGetCheck}, 0, Prompt(wrongHere),
              std::string(kKey) + "\n", true});
  EXPECT_EQ(o.err, Prompt(wrongHere));
  // The set-aside entries in the key folder.
  auto asideEntries = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (base::Contains(e.path().filename().string(), ".replaced-")) found.push_back(e.path());
    }
    return found;
  };
  std::vector<fs::path> aside = asideEntries();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(aside[0].string(), path.string() + ".replaced-"));
  EXPECT_EQ(aside[0].string().size(), path.string().size() + std::string(".replaced-20261227-031500").size());
  EXPECT_EQ(velx::testing::ReadFile(aside[0]), "other\n");
  EXPECT_EQ(o.out, "the key file already at " + path.string() + " was kept as " +
                       aside[0].string() + "\n" + Kept());
  EXPECT_EQ(velx::testing::ReadFile(path), kKey);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(path.parent_path()), 0700);

  // A file with the key and other blanks around it that the check refuses as written (a
  // carriage return is kept by the check) is rewritten without a set-aside copy.
  fs::remove_all(path.parent_path());
  fs::create_directories(path.parent_path());
  velx::testing::WriteFile(path, std::string(kKey) + "\r\n", 0644);
  const Case same{"same content", routes, {kGetAppliance, kGetCheck}, 0, Prompt(wrongHere),
                  std::string(kKey) + "\n", true};
  o = Ensure(same);
  EXPECT_EQ(o.out, Kept());
  EXPECT_EQ(velx::testing::ReadFile(path), kKey);
  EXPECT_EQ(modeOf(path), 0600);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // An entry that cannot be read as a key file (here a link to another key) is not known to
  // hold the key, so it is set aside too rather than replaced.
  fs::remove_all(path.parent_path());
  fs::create_directories(path.parent_path());
  const fs::path elsewhere = tmp / "elsewhere.key";
  velx::testing::WriteFile(elsewhere, "other");
  fs::create_symlink(elsewhere, path);
  o = Ensure({"a link", routes, {kGetAppliance, kGetCheck}, 0, Prompt(kMissing),
              std::string(kKey) + "\n", true});
  aside = asideEntries();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(aside[0]));
  EXPECT_EQ(fs::read_symlink(aside[0]), elsewhere);
  EXPECT_EQ(o.out, "the key file already at " + path.string() + " was kept as " +
                       aside[0].string() + "\n" + Kept());
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(velx::testing::ReadFile(path), kKey);
  EXPECT_EQ(velx::testing::ReadFile(elsewhere), "other");
}

// A pseudo-terminal whose slave side is the command's standard input.
struct pty {
  pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool echoOff() const {
    termios t{};
    return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0;
  }
  // What the terminal showed so far.
  std::string shown() const {
    std::string all;
    char buf[512];
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) all.append(buf, n);
    return all;
  }
  int master = -1;
  int slave = -1;
};

TEST_F(KeyHereTest, TheTypedKeyIsNotEchoed) {
  pty t;
  ASSERT_GE(t.slave, 0) << "no pseudo-terminal";
  cp().Route("GET", "/v1/volumes/7/appliance", JsonReply(200, {{"key", kProtected}}));
  cp().Route("GET", "/v1/volumes/7/key-check", JsonReply(200, keyCheck(true)));
  UseEnvironment();

  std::ostringstream out, err;
  app a(BuildInfo{}, out, err, Input::File(t.slave));
  a.printer = output::Printer{&out, std::string(output::kTable), false, {}};
  // Types the key once the echo is off, as a person answering the prompt would.
  std::jthread typist([&t] {
    for (int i = 0; i < 500 && !t.echoOff(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string line = std::string(kKey) + "\n";
    EXPECT_EQ(::write(t.master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  });
  ensureKeyHere(a, *a.api(), photos(), "windows");
  typist.join();
  EXPECT_FALSE(t.echoOff()) << "the echo is back on";
  EXPECT_EQ(base::Contains(t.shown(), kKey), false);
  EXPECT_EQ(err.str(), Prompt(kMissing));
  EXPECT_EQ(velx::testing::ReadFile(path), kKey);
}

}  // namespace
}  // namespace velx::cmd
