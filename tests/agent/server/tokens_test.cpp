/*
 * Checks how a sign-in record is encoded, kept in a file, and kept in a credential store with that
 * file as fallback. The codec tests pin the exact JSON and the error texts. The file tests pass a
 * record through an optional protection layer and look at modes and raw bytes. The keyring tests
 * switch failures on in an in-memory store shared with the object under test, then follow where
 * the record lands and what is logged. The last test uses the real wiring from NewKeyringStore.
 */
#include "agent/server/tokens.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rig/agent_home.h"
#include "base/files.h"
#include "edition/edition.h"
#include "platform/credential_store.h"
#include "platform/data_protection.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;

// Each field has a value other than its default, so a field lost in encoding or decoding makes the
// round trip unequal.
const SavedToken kSaved = {"velx_dtok_secret",
                           7,
                           "anna@example.com",
                           "acme",
                           true,
                           "https://velx.example",
                           "2026-01-01T00:00:00Z",
                           "/etc/velx/ca.pem"};

// Seals by reversing the bytes behind a marker, so a test sees whether a file went through the
// protection.
class ReversingProtection : public platform::DataProtection {
 public:
  // For example, "abc" becomes "SEALED:cba". The reversal also keeps the token from being found as
  // plain text in the sealed file.
  std::string Protect(std::string_view plain) const override {
    return "SEALED:" + std::string(plain.rbegin(), plain.rend());
  }
  std::string Unprotect(std::string_view sealed) const override {
    // The check must come first: the marker is 7 bytes long, and remove_prefix is undefined on a
    // shorter view.
    if (!sealed.starts_with("SEALED:")) throw base::Error("not sealed for this user");
    sealed.remove_prefix(7);
    return std::string(sealed.rbegin(), sealed.rend());
  }
};

// A credential store in memory whose failures a test switches on.
class FakeCredentialStore : public platform::CredentialStore {
 public:
  std::optional<std::string> Read(std::string_view service, std::string_view account) override {
    ++reads;
    if (readFails) throw platform::CredentialStoreUnavailable("no session bus");
    auto it = entries.find(key(service, account));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void Write(std::string_view service, std::string_view account, std::string_view secret) override {
    // Both refusals come before the map is touched, so a failed write leaves an older entry in
    // place, as a real store might.
    if (writeFails) throw platform::CredentialStoreUnavailable("no session bus");
    if (secret.size() > maxSize) throw base::Error("credential too large");
    entries[key(service, account)] = std::string(secret);
  }
  bool Delete(std::string_view service, std::string_view account) override {
    if (deleteFails) throw platform::CredentialStoreUnavailable("no session bus");
    // Erasing a missing key gives false rather than an error, which keeps "nothing to delete"
    // apart from "store unavailable".
    return entries.erase(key(service, account)) > 0;
  }

  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + ":" + std::string(account);
  }

  std::map<std::string, std::string> entries;
  // Separate switches let a test fail one operation while the others still work, such as a refused
  // write followed by a working delete.
  bool readFails = false, writeFails = false, deleteFails = false;
  std::size_t maxSize = platform::kMaxCredentialSize;
  int reads = 0;
};

TEST(SavedToken, EncodesCompactInKeyOrder) {
  EXPECT_EQ(EncodeSavedToken(kSaved),
            R"({"token":"velx_dtok_secret","token_id":7,"email":"anna@example.com",)"
            R"("tenant":"acme","is_admin":true,"api":"https://velx.example",)"
            R"("expires_at":"2026-01-01T00:00:00Z","ca_cert":"/etc/velx/ca.pem"})");
  SavedToken noCA = kSaved;
  noCA.ca_cert.clear();
  // An empty CA path drops the key altogether instead of writing an empty string.
  EXPECT_EQ(EncodeSavedToken(noCA).find("ca_cert"), std::string::npos);
  EXPECT_EQ(DecodeSavedToken(EncodeSavedToken(kSaved)), kSaved);
  SavedToken onlyToken;
  onlyToken.token = "t";
  // A null number counts as absent and unknown keys are skipped, so records with additional fields
  // still decode.
  EXPECT_EQ(DecodeSavedToken(R"({"token":"t","token_id":null,"extra":[1]})"), onlyToken);
}

