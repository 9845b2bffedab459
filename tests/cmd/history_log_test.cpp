#include "cmd/history_log.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/strings.h"
#include "support/kept_file_checks.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using Args = std::vector<std::string>;

TEST(MaskArgsTest, SecretsAreMasked) {
  struct Case {
    const char* label;
    Args args;
    Args want;
  };
  const Case cases[] = {
      {"flag and value",
       {"auth", "login", "--token", "tok_1"},
       {"auth", "login", "--token", "***"}},
      {"flag joined by =", {"auth", "login", "--token=tok_1"}, {"auth", "login", "--token=***"}},
      {"value holding =", {"--password=a=b"}, {"--password=***"}},
      {"every masked flag",
       {"--key", "1", "--password", "2", "--secret", "3", "--secret-key", "4", "--access-key", "5",
        "--recovery-key", "6", "--chap-secret", "7"},
       {"--key", "***", "--password", "***", "--secret", "***", "--secret-key", "***",
        "--access-key", "***", "--recovery-key", "***", "--chap-secret", "***"}},
      {"value that looks like a flag", {"--token", "--yes", "x"}, {"--token", "***", "x"}},
      {"masked flag last", {"auth", "login", "--token"}, {"auth", "login", "--token"}},
      {"fingerprint kept",
       {"trust", "https://h", "--fingerprint", "AB:CD", "--fingerprint=EF"},
       {"trust", "https://h", "--fingerprint", "AB:CD", "--fingerprint=EF"}},
      {"similar names kept",
       {"--tokens", "x", "--token-file=y", "-token", "z"},
       {"--tokens", "x", "--token-file=y", "-token", "z"}},
      {"enrolment codes of 12 bytes and more",
       {"auth", "enroll", "velx-ABCDEFG", "velx-ABCDEF", "velx-abcdefghijk"},
       {"auth", "enroll", "velx-***", "velx-ABCDEF", "velx-***"}},
      {"enrol links of both schemes",
       {"auth", "enroll", " VELLUMIX://enroll?code=velx-1", "vellumix-selfhosted://enroll?code=2"},
       {"auth", "enroll", " VELLUMIX://***", "vellumix-selfhosted://***"}},
      {"scheme without slashes is no link", {"vellumix:enroll"}, {"vellumix:enroll"}},
      {"config set token", {"config", "set", "token", "tok_1"}, {"config", "set", "token", "***"}},
      {"config set TOKEN after a global flag",
       {"--profile", "corp", "config", "set", "TOKEN", "tok_1"},
       {"--profile", "corp", "config", "set", "TOKEN", "***"}},
      {"config set with flags in between",
       {"config", "set", "--profile", "corp", "token", "-q", "tok_1", "-o", "json"},
       {"config", "set", "--profile", "corp", "token", "-q", "***", "-o", "json"}},
      {"config set with joined and clustered flags",
       {"-qo", "json", "config", "--profile=corp", "set", "-ojson", "Token", "tok_1"},
       {"-qo", "json", "config", "--profile=corp", "set", "-ojson", "Token", "***"}},
      {"config set token after --",
       {"config", "set", "token", "--", "tok_1"},
       {"config", "set", "token", "--", "***"}},
      {"config set token given by --token too",
       {"--token", "a", "config", "set", "token", "b"},
       {"--token", "***", "config", "set", "token", "***"}},
      {"config set of another key",
       {"config", "set", "api_base", "https://h"},
       {"config", "set", "api_base", "https://h"}},
      {"config set token without a value", {"config", "set", "token"}, {"config", "set", "token"}},
      {"password in an address",
       {"--api", "https://ops:s3cret@cp.example.test/", "--api=https://ops:s3cret@h:8443"},
       {"--api", "https://ops:xxxxx@cp.example.test/", "--api=https://ops:xxxxx@h:8443"}},
      {"a user part alone is the credential",
       {"--api", "https://tok_1@cp.example.test"},
       {"--api", "https://xxxxx@cp.example.test"}},
      {"a download link keeps its scheme and host",
       {"-q", "export", "download", "https://dl.example.test/x/3f9c?sig=abc", "--to", "d"},
       {"-q", "export", "download", "https://dl.example.test/***", "--to", "d"}},
      {"a download link with a port and a user part",
       {"export", "download", "--to", "d", "HTTPS://u:p@dl.example.test:8443/x"},
       {"export", "download", "--to", "d", "https://dl.example.test:8443/***"}},
      {"something that is no link", {"export", "download", "tok"}, {"export", "download", "***"}},
      {"other export commands keep their arguments",
       {"export", "verify", "https://dl.example.test/x"},
       {"export", "verify", "https://dl.example.test/x"}},
      {"token as a value elsewhere",
       {"volume", "show", "token", "x"},
       {"volume", "show", "token", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(maskArgs(c.args), c.want);
  }
}

TEST(MaskArgsTest, EveryAddressAnywhereLosesItsCredentialAndNothingElse) {
  struct Case {
    const char* label;
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"inside a longer text", "see https://u:PW@h/x", "see https://u:xxxxx@h/x"},
      {"after a name and =", "name=https://u:PW@h", "name=https://u:xxxxx@h"},
      {"every address of a list", "https://u:a@a,https://v:PW@b",
       "https://u:xxxxx@a,https://v:xxxxx@b"},
      {"followed by a line break", "https://u:PW@h\nnext line", "https://u:xxxxx@h\nnext line"},
      {"a token as the user part", "https://TOKEN@h", "https://xxxxx@h"},
      {"an @ inside the password", "https://u:p@ss@h:8443/", "https://u:xxxxx@h:8443/"},
      {"no rewriting into a standard form", "HTTPS://u:PW@Host/a b%zz",
       "HTTPS://u:xxxxx@Host/a b%zz"},
      {"an empty password is still one", "s3://key:@bucket", "s3://key:xxxxx@bucket"},
      {"an @ after the authority is no user part", "https://h/x@y?z=a@b#c@d",
       "https://h/x@y?z=a@b#c@d"},
      {"no user part", "https://h:8443,https://@h", "https://h:8443,https://@h"},
      {"as the value of --flag=", "--api=https://u:PW@h", "--api=https://u:xxxxx@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(maskArgs({"volume", c.arg}), (Args{"volume", c.want}));
  }
}

class RecordHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { m_env.Set("VELX_CONFIG_DIR", dir()); }

  std::string dir() const { return m_tmp / "cfg/velx"; }
  std::string file() const { return dir() + "/history.log"; }

  // The file's lines without the start times, which are checked on the way.
  std::vector<std::string> lines() const {
    std::string text = testing::ReadFile(file());
    EXPECT_TRUE(text.ends_with("\n"));
    text.pop_back();
    std::vector<std::string> out;
    for (const std::string& line : base::Split(text, "\n")) {
      std::string rest;
      if (RE2::FullMatch(line, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (velx.*))", &rest)) {
        out.push_back(rest);
      } else {
        out.push_back("unstamped: " + line);
      }
    }
    return out;
  }

  testing::TempDir m_tmp;
  testing::ScopedEnv m_env;
};

TEST_F(RecordHistoryTest, AppendsOneMaskedLineInPrivateFiles) {
  recordHistory({"auth", "login", "--token", "tok_secret"});
  recordHistory({"--token=tok_secret", "volume", "list"});
  // The same word in both editions.
  EXPECT_EQ(lines(), (std::vector<std::string>{"velx auth login --token ***",
                                               "velx --token=*** volume list"}));
  EXPECT_EQ(testing::ReadFile(file()).find("tok_secret"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1);
}

TEST_F(RecordHistoryTest, KeepsTheLast200Lines) {
  for (int i = 0; i <= 200; ++i) recordHistory({"version", std::to_string(i)});
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front(), "velx version 1");
  EXPECT_EQ(got.back(), "velx version 200");
}

// A run adds its line at the end of the log, the file staying the same, until the log is full
// or not private: then it is written whole, as a new private file.
TEST_F(RecordHistoryTest, AddsToTheEndUntilFullOrNotPrivateThenWritesItWhole) {
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_ino;
  };
  recordHistory({"version", "0"});
  const ino_t first = inode();
  for (std::size_t i = 1; i < kHistoryLines; ++i) recordHistory({"version", std::to_string(i)});
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(lines().size(), kHistoryLines);
  recordHistory({"version", "full"});
  EXPECT_NE(inode(), first);
  EXPECT_EQ(lines().size(), kHistoryLines);
  EXPECT_EQ(lines().back(), "velx version full");

  std::filesystem::remove(file());
  recordHistory({"version", "a"});
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  const ino_t open = inode();
  recordHistory({"version", "b"});
  EXPECT_NE(inode(), open);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"velx version a", "velx version b"}));
}

