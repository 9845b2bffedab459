#include "config/config.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/quote.h"
#include "edition/edition.h"
#include "platform/credential_store.h"
#include "platform/file_lock.h"
#include "support/kept_file_checks.h"
#include "support/profile_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velx::config {
namespace {

namespace fs = std::filesystem;
using velx::testing::ReadFile;
using velx::testing::ScopedEnv;

constexpr bool kSelfHostedBuild = std::string_view(VELX_TEST_EDITION) == "selfhosted";

std::string_view want(std::string_view hosted, std::string_view selfHosted) {
  return kSelfHostedBuild ? selfHosted : hosted;
}

Profile profile(std::string api, std::string token = "") {
  Profile p;
  p.APIBase = std::move(api);
  p.Token = std::move(token);
  return p;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  velx::testing::WriteFile(path.string(), text);
}

class ConfigTest : public velx::testing::ProfileEnvTest {
 protected:
  // The token kept for a profile, read straight from the file store.
  std::optional<std::string> storedToken(const std::string& account) const {
    return platform::NewFileCredentialStore(credentialDir())
        ->Read(edition::ProfileKeyringService(), account);
  }
};

TEST_F(ConfigTest, DirAndPath) {
  EXPECT_EQ(Dir(), fs::path(tmp / "cfg"));
  EXPECT_EQ(Path(), fs::path(tmp / "cfg") / "config");

  env.Unset("VELX_CONFIG_DIR");
  EXPECT_EQ(Dir(), fs::path(tmp / "home") / std::string(want(".velx", ".velx-selfhosted")));
  env.Set("APPDATA", tmp / "roaming");
  EXPECT_EQ(Dir(), fs::path(tmp / "roaming") / std::string(want("velx", "velx-selfhosted")));
  env.Set("VELX_CONFIG_DIR", "");
  EXPECT_EQ(Dir(), fs::path(tmp / "roaming") / std::string(want("velx", "velx-selfhosted")));
}

TEST_F(ConfigTest, WithoutHomeTheFolderIsThePasswordEntrysNeverARelativeOne) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  env.Unset("VELX_CONFIG_DIR").Unset("APPDATA");
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    if (unset) {
      env.Unset("HOME");
    } else {
      env.Set("HOME", "");
    }
    EXPECT_EQ(Dir(), fs::path(pw->pw_dir) / std::string(want(".velx", ".velx-selfhosted")));
  }
}

TEST_F(ConfigTest, SaveWritesTheExactLayoutAndTheTokensToTheStore) {
  File file;
  file.APIBase = "https://cp.example/a?b=<c>&d";
  file.Token = "tok-default";
  file.Email = "ann@example.com";
  file.Operator = false;
  file.Current = "work";
  Profile work;
  work.APIBase = "https://work.example";
  work.Token = "tok-work";
  work.DownloadBase = "https://dl.work.example";
  work.CACert = "/etc/ca.pem";
  work.Insecure = true;
  work.UpdateKey = "RWQkey";
  work.Email = "bo@example.com";
  work.Operator = true;
  file.Set("work", work);
  file.Set("alpha", Profile{});

  Save(file);

  EXPECT_EQ(ReadFile(Path()), ReadFile(VELX_CONFIG_TESTDATA "/layout.json"));
  EXPECT_EQ(modeOf(Path()), 0600u);
  EXPECT_EQ(modeOf(Dir()), 0700u);
  EXPECT_EQ(storedToken("default"), "tok-default");
  EXPECT_EQ(storedToken("work"), "tok-work");
  EXPECT_EQ(storedToken("alpha"), std::nullopt);
  EXPECT_EQ(Load(), file);
}

TEST_F(ConfigTest, AnEmptyFileHasOnlyTheAddressKey) {
  Save(File{});
  EXPECT_EQ(ReadFile(Path()), "{\n  \"api_base\": \"\"\n}\n");
}

