// A fixture for the sign-in, token and account commands as processes, in both editions: a fake
// control plane, a home of the test's own, and the profiles file and file credential store (under
// VELLUMIX_DATA_DIR) as the programs leave them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fake_control_plane.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::testing {

class SignedInE2ETest : public ::testing::TestWithParam<Edition> {
 protected:
  using Args = std::vector<std::string>;
  using Env = std::map<std::string, std::string>;
  using Json = nlohmann::json;

  explicit SignedInE2ETest(FakeControlPlane::Scheme scheme = FakeControlPlane::Scheme::kHttp)
      : server(scheme) {}

  bool selfHosted() const { return GetParam() == Edition::kSelfHosted; }
  std::string word() const { return selfHosted() ? "velx-sh" : "velx"; }
  std::string edition() const { return selfHosted() ? "selfhosted" : "hosted"; }
  // A text written for the hosted edition, every "velx" in it a command word.
  std::string W(std::string_view hosted) const {
    return selfHosted() ? base::ReplaceAll(hosted, "velx", "velx-sh") : std::string(hosted);
  }

  // The program of the edition with args, input as its standard input (a pipe).
  ProgramResult velx(const Args& args, const std::string& input = "", const Env& env = {}) {
    ProgramOptions options;
    options.home = home.path();
    options.env = env;
    options.env["VELLUMIX_DATA_DIR"] = home / "data";
    options.stdinMode = Stdin::kBytes;
    options.input = input;
    return RunProgram(ProgramPath(GetParam(), word()), args, options);
  }

  std::filesystem::path cfgDir() const { return std::filesystem::path(home.path()) / ".velx"; }
  std::string configPath() const { return cfgDir() / "config"; }
  std::string configText() const { return ReadFile(configPath()); }
  Json stored() const { return Json::parse(configText()); }
  void saveConfig(const Json& config) {
    std::filesystem::create_directories(cfgDir());
    WriteFile(configPath(), config.dump());
  }

  // The file credential store's entry of a profile.
  std::filesystem::path tokenFile(const std::string& account) const {
    const std::string service =
        selfHosted() ? "io.vellumix.selfhosted.Profile" : "io.vellumix.Profile";
    return std::filesystem::path(home / "data") / "credentials" / (service + "%3A" + account);
  }
  std::optional<std::string> storedToken(const std::string& account = "default") const {
    if (!std::filesystem::exists(tokenFile(account))) return std::nullopt;
    return ReadFile(tokenFile(account));
  }
  // A signed-in profile as earlier runs leave it: the file, and the token in the store.
  void signIn(const Json& config, const std::string& token = "velx_saved",
              const std::string& account = "default") {
    saveConfig(config);
    std::filesystem::create_directories(tokenFile(account).parent_path());
    WriteFile(tokenFile(account), token);
  }

  FakeControlPlane server;
  TempDir home;
};

// Both editions, named "hosted" and "selfhosted".
inline std::string EditionName(const ::testing::TestParamInfo<Edition>& p) {
  return p.param == Edition::kHosted ? "hosted" : "selfhosted";
}

}  // namespace velx::testing