// The errors may end up in logs, so they name the field or the offset but leave out the content.
// The cases put the token in different places: as bare text, in truncated JSON, in an array, and
// beside or inside a field of the wrong type.
TEST(SavedToken, UndecodableContentIsNeverQuoted) {
  struct Case {
    std::string content;
    std::string want;
  };
  const std::string prefix = "the saved sign-in does not decode: ";
  for (const Case& c : std::vector<Case>{
           {"velx_dtok_secret", prefix + "invalid JSON at offset 0"},
           {R"({"token":"velx_dtok_secret")", prefix + "unexpected end of JSON input"},
           {R"(["velx_dtok_secret"])", prefix + "not a JSON object"},
           {R"({"token":"velx_dtok_secret","token_id":"7"})",
            prefix + "token_id is not a whole number"},
           {R"({"token":"velx_dtok_secret","token_id":1.5})",
            prefix + "token_id is not a whole number"},
           {R"({"token":["velx_dtok_secret"]})", prefix + "token is not a text"},
           {R"({"token":"velx_dtok_secret","is_admin":"yes"})",
            prefix + "is_admin is not true or false"},
       }) {
    SCOPED_TRACE(c.content);
    try {
      DecodeSavedToken(c.content);
      ADD_FAILURE() << "decoded";
    } catch (const base::Error& e) {
      // Checked apart from the exact text, so a leak is reported as such even if the expected
      // wording is changed later.
      EXPECT_EQ(std::string(e.what()).find("velx_dtok"), std::string::npos) << e.what();
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

class FileStoreTest : public ::testing::Test {
 protected:
  velx::testing::TempDir tmp;
  // Must stay declared after tmp, since its initializer uses it. The "state" folder is not created
  // here, so saving has to make it.
  fs::path path = fs::path(tmp / "state") / "desktop-token.json";
};

TEST_F(FileStoreTest, RoundTripInAnOwnerOnlyFile) {
  FileStore store(path);
  // A missing file, even in a missing folder, is an empty record on load and nothing to do on
  // clear.
  EXPECT_EQ(store.Load(), SavedToken{});
  store.Clear();

  store.Save(kSaved);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(store.Load(), kSaved);

  // An older file with a wider mode is narrowed when the token is written into it.
  ::chmod(path.c_str(), 0644);
  store.Save(kSaved);
  EXPECT_EQ(modeOf(path), 0600u);

  store.Clear();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store.Load(), SavedToken{});
}

TEST_F(FileStoreTest, SealsThroughTheProtectionAndStillReadsPlainJSON) {
  ReversingProtection protection;
  FileStore store(path, protection);
  // The file is written directly here, not through Save, so its folder must exist first.
  base::MkdirAll(path.parent_path());
  // Left by a build that kept the file plain.
  base::WriteFile(path, "\n " + EncodeSavedToken(kSaved));
  // The leading newline and space show that plain JSON is recognised past whitespace. Handing this
  // content to Unprotect would throw, as it lacks the marker.
  EXPECT_EQ(store.Load(), kSaved);

  store.Save(kSaved);
  std::string content = base::ReadFile(path);
  EXPECT_TRUE(content.starts_with("SEALED:")) << content;
  EXPECT_EQ(content.find("velx_dtok_secret"), std::string::npos);
  EXPECT_EQ(store.Load(), kSaved);

  base::WriteFile(path, "damaged");
  // Content that is neither JSON nor sealed must raise an error, not pass for an empty record,
  // which would look like being signed out.
  EXPECT_THROW(store.Load(), base::Error);
}

TEST_F(FileStoreTest, FailuresAreThrown) {
  // A file where the folder should be: CI runs as root, so modes cannot cause the failure.
  base::WriteFile(tmp / "state", "x");
  // The path now runs through a regular file. Load and Clear accept a missing file, but must not
  // mistake this for one.
  FileStore store(path);
  EXPECT_THROW(store.Save(kSaved), base::Error);
  EXPECT_THROW(store.Load(), base::Error);
  EXPECT_THROW(store.Clear(), base::Error);
}

class KeyringStoreTest : public ::testing::Test {
 protected:
  // The store shares creds with the fixture, so a test can flip a failure switch after building
  // it. The log callback captures this, so the store must not outlive the fixture.
  KeyringStore makeStore() {
    KeyringStore store(creds, "svc", FileStore(path));
    store.Log = [this](std::string_view line) { logged.emplace_back(line); };
    return store;
  }
  bool fileExists() const { return fs::exists(path); }

  velx::testing::TempDir tmp;
  fs::path path = fs::path(tmp / "state") / "desktop-token.json";
  std::shared_ptr<FakeCredentialStore> creds = std::make_shared<FakeCredentialStore>();
  std::vector<std::string> logged;
};

TEST_F(KeyringStoreTest, RoundTripThroughTheCredentialStore) {
  KeyringStore store = makeStore();
  EXPECT_EQ(store.Load(), SavedToken{});  // no credential, no file: nothing, silently

  FileStore(path).Save(kSaved);  // a file from an earlier fallback goes with the next save
  store.Save(kSaved);
  // The key joins the service "svc" from makeStore and the account "desktop". The secret is the
  // same JSON that the codec produces.
  EXPECT_EQ(creds->entries.at("svc:desktop"), EncodeSavedToken(kSaved));
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(store.Load(), kSaved);

  store.Clear();
  EXPECT_TRUE(creds->entries.empty());
  store.Clear();  // deleting a credential that is not there logs nothing
  EXPECT_TRUE(logged.empty());
}

TEST_F(KeyringStoreTest, FailingCredentialStoreFallsBackToTheFile) {
  KeyringStore store = makeStore();
  creds->writeFails = true;
  creds->readFails = true;
  store.Save(kSaved);
  EXPECT_TRUE(fileExists());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(store.Load(), kSaved);
  // The first line comes from Save and the second from Load. Comparing the whole list also shows
  // that neither logs anything more.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "no keyring (no session bus); the token is kept in a 0600 file instead",
                        "no keyring (no session bus); using the token file",
                    }));

  // Once the credential store answers again, the next save moves the record there.
  creds->writeFails = creds->readFails = false;
  SavedToken renewed = kSaved;
  renewed.token = "velx_dtok_renewed";
  store.Save(renewed);
  // The stale file has to go after a successful store, or a later read failure would bring back
  // the old token.
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(store.Load(), renewed);
}