TEST_F(ConfigTest, LoadOfAMissingOrBlankFileIsEmpty) {
  EXPECT_EQ(Load(), File{});
  for (const char* text : {"", "\n", " \t\r\n"}) {
    SCOPED_TRACE(::testing::Message() << '"' << text << '"');
    writeText(Path(), text);
    EXPECT_EQ(Load(), File{});
  }
}

TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    std::string text;
  };
  const Case cases[] = {{"{"},
                        {"[1]"},
                        {"{\"api_base\": 5}"},
                        {"{\"profiles\": {\"x\": 1}}"},
                        {"{\"operator\": \"yes\"}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeText(Path(), c.text);
    try {
      Load();
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(Path().string() + " is not valid JSON: "))
          << e.what();
      EXPECT_NE(e.cause(), nullptr);
    }
  }

  fs::remove(Path());
  fs::create_directories(Path());
  EXPECT_THROW(Load(), base::FileError);
}

TEST_F(ConfigTest, LoadIgnoresUnknownKeysAndNulls) {
  writeText(Path(), R"({"api_base": "https://a", "colour": "red", "operator": null,
                       "profiles": {"p": {"api_base": "https://p", "extra": [1]}, "q": null}})");
  File file = Load();
  EXPECT_EQ(file.APIBase, "https://a");
  EXPECT_EQ(file.Operator, std::nullopt);
  ASSERT_EQ(file.Profiles.size(), 2u);
  EXPECT_EQ(file.Profiles["p"].APIBase, "https://p");
  EXPECT_EQ(file.Profiles["q"], Profile{});
}

TEST_F(ConfigTest, ALegacyTokenKeyMovesIntoTheStoreAtTheNextSave) {
  writeText(Path(), R"({"api_base": "https://a", "token": "old-top",
                       "profiles": {"p": {"api_base": "https://p", "token": "old-p"}}})");
  File file = Load();
  EXPECT_EQ(file.Token, "old-top");
  EXPECT_EQ(file.Profiles["p"].Token, "old-p");
  EXPECT_EQ(Resolve("p", "", "", "", false).Token, "old-p");

  Save(file);
  EXPECT_EQ(ReadFile(Path()).find("token"), std::string::npos) << ReadFile(Path());
  EXPECT_EQ(storedToken("default"), "old-top");
  EXPECT_EQ(storedToken("p"), "old-p");
  EXPECT_EQ(Load(), file);
}

TEST_F(ConfigTest, TheStoresTokenWinsOverTheFilesKey) {
  writeText(Path(), R"({"api_base": "https://a", "token": "old"})");
  platform::NewFileCredentialStore(credentialDir())
      ->Write(edition::ProfileKeyringService(), "default", "new");
  EXPECT_EQ(Load().Token, "new");
}

TEST_F(ConfigTest, SaveRemovesTheEntriesOfEmptiedAndVanishedProfiles) {
  File file;
  file.Token = "t0";
  file.Set("a", profile("https://a", "ta"));
  file.Set("b", profile("https://b", "tb"));
  Save(file);
  ASSERT_EQ(storedToken("b"), "tb");

  file.Token.clear();
  file.Profiles["a"].Token.clear();
  file.Profiles.erase("b");
  Save(file);
  EXPECT_EQ(storedToken("default"), std::nullopt);
  EXPECT_EQ(storedToken("a"), std::nullopt);
  EXPECT_EQ(storedToken("b"), std::nullopt);
  EXPECT_EQ(Load(), file);
}

TEST_F(ConfigTest, AFailingStoreLeavesTheFileAsItWas) {
  const std::string before = "{\"api_base\": \"https://keep\", \"token\": \"legacy\"}\n";
  writeText(Path(), before);
  // A file where the store's folder should be makes every write fail.
  writeText(credentialDir(), "not a folder");
  File file = Load();
  EXPECT_EQ(file.Token, "legacy");
  file.APIBase = "https://changed";
  file.Token = "new";
  EXPECT_THROW(Save(file), base::Error);
  EXPECT_EQ(ReadFile(Path()), before);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(Dir())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{Path()});
}

