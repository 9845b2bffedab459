// A fixture for tests that run inside the private D-Bus session of
// tests/platform_credentials/run_with_keyring.sh, with gnome-keyring unlocked.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace velx::testing {

class KeyringSessionTest : public ::testing::Test {
 protected:
  // Skips when the keyring could not start; fails when run outside the script's session.
  void SetUp() override {
    if (const char* why = std::getenv("VELX_TEST_NO_KEYRING")) {
      GTEST_SKIP() << "gnome-keyring could not start: " << why;
    }
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run this test through run_with_keyring.sh";
  }
};

// What secret-tool, another client of the Secret Service, prints for
// `secret-tool lookup service <service> account <account>`: the secret, or "".
std::string SecretToolLookup(const std::string& service, const std::string& account);

}  // namespace velx::testing
