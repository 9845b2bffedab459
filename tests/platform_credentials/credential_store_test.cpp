/*
 * Checks the credential stores alone and joined: entries kept in files, a primary combined with a
 * fallback, and the Secret Service store when its session bus is missing or silent. Entries are
 * found by service and account. CredentialStoreUnavailable means that a store gave no answer,
 * which differs from nullopt for an entry that does not exist, and the combined store turns to its
 * fallback in both cases. FakeStore plays both halves of that store, while environment variables
 * steer the Secret Service tests.
 */
#include "platform/credential_store.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace velx::platform {
namespace {

namespace fs = std::filesystem;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // stray special bit fails the comparison too.
  return st.st_mode & 07777;
}

TEST(FileCredentialStore, WritesReadsReplacesAndDeletes) {
  TempDir tmp;
  // Neither data nor credentials exists yet, so the first Write has to create both.
  fs::path dir = fs::path(tmp.path()) / "data" / "credentials";
  auto store = NewFileCredentialStore(dir);

  // A folder that is not there yet counts as an empty store: Read gives nullopt and Delete gives
  // false, without an error.
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), std::nullopt);
  EXPECT_FALSE(store->Delete("io.vellumix.Profile", "default"));

  store->Write("io.vellumix.Profile", "default", "tok-1");
  store->Write("io.vellumix.Profile", "default", "tok-2");
  store->Write("io.vellumix.Token", "default", "other service");
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), "tok-2");
  EXPECT_EQ(store->Read("io.vellumix.Token", "default"), "other service");
  EXPECT_EQ(modeOf(dir), 0700u);
  // The file name joins service and account with an escaped colon, %3A. Folder and file are open
  // to their owner alone.
  EXPECT_EQ(modeOf(dir / "io.vellumix.Profile%3Adefault"), 0600u);

  EXPECT_TRUE(store->Delete("io.vellumix.Profile", "default"));
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), std::nullopt);
  EXPECT_EQ(store->Read("io.vellumix.Token", "default"), "other service");
}

TEST(FileCredentialStore, AccountNamesNeverLeaveTheFolder) {
  TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "credentials";
  auto store = NewFileCredentialStore(dir);
  // Mixes names that would walk out of the folder as paths, names such as "%3A" and "x:y" that
  // could clash with the escaping, bytes outside ASCII, and the empty name.
  const std::string accounts[] = {"../../escape", "/abs/path",         "..", ".", "a/b", "%3A",
                                  "x:y",          "\xc3\xa9t\xc3\xa9", ""};
  // All secrets are written before any is read, so two accounts sharing a file would show up as a
  // wrong secret.
  for (const std::string& account : accounts) {
    SCOPED_TRACE(account);
    store->Write("svc", account, "secret of " + account);
  }
  for (const std::string& account : accounts) {
    SCOPED_TRACE(account);
    EXPECT_EQ(store->Read("svc", account), "secret of " + account);
  }
  std::size_t inside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), dir);
      ++inside;
    }
  }
  // One file for each of the nine accounts: none were merged, and the check in the loop places
  // them directly in the folder.
  EXPECT_EQ(inside, std::size(accounts));
}

TEST(FileCredentialStore, RefusesSecretsOverTheLimit) {
  TempDir tmp;
  auto store = NewFileCredentialStore(fs::path(tmp.path()) / "credentials");
  // The limit is inclusive: 2560 bytes are stored, 2561 are refused, and the refused Write leaves
  // no entry behind.
  store->Write("svc", "max", std::string(kMaxCredentialSize, 'x'));
  EXPECT_EQ(store->Read("svc", "max")->size(), kMaxCredentialSize);
  try {
    store->Write("svc", "big", std::string(kMaxCredentialSize + 1, 'x'));
    FAIL() << "no refusal";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "credential svc:big is 2561 bytes, more than the store's 2560");
  }
  EXPECT_EQ(store->Read("svc", "big"), std::nullopt);
}

TEST(FileCredentialStore, AFileInPlaceOfTheFolderIsAFailureNotAMissingEntry) {
  TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "credentials";
  velx::testing::WriteFile(dir.string(), "not a folder");
  auto store = NewFileCredentialStore(dir);
  // Answering nullopt here would tell the caller that no secret was saved, when in truth the store
  // could not be read.
  EXPECT_THROW(store->Read("svc", "acct"), base::Error);
  EXPECT_THROW(store->Write("svc", "acct", "s"), base::Error);
  EXPECT_THROW(store->Delete("svc", "acct"), base::Error);
}