TEST_F(ConfigTest, RemoveTakesTheEntriesAndTheFile) {
  Remove();
  File file;
  file.Token = "t0";
  file.Set("a", profile("", "ta"));
  Save(file);
  Remove();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(storedToken("default"), std::nullopt);
  EXPECT_EQ(storedToken("a"), std::nullopt);
  Remove();
}

// Remove takes the writers' lock, so it never runs inside another writer's load-modify-save.
TEST_F(ConfigTest, RemoveWaitsForTheWritersLock) {
  Update([](File& f) { f.Set("a", profile("https://a", "ta")); });
  std::optional<platform::FileLock> writer;
  writer.emplace(Dir() / "config.lock");
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    Remove();
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(removed.load());
  EXPECT_TRUE(fs::exists(Path()));
  EXPECT_EQ(storedToken("a"), "ta");
  writer.reset();
  remover.join();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_FALSE(fs::exists(Dir() / "config.lock"));
  EXPECT_EQ(storedToken("a"), std::nullopt);
}

TEST(File, GetSetDelete) {
  File file;
  file.APIBase = "https://top";
  file.Current = "work";
  file.Set("work", profile("https://work"));
  file.Set("other", profile("https://other"));

  EXPECT_EQ(file.Get("")->APIBase, "https://top");
  EXPECT_EQ(file.Get("default")->APIBase, "https://top");
  EXPECT_EQ(file.Get("work")->APIBase, "https://work");
  EXPECT_EQ(file.Get("nope"), std::nullopt);

  file.Set("default", profile("https://new-top", "t"));
  EXPECT_EQ(file.APIBase, "https://new-top");
  EXPECT_EQ(file.Current, "work");

  file.Delete("default");
  EXPECT_EQ(static_cast<const Profile&>(file), Profile{});
  EXPECT_EQ(file.Current, "work");
  EXPECT_EQ(file.Profiles.size(), 2u);

  file.Delete("other");
  EXPECT_EQ(file.Current, "work");
  file.Delete("work");
  EXPECT_EQ(file.Current, "");
  EXPECT_TRUE(file.Profiles.empty());
  EXPECT_EQ(file.Get("default"), Profile{});
}

TEST_F(ConfigTest, UpdatePubKey) {
  const std::string keyFile = tmp / "key.pub";
  velx::testing::WriteFile(keyFile, "untrusted comment: minisign public key\nRWQfile\n");
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  RWQabc123  ", "RWQabc123"},
      {"untrusted comment: x\nRWQ", "untrusted comment: x\nRWQ"},
      {" " + keyFile + " ", "untrusted comment: minisign public key\nRWQfile\n"},
      {tmp / "missing.pub", tmp / "missing.pub"},
      {tmp.path(), tmp.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Profile p;
    p.UpdateKey = c.value;
    EXPECT_EQ(p.UpdatePubKey(), c.want);
    File f;
    f.UpdateKey = c.value;
    EXPECT_EQ(f.UpdatePubKey(), c.want);
  }
}

struct Flags {
  std::string profile{}, api{}, token{}, ca{};
  bool insecure = false;
};

Resolved resolve(const Flags& f, const fs::path& consoleRoot = "/nonexistent-console-root") {
  return Resolve(f.profile, f.api, f.token, f.ca, f.insecure, consoleRoot);
}