TEST_F(RecordHistoryTest, LineBreaksInAnArgumentStayOnItsLine) {
  // An argument cannot add a line that passes for another run, nor push real runs out.
  recordHistory({"version", "first"});
  recordHistory({"volume", "create", "a\n2026-01-01T00:00:00Z velx auth logout\r\nb\n", "--label",
                 std::string(kHistoryLines, '\n'), "--token", "t\nu"});
  std::string breaks;
  for (std::size_t i = 0; i < kHistoryLines; ++i) breaks += "\\n";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "velx version first",
                         "velx volume create a\\n2026-01-01T00:00:00Z velx auth logout\\r\\nb\\n "
                         "--label " +
                             breaks + " --token ***",
                     }));
}

TEST_F(RecordHistoryTest, EachArgumentReadsBackUnambiguouslyAsUTF8Text) {
  recordHistory({"a\nb", "a\\nb", "C:\\dir", "\x1b[31mred", "tab\there", "del\x7f",
                 "csi\xc2\x9b"
                 "2J",
                 "bad\xff\xfe.pem", "caf\xc3\xa9 \xe2\x82\xac"});
  std::string text = testing::ReadFile(file());
  EXPECT_TRUE(base::ValidUTF8(text));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"(velx a\nb a\\nb C:\\dir \x1b[31mred tab\there del\x7f csi\u009b2J )"
                         R"(bad\xff\xfe.pem caf)"
                         "\xc3\xa9 \xe2\x82\xac"});
}

