// The config commands run as processes, in both editions, with a temporary home and no session
// bus, so profile tokens go to the file credential store under the home folder.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx {
namespace {

namespace fs = std::filesystem;
using testing::Edition;
using testing::ProgramResult;
using Json = nlohmann::json;

// Runs the built program as a child process for each edition and checks its exit code, its output
// and the files it leaves under a temporary home. Tests that expect success mostly go through
// ok(), which calls velx(). Refusals call velx() directly so that the exit code and error text can
// be compared. State passes from one command to the next only through files in home, so the order
// of commands within a test matters. GoogleTest builds a new fixture for each test and edition, so
// nothing carries over between tests.
class ConfigE2ETest : public ::testing::TestWithParam<Edition> {
 protected:
  std::string word() const { return GetParam() == Edition::kHosted ? "velx" : "velx-sh"; }

  ProgramResult velx(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
    testing::ProgramOptions options;
    options.home = home.path();
    options.env = env;
    return testing::RunProgram(testing::ProgramPath(GetParam(), word()), args, options);
  }

  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    ProgramResult r = velx(args, env);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that returns
    // void. After a failure the output is still returned and the test goes on.
    EXPECT_EQ(r.exitCode, 0) << r;
    // A warning on standard error fails the command too, even when it exits with 0.
    EXPECT_EQ(r.err, "") << r;
    return r.out;
  }

  // The profiles file as the program stores it (VELX_CONFIG_DIR is home/.velx).
  std::string configPath() const { return home / ".velx/config"; }
  // Reads the file afresh on each call, so a Json taken before a later command does not show that
  // command's changes. Parsing throws if the file is not valid JSON, which fails the test.
  Json stored() const { return Json::parse(testing::ReadFile(configPath())); }