std::string resolveError(const Flags& f, const fs::path& consoleRoot = "/nonexistent") {
  try {
    resolve(f, consoleRoot);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "<no error>";
}

constexpr std::string_view kNoControlPlane =
    "no control plane configured: pass --api https://<your control plane> (or `velx auth login "
    "--api ...`); this is the self-hosted edition and has no default";

TEST_F(ConfigTest, ResolveWithoutAFile) {
  if (kSelfHostedBuild) {
    EXPECT_EQ(resolveError({}), kNoControlPlane);
    EXPECT_EQ(resolveError({.token = "t"}), kNoControlPlane);
    return;
  }
  Resolved r = resolve({});
  EXPECT_EQ(r.Name, "default");
  EXPECT_EQ(r.Source, "none");
  EXPECT_EQ(r.APIBase, "https://api.vellumix.example");
  EXPECT_EQ(r.DownloadBase, "https://dl.vellumix.example");
  EXPECT_EQ(r.Token, "");
}

TEST_F(ConfigTest, ResolvePrecedence) {
  writeText(Path(), R"({"api_base": "https://file-top", "token": "t-top",
    "current_profile": "cur",
    "profiles": {
      "cur": {"api_base": "https://file-cur//", "token": "t-cur", "ca_cert": "/file.pem"},
      "env": {"api_base": "https://file-env", "download_base": "https://dl.file/"},
      "safe": {"api_base": "https://file-safe", "insecure": true}}})");
  struct Want {
    std::string name{}, api{}, token{}, source{}, ca{};
    bool insecure = false;
    std::string download{};  // empty: the edition's default for api
  };
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;
    Flags flags;
    Want want;
  };
  const Want fileCur = {.name = "cur",
                        .api = "https://file-cur",
                        .token = "t-cur",
                        .source = "file",
                        .ca = "/file.pem"};
  Want insecureCur = fileCur;
  insecureCur.insecure = true;
  const Case cases[] = {
      {"current profile from the file", {}, {}, fileCur},
      {"VELX_PROFILE over current",
       {{"VELX_PROFILE", "default"}},
       {},
       {.name = "default", .api = "https://file-top", .token = "t-top", .source = "file"}},
      {"flag over VELX_PROFILE",
       {{"VELX_PROFILE", "default"}},
       {.profile = "env"},
       {.name = "env", .api = "https://file-env", .source = "none", .download = "https://dl.file"}},
      {"environment over the file",
       {{"VELX_API_BASE", "https://env-api/"},
        {"VELX_TOKEN", "t-env"},
        {"VELX_CA_CERT", "/env.pem"},
        {"VELX_INSECURE", "TRUE"},
        {"VELX_DOWNLOAD_BASE", "https://dl.env//"}},
       {},
       {.name = "cur",
        .api = "https://env-api",
        .token = "t-env",
        .source = "env",
        .ca = "/env.pem",
        .insecure = true,
        .download = "https://dl.env"}},
      {"flags over the environment",
       {{"VELX_API_BASE", "https://env-api"}, {"VELX_TOKEN", "t-env"}, {"VELX_CA_CERT", "/e.pem"}},
       {.api = "https://flag-api", .token = "t-flag", .ca = "/flag.pem", .insecure = true},
       {.name = "cur",
        .api = "https://flag-api",
        .token = "t-flag",
        .source = "flag",
        .ca = "/flag.pem",
        .insecure = true}},
      {"VELX_INSECURE=1", {{"VELX_INSECURE", "1"}}, {}, insecureCur},
      {"VELX_INSECURE=yes is not true", {{"VELX_INSECURE", "yes"}}, {}, fileCur},
      {"VELX_INSECURE=0 does not switch it on again",
       {{"VELX_INSECURE", "0"}},
       {.profile = "safe"},
       {.name = "safe", .api = "https://file-safe", .source = "none", .insecure = true}},
      {"empty variables count as unset",
       {{"VELX_PROFILE", ""}, {"VELX_API_BASE", ""}, {"VELX_TOKEN", ""}},
       {},
       fileCur},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv caseEnv;
    for (const auto& [name, value] : c.env) caseEnv.Set(name, value);
    Resolved r = resolve(c.flags);
    EXPECT_EQ(r.Name, c.want.name);
    EXPECT_EQ(r.APIBase, c.want.api);
    EXPECT_EQ(r.Token, c.want.token);
    EXPECT_EQ(r.Source, c.want.source);
    EXPECT_EQ(r.CACert, c.want.ca);
    EXPECT_EQ(r.Insecure, c.want.insecure);
    std::string download = c.want.download;
    if (download.empty()) {
      download = kSelfHostedBuild ? c.want.api + "/dl" : "https://dl.vellumix.example";
    }
    EXPECT_EQ(r.DownloadBase, download);
  }
}