// A store in memory that can be told to stop answering, and to say so beforehand.
class FakeStore : public CredentialStore {
 public:
  std::map<std::string, std::string> entries;
  // When false, Read, Write and Delete throw before they touch the entries.
  bool answers = true;
  // Changes only what CannotAnswer reports. Calls still follow answers, so a test of an
  // unreachable store sets both.
  bool unreachable = false;
  // Counts failed calls as well, but not CannotAnswer, so 0 shows that the store was not asked at
  // all.
  int calls = 0;

  std::optional<std::string> Read(std::string_view service, std::string_view account) override {
    check();
    auto it = entries.find(key(service, account));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void Write(std::string_view service, std::string_view account, std::string_view secret) override {
    check();
    entries[key(service, account)] = std::string(secret);
  }
  bool Delete(std::string_view service, std::string_view account) override {
    check();
    return entries.erase(key(service, account)) > 0;
  }
  bool CannotAnswer() const override { return unreachable; }

 private:
  // Service "s" and account "a" give "s:a", the form the tests use when they fill entries
  // directly.
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + ":" + std::string(account);
  }
  void check() {
    ++calls;
    if (!answers) throw CredentialStoreUnavailable("fake store: not answering");
  }
};

// The two pointers do not own anything: store owns both halves, so they may be used only while it
// lives.
struct Combined {
  FakeStore* primary;
  FakeStore* fallback;
  std::unique_ptr<CredentialStore> store;
};

Combined makeCombined() {
  auto primary = std::make_unique<FakeStore>();
  auto fallback = std::make_unique<FakeStore>();
  // The plain pointers are taken before the moves, after which primary and fallback are null.
  Combined c{primary.get(), fallback.get(), nullptr};
  c.store = NewCombinedCredentialStore(std::move(primary), std::move(fallback));
  return c;
}

TEST(CombinedCredentialStore, WritesToThePrimaryAndClearsTheFallback) {
  Combined c = makeCombined();
  c.fallback->entries["s:a"] = "old";
  c.store->Write("s", "a", "new");
  EXPECT_EQ(c.primary->entries, (std::map<std::string, std::string>{{"s:a", "new"}}));
  // An old secret left in the fallback could come back later, on a read while the primary does not
  // answer.
  EXPECT_TRUE(c.fallback->entries.empty());
  EXPECT_EQ(c.store->Read("s", "a"), "new");
}

TEST(CombinedCredentialStore, WritesToTheFallbackWhenThePrimaryDoesNotAnswer) {
  Combined c = makeCombined();
  c.primary->answers = false;
  // The primary's failure does not reach the caller, as the fallback took the secret.
  c.store->Write("s", "a", "tok");
  EXPECT_EQ(c.fallback->entries, (std::map<std::string, std::string>{{"s:a", "tok"}}));
  EXPECT_EQ(c.store->Read("s", "a"), "tok");
}

TEST(CombinedCredentialStore, ReadsThePrimaryFirstThenTheFallback) {
  Combined c = makeCombined();
  c.primary->entries["s:both"] = "primary";
  c.fallback->entries["s:both"] = "fallback";
  c.fallback->entries["s:only"] = "fallback only";
  EXPECT_EQ(c.store->Read("s", "both"), "primary");
  EXPECT_EQ(c.store->Read("s", "only"), "fallback only");
  EXPECT_EQ(c.store->Read("s", "none"), std::nullopt);

  c.primary->answers = false;
  // Both stores hold this entry, so the older fallback value is what a caller gets while the
  // primary is silent.
  EXPECT_EQ(c.store->Read("s", "both"), "fallback");
  // With no answer and nothing in the fallback, "none" would not be the whole truth.
  EXPECT_THROW(c.store->Read("s", "none"), CredentialStoreUnavailable);
}

TEST(CombinedCredentialStore, AsksNoPrimaryThatCannotAnswerUnlessItsFailureIsTheAnswer) {
  Combined c = makeCombined();
  c.primary->answers = false;
  c.primary->unreachable = true;
  c.store->Write("s", "a", "tok");
  EXPECT_EQ(c.fallback->entries, (std::map<std::string, std::string>{{"s:a", "tok"}}));
  EXPECT_EQ(c.store->Read("s", "a"), "tok");
  EXPECT_TRUE(c.store->Delete("s", "a"));
  EXPECT_TRUE(c.fallback->entries.empty());
  // Write, Read and Delete were all served by the fallback after CannotAnswer alone, which spares
  // the caller a call that is bound to fail.
  EXPECT_EQ(c.primary->calls, 0);
  // Without the entry the primary is asked as before, and its failure is what the caller sees.
  try {
    c.store->Read("s", "a");
    ADD_FAILURE() << "a read of no entry from a primary that cannot answer succeeded";
  } catch (const CredentialStoreUnavailable& e) {
    EXPECT_STREQ(e.what(), "fake store: not answering");
  }
  EXPECT_EQ(c.primary->calls, 1);
}