TEST_F(RecordHistoryTest, CompletionAndEmptyRunsAreNotRecorded) {
  recordHistory({});
  recordHistory({"completion", "powershell"});
  recordHistory({"__complete", "volume", ""});
  EXPECT_FALSE(std::filesystem::exists(dir()));
  recordHistory({"version", "completion"});
  EXPECT_EQ(lines(), std::vector<std::string>{"velx version completion"});
}

TEST_F(RecordHistoryTest, ReadsWhatIsThereLineByLine) {
  struct Case {
    const char* label;
    std::string old;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty file", "", {"velx version"}},
      {"no final newline", "velx a", {"unstamped: velx a", "velx version"}},
      {"several final newlines", "velx a\n\n\n", {"unstamped: velx a", "velx version"}},
      {"only newlines", "\n\n", {"unstamped: ", "velx version"}},
  };
  std::filesystem::create_directories(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::WriteFile(file(), c.old);
    recordHistory({"version"});
    EXPECT_EQ(lines(), c.want);
  }
}

TEST_F(RecordHistoryTest, RunsAtOnceLeaveWholeLines) {
  // Two processes record at the same time; each writes a temporary file of its own, so the
  // file only ever holds whole lines (one run's line may be lost to the other's rename).
  constexpr int kRuns = 30;
  std::vector<pid_t> children;
  for (const char* word : {"first", "second"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRuns; ++i) recordHistory({"version", word, std::string(400, 'x')});
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> got = lines();
  EXPECT_GE(got.size(), static_cast<std::size_t>(kRuns));
  EXPECT_LE(got.size(), static_cast<std::size_t>(2 * kRuns));
  for (const std::string& line : got) {
    EXPECT_TRUE(line == "velx version first " + std::string(400, 'x') ||
                line == "velx version second " + std::string(400, 'x'))
        << line.substr(0, 80);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1);
}

TEST_F(RecordHistoryTest, ALinkOrAFIFOAtItsNameOrAKilledRunLeaveAWholeLog) {
  recordHistory({"version"});
  testing::ExpectALinkIsReplaced(file(), [] { recordHistory({"volume", "list"}); });
  // A FIFO is no log: the run goes on at once and starts a new one.
  testing::ExpectAFIFOIsNoWait(file(), [] { recordHistory({"config", "path"}); }, nullptr);
  EXPECT_EQ(lines(), std::vector<std::string>{"velx config path"});
  // A killed run leaves the log as it was before the run or after it: whole stamped lines.
  std::filesystem::remove(file());
  recordHistory({"first"});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) recordHistory({"again"});
    }
    ::usleep(static_cast<useconds_t>(500 + round * 900));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::vector<std::string> now = lines();
    ASSERT_FALSE(now.empty());
    for (const std::string& line : now) {
      EXPECT_TRUE(line == "velx first" || line == "velx again" || line == "velx after") << line;
    }
    recordHistory({"after"});
    EXPECT_EQ(testing::TemporariesOf(file()), std::vector<std::string>{});
  }
}

TEST_F(RecordHistoryTest, FailuresLeaveTheRunAlone) {
  // history.log is a folder: nothing can be written, nothing is thrown, nothing is left.
  std::filesystem::create_directories(file());
  EXPECT_NO_THROW(recordHistory({"version"}));
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1);

  // The folder cannot be made: a file stands where it should be.
  m_env.Set("VELX_CONFIG_DIR", m_tmp / "blocked/velx");
  testing::WriteFile(m_tmp / "blocked", "x");
  EXPECT_NO_THROW(recordHistory({"version"}));
}

}  // namespace
}  // namespace velx::cmd
