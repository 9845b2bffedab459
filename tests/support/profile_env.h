// A test fixture for code that reads and writes the command line's profiles: a profile
// environment of the test's own that ends with it.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velx::testing {

// A temporary home, command-line folder (tmp/cfg) and agent data folder (tmp/data), no session
// bus, so that the credential store is the file store under the data folder, and none of the
// variables that profile resolution and the control-plane client read.
class ProfileEnvTest : public ::testing::Test {
 public:
  void SetUp() override;

  // The file credential store's folder.
  std::filesystem::path credentialDir() const;

  TempDir tmp;
  ScopedEnv env;
};

}  // namespace velx::testing