TEST(CombinedCredentialStore, DeletesFromBoth) {
  Combined c = makeCombined();
  c.primary->entries["s:a"] = "1";
  c.fallback->entries["s:a"] = "2";
  EXPECT_TRUE(c.store->Delete("s", "a"));
  EXPECT_TRUE(c.primary->entries.empty());
  EXPECT_TRUE(c.fallback->entries.empty());
  // The first Delete emptied both stores, so with both answering there is nothing left to remove.
  EXPECT_FALSE(c.store->Delete("s", "a"));

  c.fallback->entries["s:b"] = "3";
  c.primary->answers = false;
  EXPECT_TRUE(c.store->Delete("s", "b"));
  // Unlike Read, a Delete that finds nothing in the fallback returns false even though the primary
  // did not answer.
  EXPECT_FALSE(c.store->Delete("s", "b"));
}

TEST(CombinedCredentialStore, RefusesSecretsOverTheLimitBeforeAskingEither) {
  Combined c = makeCombined();
  c.fallback->entries["s:a"] = "kept";
  // The size is checked first, so the oversized secret neither goes to the fallback as a second
  // try nor clears the older entry there.
  EXPECT_THROW(c.store->Write("s", "a", std::string(kMaxCredentialSize + 1, 'x')), base::Error);
  EXPECT_TRUE(c.primary->entries.empty());
  EXPECT_EQ(c.fallback->entries["s:a"], "kept");
}

TEST(SecretServiceStore, WithoutASessionBusItDoesNotAnswer) {
  TempDir tmp;
  ScopedEnv env;
  // The address points to a socket that does not exist, the runtime folder holds no bus, and
  // without DISPLAY there is no X11 session through which to find or start one.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus")
      .Set("XDG_RUNTIME_DIR", tmp.path())
      .Unset("DISPLAY");
  auto store = NewSecretServiceStore();
  EXPECT_THROW(store->Read("svc", "acct"), CredentialStoreUnavailable);
  EXPECT_THROW(store->Write("svc", "acct", "s"), CredentialStoreUnavailable);
  EXPECT_THROW(store->Delete("svc", "acct"), CredentialStoreUnavailable);
}

// The store says it cannot answer only where every call would fail; each such case is then
// tried against libsecret itself.
TEST(SecretServiceStore, CannotAnswerOnlyWhenTheSessionBusIsCertainlyMissing) {
  TempDir tmp;
  const std::string dir = tmp.path();
  velx::testing::WriteFile(dir + "/exists", "not a bus");
  fs::create_directories(dir + "/run-with-bus");
  // A plain file is enough here, as the case that uses it asks only CannotAnswer and makes no call
  // on the bus.
  velx::testing::WriteFile(dir + "/run-with-bus/bus", "");
  struct Case {
    const char* name;
    // nullopt leaves a variable unset, while an empty string sets it to nothing; the cases tell
    // the two apart.
    std::optional<std::string> address, runtime, display, backend;
    bool cannot;
  };
  const std::string none = "unix:path=" + dir + "/no-bus";
  // Two cases give true: a single plain unix:path address whose absolute path is missing, and no
  // address with an absolute runtime folder that lacks a bus and no display. In doubt the answer
  // is false, since a wrong true would pass over a store that could have answered.
  const Case cases[] = {
      {"an address of no file", none, dir, {}, {}, true},
      {"an address of a file that is there", "unix:path=" + dir + "/exists", dir, {}, {}, false},
      {"an abstract socket", "unix:abstract=velx-no-bus", dir, {}, {}, false},
      {"a second key", none + ",guid=0123456789abcdef0123456789abcdef", dir, {}, {}, false},
      {"two addresses", none + ";" + none + "2", dir, {}, {}, false},
      {"an escaped path", "unix:path=" + dir + "/no%2dbus", dir, {}, {}, false},
      {"a relative path", "unix:path=no-bus", dir, {}, {}, false},
      {"an empty address", "", dir, {}, {}, false},
      {"no address, no bus in the runtime folder, no display", {}, dir, {}, {}, true},
      {"no address, a bus in the runtime folder", {}, dir + "/run-with-bus", {}, {}, false},
      {"no address, an X11 display", {}, dir, ":0", {}, false},
      {"no address, an empty display", {}, dir, "", {}, false},
      {"no address, no runtime folder", {}, {}, {}, {}, false},
      {"no address, a relative runtime folder", {}, "run", {}, {}, false},
      {"another backend chosen", none, dir, {}, "file", false},
      {"the service backend named", none, dir, {}, "service", false},
  };
  auto store = NewSecretServiceStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, and all four variables are set or unset below, so no case depends
    // on the one before it or on the user's own session.
    ScopedEnv env;
    auto setOrUnset = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env.Set(name, *value);
      } else {
        env.Unset(name);
      }
    };
    setOrUnset("DBUS_SESSION_BUS_ADDRESS", c.address);
    setOrUnset("XDG_RUNTIME_DIR", c.runtime);
    setOrUnset("DISPLAY", c.display);
    setOrUnset("SECRET_BACKEND", c.backend);
    // The store was made before these variables changed, so it has to look at the environment when
    // it is asked and not when it is built.
    EXPECT_EQ(store->CannotAnswer(), c.cannot);
    if (c.cannot) {
      EXPECT_THROW(store->Read("svc", "acct"), CredentialStoreUnavailable);
    }
  }
}