  // Every file under the home folder whose content holds text.
  std::vector<fs::path> filesHolding(const std::string& text) const {
    // Searches raw bytes in hidden folders as well, so a token written in clear to an unexpected
    // place under home is found.
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      if (testing::ReadFile(entry.path().string()).find(text) != std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  testing::TempDir home;
};

TEST_P(ConfigE2ETest, SetShowAndTheTokenStore) {
  EXPECT_EQ(ok({"config", "set", "api_base", "https://cp.example.test/", "--profile", "corp"}),
            "set api_base in profile corp\n");
  // The trailing slash given on the command line is dropped before the URL is stored.
  EXPECT_EQ(stored()["profiles"]["corp"]["api_base"], "https://cp.example.test");

  EXPECT_EQ(ok({"config", "set", "token", "abcdefghijk", "--profile", "corp"}),
            "set token in profile corp\n");
  // The token is kept beside the file, in one owner-only file, never in the profiles file.
  std::vector<fs::path> holders = filesHolding("abcdefghijk");
  // ASSERT, since the lines below index holders[0].
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_NE(holders[0], fs::path(configPath()));
  struct stat st {};
  ASSERT_EQ(::stat(holders[0].c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits, here read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json show = Json::parse(ok({"config", "show", "--profile", "corp", "-o", "json"}));
  EXPECT_EQ(show["profile"], "corp");
  EXPECT_EQ(show["api_base"], "https://cp.example.test");
  // The first six and last four characters are shown: of the eleven in abcdefghijk only the g is
  // hidden.
  EXPECT_EQ(show["token"], "abcdef…hijk");
  EXPECT_EQ(show["token_source"], "file");
  EXPECT_EQ(show["file"], configPath());
  EXPECT_EQ(show["insecure"], false);

  // The stored token is still there, so this shows that the environment's token wins over it.
  show = Json::parse(ok({"config", "show", "--profile", "corp", "-o", "json"},
                        {{"VELX_TOKEN", "from-the-environment"}}));
  EXPECT_EQ(show["token"], "from-t…ment");
  EXPECT_EQ(show["token_source"], "env");

  std::string profiles = ok({"config", "profiles"});
  // The name column fits the longest name, default, plus two spaces: 7 + 2 = 9, so corp is
  // followed by five spaces.
  EXPECT_NE(profiles.find("corp     https://cp.example.test  abcdef…hijk"), std::string::npos)
      << profiles;
  EXPECT_EQ(profiles.find("abcdefghijk"), std::string::npos) << profiles;
}

TEST_P(ConfigE2ETest, RefusalsAndTheirExitCodes) {
  ProgramResult r = velx({"config", "use", "nope"});
  EXPECT_EQ(r.exitCode, 4) << r;
  EXPECT_EQ(r.err, word() + ": no profile nope\n");

  r = velx({"config", "set", "colour", "red"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, word() +
                       ": unknown key colour (api_base, download_base, ca_cert, insecure, token, "
                       "update_pubkey)\n");

  r = velx({"config", "set", "api_base", "cp.example.test"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err,
            word() + ": api_base \"cp.example.test\": must be a full http:// or https:// URL\n");
  // No set has succeeded in this test, so a file here would mean that a refused command had
  // written one.
  EXPECT_FALSE(fs::exists(configPath()));

  // A value that is not UTF-8 would be stored as another text.
  r = velx({"config", "set", "ca_cert", "certs/\xff\xfe.pem"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, word() + ": the value for ca_cert is not valid UTF-8 text\n");
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_P(ConfigE2ETest, SetTargetsTheFlagElseTheCurrentProfileNeverVELX_PROFILE) {
  // The key is accepted in capitals and reported in lower case. With no flag and no current
  // profile the value goes to the top level of the file, which is shown as profile default.
  EXPECT_EQ(ok({"config", "set", "API_BASE", "https://top.example.test/"}),
            "set api_base in profile default\n");
  ok({"config", "set", "api_base", "https://corp.example.test", "--profile", "corp"});
  ok({"config", "set", "api_base", "https://lab.example.test", "--profile", "lab"});
  EXPECT_EQ(ok({"config", "use", "corp"}), "now using profile corp\n");

  // The current profile is corp while the environment names lab, so the two possible targets
  // differ and the checks below can tell which was written.
  EXPECT_EQ(ok({"config", "set", "insecure", "YES"}, {{"VELX_PROFILE", "lab"}}),
            "set insecure in profile corp\n");
  Json file = stored();
  EXPECT_EQ(file["api_base"], "https://top.example.test");
  EXPECT_EQ(file["profiles"]["corp"]["insecure"], true);
  EXPECT_FALSE(file["profiles"]["lab"].contains("insecure"));

  EXPECT_EQ(ok({"config", "set", "insecure", "on", "--profile", "corp"}),
            "set insecure in profile corp\n");
  EXPECT_FALSE(stored()["profiles"]["corp"].contains("insecure"));  // false is left out

  // Deleting the current profile makes the top level current again.
  EXPECT_EQ(ok({"config", "delete", "corp"}), "removed profile corp\n");
  file = stored();
  EXPECT_FALSE(file.contains("current_profile"));
  EXPECT_FALSE(file["profiles"].contains("corp"));

  Json list = Json::parse(ok({"config", "profiles", "-o", "json"}));
  ASSERT_EQ(list.size(), 2u);
  // Compares the whole object, so an additional field fails as well. Key order does not matter.
  EXPECT_EQ(list[0], Json::parse(R"j({"name":"default","api_base":"https://top.example.test",
                                      "token":"(none)","current":"*"})j"));
  EXPECT_EQ(list[1]["name"], "lab");
  EXPECT_EQ(list[1]["current"], "");
}

TEST_P(ConfigE2ETest, PathIsPrintedAloneWhateverValidOutputIsGiven) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"config", "path"},
                                             {"-o", "json", "config", "path"},
                                             {"config", "path", "-o", "plain"},
                                             {"config", "path", "--output", "table", "-q"}}) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(ok(args), configPath() + "\n");
  }
}

TEST_P(ConfigE2ETest, WithoutHomeTheFolderIsInThePasswordEntrysHome) {
  // Run as another user, so the password entry's home is not the real user's: nothing of
  // ours is touched (the history log cannot be written there and is skipped).
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  // The program must be reachable for that user.
  testing::TempDir bin;
  // Another user needs execute permission on the folder to reach the program inside it, as well as
  // on the program itself.
  fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string program = bin / word();
  fs::copy_file(testing::ProgramPath(GetParam(), word()), program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

  // The default folder name differs by edition, unlike in the other tests, where VELX_CONFIG_DIR
  // fixes it to .velx for both.
  const std::string dirName = GetParam() == Edition::kHosted ? ".velx" : ".velx-selfhosted";
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"HOME", ""}}}) {
    SCOPED_TRACE(env.empty() ? "HOME unset" : "HOME empty");
    testing::ProgramOptions options;
    options.home = home.path();
    options.env = env;
    if (env.empty()) options.unsetEnv = {"HOME"};
    // Must follow the assignment above, which replaces the list. The unset case removes HOME and
    // VELX_CONFIG_DIR; the empty case removes VELX_CONFIG_DIR alone and keeps HOME as an empty
    // string.
    options.unsetEnv.push_back("VELX_CONFIG_DIR");
    options.workDir = bin.path();
    ProgramResult r = testing::RunProgram(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
         "--clear-groups", program, "config", "path"},
        options);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, std::string(nobody->pw_dir) + "/" + dirName + "/config\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, ConfigE2ETest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         [](const auto& p) {
                           // These become part of the test names, where GoogleTest allows only
                           // letters, digits and underscores, so there is no hyphen.
                           return p.param == Edition::kHosted ? "hosted" : "selfhosted";
                         });

}  // namespace
}  // namespace velx