TEST_F(KeyringStoreTest, RefusedRecordReplacesAnOlderCredential) {
  KeyringStore store = makeStore();
  store.Save(kSaved);
  // The limit is set after the first save, so an older credential is already stored. The encoded
  // record is longer than 100 bytes, so the next write throws.
  creds->maxSize = 100;  // the renewed record is refused as too large
  SavedToken renewed = kSaved;
  renewed.token = "velx_dtok_renewed";
  store.Save(renewed);
  EXPECT_EQ(logged,
            std::vector<std::string>{
                "no keyring (credential too large); the token is kept in a 0600 file instead"});
  // The old credential must be deleted when the new record goes to the file. Load asks the
  // credential store first, so a leftover entry would hide the renewed token.
  EXPECT_TRUE(creds->entries.empty());
  EXPECT_EQ(store.Load(), renewed);
}

TEST_F(KeyringStoreTest, ClearGoesOnWhenTheDeleteFails) {
  KeyringStore store = makeStore();
  FileStore(path).Save(kSaved);
  creds->deleteFails = true;
  store.Clear();
  // The file is removed even though the delete threw, and the failure is only logged, so signing
  // out goes as far as it can.
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(logged, std::vector<std::string>{"keyring delete: no session bus"});
}

TEST_F(KeyringStoreTest, UndecodableCredentialIsAnError) {
  creds->entries["svc:desktop"] = "velx_dtok_secret";
  // A valid file lies beside the broken credential. The error shows that the fallback is for an
  // unavailable store, not for one that answers with bad content.
  FileStore(path).Save(kSaved);
  KeyringStore store = makeStore();
  EXPECT_THROW(store.Load(), base::Error);
}

using NewKeyringStoreTest = testing::AgentHome;

// Without a Secret Service the user's credential store keeps the entry in its own files, under
// the edition's service and the account "desktop".
TEST_F(NewKeyringStoreTest, UsesTheEditionsEntryAndTheStateFolder) {
  std::unique_ptr<KeyringStore> store = NewKeyringStore();
  EXPECT_EQ(store->fallback().Path, stateDir() / "desktop-token.json");
  // Wrapping the macro in std::string compares the text; two bare literals would compare as
  // pointers.
  EXPECT_EQ(edition::KeyringService(), std::string(VELX_TEST_EDITION) == "hosted"
                                           ? "io.vellumix.Token"
                                           : "io.vellumix.selfhosted.Token");
  store->Save(kSaved);
  // A second store opened on the same folder reads the entry independently, which shows where it
  // was written and not just that the keyring store can read its own data.
  auto files =
      platform::NewFileCredentialStore(platform::CredentialFileDir(edition::AgentSocketDir()));
  EXPECT_EQ(files->Read(edition::KeyringService(), "desktop"), EncodeSavedToken(kSaved));
  EXPECT_EQ(store->Load(), kSaved);
  store->Clear();
  EXPECT_EQ(files->Read(edition::KeyringService(), "desktop"), std::nullopt);
}

}  // namespace
}  // namespace velx::agent