TEST(SecretServiceStore, ASilentSessionBusIsNoAnswerOnceTheCallLimitPasses) {
  TempDir tmp;
  // This bus address leads to a listener that gives no reply, so a call on it can end only through
  // the call limit.
  velx::testing::SilentListener bus(tmp / "bus");
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.busAddress()).Unset("DISPLAY");
  // A limit of 200ms keeps the test short, and it is also the number that appears in the error
  // text.
  auto store = NewSecretServiceStore({.CallLimit = std::chrono::milliseconds(200)});
  for (int call = 0; call < 2; ++call) {  // a later call is bounded too
    try {
      store->Read("svc", "acct");
      ADD_FAILURE() << "a silent bus answered";
    } catch (const CredentialStoreUnavailable& e) {
      EXPECT_STREQ(e.what(), "Secret Service: no answer within 200ms");
    }
  }
  // Write and Delete must give up in the same way; without the limit they would wait on the silent
  // bus too.
  EXPECT_THROW(store->Write("svc", "acct", "s"), CredentialStoreUnavailable);
  EXPECT_THROW(store->Delete("svc", "acct"), CredentialStoreUnavailable);

  // The user's store then keeps the secret in the files.
  env.Set("VELLUMIX_DATA_DIR", tmp / "data");
  auto user = NewCredentialStore("vellumix", {.CallLimit = std::chrono::milliseconds(200)});
  user->Write("io.vellumix.Profile", "work", "tok");
  // With VELLUMIX_DATA_DIR set, credentials lies directly inside that folder, without a level for
  // the program name as under XDG_DATA_HOME.
  EXPECT_EQ(velx::testing::ReadFile(tmp / "data/credentials/io.vellumix.Profile%3Awork"), "tok");
  EXPECT_EQ(user->Read("io.vellumix.Profile", "work"), "tok");
  EXPECT_TRUE(user->Delete("io.vellumix.Profile", "work"));
}

TEST(CredentialStore, FallsBackToFilesInTheAgentDataFolder) {
  TempDir tmp;
  ScopedEnv env;
  env.Set("HOME", tmp.path())
      .Unset("VELLUMIX_DATA_DIR")
      .Set("XDG_DATA_HOME", tmp / "share")
      .Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus")
      .Unset("DISPLAY");
  // With VELLUMIX_DATA_DIR unset, the name given becomes a folder below XDG_DATA_HOME, so vellumix
  // and vellumix-selfhosted keep their entries apart.
  EXPECT_EQ(CredentialFileDir("vellumix-selfhosted"),
            fs::path(tmp / "share") / "vellumix-selfhosted" / "credentials");
  auto store = NewCredentialStore("vellumix");
  store->Write("io.vellumix.Profile", "work", "tok");
  EXPECT_EQ(velx::testing::ReadFile(tmp / "share/vellumix/credentials/io.vellumix.Profile%3Awork"),
            "tok");
  EXPECT_EQ(store->Read("io.vellumix.Profile", "work"), "tok");
  EXPECT_TRUE(store->Delete("io.vellumix.Profile", "work"));
  // The files no longer hold the entry and the Secret Service gave no answer, so the read throws
  // instead of claiming that there is none.
  EXPECT_THROW(store->Read("io.vellumix.Profile", "work"), CredentialStoreUnavailable);
}

}  // namespace
}  // namespace velx::platform