TEST_F(ConfigTest, AddressesFromTheEnvironmentAreCheckedAsTheFlagsAre) {
  // A user part would carry its password into every error and report; it is refused, and the
  // refusal does not repeat the password.
  struct Case {
    const char* variable;
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {"VELX_API_BASE", "http://bob:Hunter2Pwd@127.0.0.1:8080", "http://bob:xxxxx@127.0.0.1:8080"},
      {"VELX_API_BASE", "ftp://h", "ftp://h"},
      {"VELX_DOWNLOAD_BASE", "https://tok@dl.example", "https://xxxxx@dl.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv caseEnv;
    caseEnv.Set(c.variable, c.value);
    const std::string message = resolveError({.token = "t"});
    EXPECT_EQ(message, std::string(c.variable) + " " + base::Quote(c.shown) +
                           ": must be a full http:// or https:// URL");
    EXPECT_EQ(message.find("Hunter2Pwd"), std::string::npos);
  }
}

TEST_F(ConfigTest, ResolveOfAMissingProfile) {
  const std::string missing =
      "no profile named \"gone\\n\" in " + Path().string() + " (see `velx config profiles`)";
  EXPECT_EQ(resolveError({.profile = "gone\n", .api = "https://x", .token = "t"}), missing);

  writeText(Path(), R"({"api_base": "https://a", "current_profile": "gone\n"})");
  EXPECT_EQ(resolveError({.api = "https://x"}), missing);
  ScopedEnv profileEnv;
  profileEnv.Set("VELX_PROFILE", "default");
  EXPECT_EQ(resolve({}).APIBase, "https://a");
}

TEST_F(ConfigTest, ResolveRefusesTheHostedServiceInTheSelfHostedEdition) {
  struct Case {
    std::string api;
    std::string refusedHost;  // empty: accepted
  };
  const Case cases[] = {
      {"https://api.vellumix.example", "api.vellumix.example"},
      {"https://API.Vellumix.Example:8443/", "API.Vellumix.Example:8443"},
      {"https://user@vellumix.example./v1", "vellumix.example."},
      {"vellumix.example", "vellumix.example"},
      {"https://notvellumix.example", ""},
      {"https://velx.your-company.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    if (kSelfHostedBuild && !c.refusedHost.empty()) {
      EXPECT_EQ(resolveError({.api = c.api}),
                c.refusedHost +
                    " is the hosted service; this is the self-hosted velx and does not talk to "
                    "it (install the velx from vellumix.example for that)");
    } else {
      EXPECT_EQ(resolve({.api = c.api}).APIBase, c.api.substr(0, c.api.find_last_not_of('/') + 1));
    }
  }
}

TEST_F(ConfigTest, ConsoleProfile) {
  fs::path root = tmp / "root";
  fs::path dir = root / "etc" / "velx-api";
  EXPECT_EQ(ConsoleProfile(root), std::nullopt);

  writeText(dir / "console-token", "  \n");
  writeText(dir / "env", "VELX_WEB_BASE_URL=https://cp.local\n");
  EXPECT_EQ(ConsoleProfile(root), std::nullopt) << "blank token";

  writeText(dir / "console-token", "\n tok-console \n");
  writeText(dir / "env", "OTHER=1\n");
  EXPECT_EQ(ConsoleProfile(root), std::nullopt) << "no address";
  writeText(dir / "env", "VELX_WEB_BASE_URL=  \"''\"  \n");
  EXPECT_EQ(ConsoleProfile(root), std::nullopt) << "empty address";

  writeText(dir / "env",
            "VELX_WEB_BASE_URL=https://first\n  VELX_WEB_BASE_URL = https://spaced\n"
            "\t VELX_WEB_BASE_URL= \"'https://cp.local:8443'\" \r\nX=2\n");
  std::optional<Profile> p = ConsoleProfile(root);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->APIBase, "https://cp.local:8443");
  EXPECT_EQ(p->Token, "tok-console");
  EXPECT_EQ(p->CACert, "");

  writeText(dir / "tls" / "ca.pem", "pem");
  EXPECT_EQ(ConsoleProfile(root)->CACert, (dir / "tls" / "ca.pem").string());

  fs::remove(dir / "env");
  EXPECT_EQ(ConsoleProfile(root), std::nullopt) << "no env file";
}

TEST_F(ConfigTest, ResolveFallsBackToTheConsoleProfileInTheSelfHostedEdition) {
  fs::path root = tmp / "root";
  fs::path dir = root / "etc" / "velx-api";
  writeText(dir / "console-token", "tok-console\n");
  writeText(dir / "env", "VELX_WEB_BASE_URL='https://cp.local/'\n");
  writeText(dir / "tls" / "ca.pem", "pem");

  Resolved r = resolve({.ca = "/flag.pem"}, root);
  if (kSelfHostedBuild) {
    EXPECT_EQ(r.Source, "console");
    EXPECT_EQ(r.APIBase, "https://cp.local");
    EXPECT_EQ(r.Token, "tok-console");
    EXPECT_EQ(r.CACert, (dir / "tls" / "ca.pem").string());
    EXPECT_EQ(r.DownloadBase, "https://cp.local/dl");
  } else {
    EXPECT_EQ(r.Source, "none");
    EXPECT_EQ(r.APIBase, "https://api.vellumix.example");
  }

  // A token or an address of the run's own keeps the console profile out.
  EXPECT_EQ(resolve({.api = "https://mine"}, root).Source, "none");
  if (kSelfHostedBuild) {
    EXPECT_EQ(resolveError({.token = "t"}, root), kNoControlPlane);
  }
}

TEST_F(ConfigTest, UpdateSavesWhatTheChangeMade) {
  File saved = Update([](File& f) { f.Set("p", profile("https://p", "t")); });
  EXPECT_EQ(saved.Profiles.at("p").Token, "t");
  EXPECT_EQ(Load(), saved);
  EXPECT_TRUE(fs::exists(Dir() / "config.lock"));

  std::string before = ReadFile(Path());
  EXPECT_THROW(Update([](File& f) {
                 f.Delete("p");
                 throw base::Error("changed my mind");
               }),
               base::Error);
  EXPECT_EQ(ReadFile(Path()), before);
}

// A profile change asks the credential store to write only what changed: one entry for one
// token, none for a change that leaves every token as it was.
TEST_F(ConfigTest, AChangeWritesOnlyTheCredentialsThatChanged) {
  File file;
  for (int i = 0; i < 100; ++i) file.Set("p" + std::to_string(i), profile("https://p", "t"));
  Save(file);
  auto inodes = [&] {
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::directory_iterator(credentialDir())) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[e.path().filename()] = st.st_ino;
    }
    return out;
  };
  const auto before = inodes();
  ASSERT_EQ(before.size(), 100u);
  Update([](File& f) { f.Profiles["p7"].Token = "new"; });
  auto after = inodes();
  int rewritten = 0;
  for (const auto& [name, inode] : after) rewritten += before.at(name) != inode ? 1 : 0;
  EXPECT_EQ(rewritten, 1);
  EXPECT_EQ(storedToken("p7"), "new");

  Update([](File& f) { f.Profiles["p8"].APIBase = "https://elsewhere"; });
  EXPECT_EQ(inodes(), after);
  Update([](File& f) { f.Profiles.erase("p9"); });
  EXPECT_EQ(storedToken("p9"), std::nullopt);
  EXPECT_EQ(inodes().size(), 99u);

  // A deleted profile without a token takes the copy an interrupted write of it left.
  Update([](File& f) { f.Profiles["p10"].Token.clear(); });
  const std::string left = "." + std::string(edition::ProfileKeyringService()) +
                           "%3Ap10.tmp-999999999-0123456789abcdef";
  velx::testing::WriteFile((credentialDir() / left).string(), "t");
  Update([](File& f) { f.Profiles.erase("p10"); });
  EXPECT_FALSE(fs::exists(credentialDir() / left));
}

