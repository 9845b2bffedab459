// Runs inside a private D-Bus session with gnome-keyring unlocked (run_with_keyring.sh).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace velx::platform {
namespace {

namespace fs = std::filesystem;

using SecretService = velx::testing::KeyringSessionTest;

using testing::SecretToolLookup;

// The checks run in order on one store: a missing entry, writes, replacement, then deletion. Both
// parts of the key count, since Profile/default, Profile/work and Token/default hold three
// separate values.
TEST_F(SecretService, WritesReadsReplacesAndDeletes) {
  auto store = NewSecretServiceStore();
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), std::nullopt);
  EXPECT_FALSE(store->Delete("io.vellumix.Profile", "default"));

  store->Write("io.vellumix.Profile", "default", "tok-1");
  store->Write("io.vellumix.Profile", "default", "tok-2");
  store->Write("io.vellumix.Profile", "work", "tok-work");
  store->Write("io.vellumix.Token", "default", "agent");
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), "tok-2");
  EXPECT_EQ(store->Read("io.vellumix.Profile", "work"), "tok-work");
  EXPECT_EQ(store->Read("io.vellumix.Token", "default"), "agent");
  // Looks the entry up without going through store, so the test does not rest on Write and Read
  // merely agreeing with each other.
  EXPECT_EQ(SecretToolLookup("io.vellumix.Profile", "default"), "tok-2");

  EXPECT_TRUE(store->Delete("io.vellumix.Profile", "default"));
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), std::nullopt);
  // Deleting one account must leave its neighbour under the same service alone.
  EXPECT_EQ(store->Read("io.vellumix.Profile", "work"), "tok-work");
  EXPECT_TRUE(store->Delete("io.vellumix.Profile", "work"));
  EXPECT_TRUE(store->Delete("io.vellumix.Token", "default"));
}

TEST_F(SecretService, KeepsEveryByteUpToTheLimit) {
  auto store = NewSecretServiceStore();
  std::string secret(kMaxCredentialSize, 'x');
  // A zero byte in front would cut a C string to nothing, and 0xff never occurs in valid UTF-8, so
  // a store that handles secrets as text fails here.
  secret[0] = '\0';
  secret[1] = '\xff';
  store->Write("svc", "big", secret);
  EXPECT_EQ(store->Read("svc", "big"), secret);
  // One byte over the limit must throw, and the value written before must survive the refused
  // write.
  EXPECT_THROW(store->Write("svc", "big", secret + "y"), base::Error);
  EXPECT_EQ(store->Read("svc", "big"), secret);
  EXPECT_TRUE(store->Delete("svc", "big"));
}

TEST_F(SecretService, TheUsersStoreWritesThereAndClearsTheFile) {
  velx::testing::TempDir tmp;
  velx::testing::ScopedEnv env;
  env.Set("VELLUMIX_DATA_DIR", tmp / "data");
  auto files = NewFileCredentialStore(CredentialFileDir("vellumix"));
  files->Write("io.vellumix.Profile", "default", "left by a machine without a keyring");

  auto store = NewCredentialStore("vellumix");
  // The keyring has no such entry yet, so this value can come just from the file.
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), "left by a machine without a keyring");
  store->Write("io.vellumix.Profile", "default", "tok");
  // A copy left in the file would show up again after the Delete below.
  EXPECT_EQ(files->Read("io.vellumix.Profile", "default"), std::nullopt);
  EXPECT_EQ(NewSecretServiceStore()->Read("io.vellumix.Profile", "default"), "tok");
  EXPECT_TRUE(store->Delete("io.vellumix.Profile", "default"));
  EXPECT_EQ(store->Read("io.vellumix.Profile", "default"), std::nullopt);
}

}  // namespace
}  // namespace velx::platform