TEST_F(ConfigTest, TheProfileFileAndTheTokenFilesAgainstLinksFIFOsAndKills) {
  auto save = [](int n) {
    File f;
    f.APIBase = "https://v" + std::to_string(n);
    f.Token = "t";
    Save(f);
  };
  {
    SCOPED_TRACE("config");
    Save(File{});
    velx::testing::ExpectALinkIsReplaced(Path(), [&] { save(1); });
    velx::testing::ExpectAFIFOIsNoWait(
        Path(),
        [] {
          try {
            Load();
            ADD_FAILURE() << "read a FIFO as the profile file";
          } catch (const base::Error& e) {
            EXPECT_EQ(e.what(), "read " + Path().string() + ": not a regular file");
          }
        },
        [&] { save(1); });
    velx::testing::ExpectKillsLeaveAWholeFile(Path(), save);
  }
  {
    SCOPED_TRACE("token file");
    const fs::path token =
        credentialDir() / (std::string(edition::ProfileKeyringService()) + "%3Adefault");
    ASSERT_TRUE(fs::exists(token));
    velx::testing::ExpectALinkIsReplaced(token, [&] {
      Update([](File& f) { f.Token = "changed"; });
    });
    EXPECT_EQ(storedToken("default"), "changed");
    auto store = platform::NewFileCredentialStore(credentialDir());
    velx::testing::ExpectKillsLeaveAWholeFile(token, [&](int n) {
      store->Write(edition::ProfileKeyringService(), "default", "tok" + std::to_string(n));
    });
    // A left copy of the token goes with the profile.
    velx::testing::WriteFile((token.parent_path() / ("." + token.filename().string() +
                                                     ".tmp-999999999-0123456789abcdef"))
                                 .string(),
                             "tok");
    Remove();
    EXPECT_EQ(velx::testing::TemporariesOf(token), std::vector<std::string>{});
  }
}

TEST_F(ConfigTest, TheFolderAndFilesOfAnotherUserAreRefused) {
  Save(File{});
  ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0);
  Load();
  EXPECT_EQ(modeOf(Dir()), 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // Another user's profile file at the name, pointing the token at his server.
  writeText(Path(), R"({"api_base": "https://theirs.example"})");
  ASSERT_EQ(::chown(Path().c_str(), 65534, 65534), 0);
  try {
    Load();
    FAIL() << "read another user's profile file";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.what(), Path().string() + " is owned by another user: move it out of the way or "
                                          "make it yours (chown), then try again");
  }
}

// Two processes, each raising its own profile's counter a hundred times under the lock: a lost
// update shows as a smaller count or a missing profile or token.
TEST_F(ConfigTest, TwoWritersAtOnceLoseNothing) {
  constexpr int kRounds = 100;
  std::vector<pid_t> children;
  for (const char* name : {"alpha", "beta"}) {
    std::vector<std::string> args = {VELX_CONFIG_WRITER, name, std::to_string(kRounds)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, VELX_CONFIG_WRITER, nullptr, nullptr, argv.data(), environ), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  File file = Load();
  for (const char* name : {"alpha", "beta"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(file.Get(name));
    EXPECT_EQ(file.Get(name)->Email, std::to_string(kRounds));
    EXPECT_EQ(file.Get(name)->Token, std::string(name) + "-" + std::to_string(kRounds));
  }
}

}  // namespace
}  // namespace velx::config
