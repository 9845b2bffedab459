// `velx batch` as a process, in both editions: lines from a file or standard input, each run
// with the batch's global flags, and the exit code and messages of the batch as a whole.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/signed_in.h"

namespace velx {
namespace {

using testing::JsonReply;
using testing::ProgramResult;
using Json = nlohmann::json;

// The constructor signs in and registers replies for the token commands that the batch lines run.
// Most lines use `config path` instead, whose fixed output shows whether a line ran.
class BatchE2ETest : public testing::SignedInE2ETest {
 protected:
  // The scheme is a parameter because the server belongs to the base class and must exist, with
  // its final address, before signIn stores that address.
  explicit BatchE2ETest(
      testing::FakeControlPlane::Scheme scheme = testing::FakeControlPlane::Scheme::kHttp)
      : SignedInE2ETest(scheme) {
    signIn({{"api_base", server.Base()}});
    // The token in use is 1, so the lines that revoke 7 are not stopped by the guard for the
    // current token.
    server.Route("POST", "/v1/auth/whoami", JsonReply(200, {{"token_id", 1}}));
    server.Route("DELETE", "/v1/auth/tokens/**", JsonReply(200, {{"ok", true}}));
    server.Route("GET", "/v1/auth/tokens", JsonReply(200, Json::array()));
  }
  // Returning the path lets a test write the file inside its argument list.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = home / name;
    testing::WriteFile(path, text);
    return path;
  }
  std::string cfgLine() const { return configPath() + "\n"; }
};

TEST_P(BatchE2ETest, RunsEachLineLikeACommand) {
  // A batch with nothing to run succeeds. Skipped lines are not announced either, even when the #
  // follows a tab.
  ProgramResult r = velx({"batch"}, "# only comments\n\n   \n\t# and blanks\n");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");

  // With and without the command word, from standard input and from a file; the last line
  // has no newline and a carriage return is dropped.
  const std::string lines = word() + " config path\r\n  config path  ";
  // A notice repeats its line without the outer blanks but otherwise as written: the first keeps
  // the command word, the second never had it.
  const std::string want = "# " + word() + " config path\n" + cfgLine() + "# config path\n" +
                           cfgLine();
  // The same text is on standard input in the file run too. Since the output appears once, a named
  // file is read in place of standard input.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"batch"}, {"batch", "-"}, {"batch", file("lines", lines)}}) {
    SCOPED_TRACE(args.back());
    r = velx(args, lines);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  // Notices are not printed with --quiet or -o json.
  r = velx({"batch", "-q"}, "config path\n");
  EXPECT_EQ(r.out, cfgLine());

  r = velx({"batch", (home / "missing")});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, word() + ": open " + (home / "missing") +
                       ": no such file or directory\n");
}

TEST_P(BatchE2ETest, FailuresStopTheBatchOrAreCounted) {
  const std::string input = "config path\nconfig use nope\nconfig use --bogus\nconfig path\n";
  ProgramResult r = velx({"batch", "--continue"}, input);
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.out, "# config path\n" + cfgLine() + "# config use nope\n# config use --bogus\n" +
                       "# config path\n" + cfgLine());
  const std::string nope = word() + ": no profile nope\n" +
                           W("velx: batch line 2 failed (exit 4): config use nope\n");
  EXPECT_TRUE(r.err.starts_with(nope)) << r.err;
  EXPECT_TRUE(r.err.ends_with(W("velx: batch line 3 failed (exit 2): config use --bogus\n") +
                              word() + ": 2 command(s) failed\n"))
      << r.err;

  r = velx({"batch"}, "config path\n\nconfig use nope\nconfig path\n");
  EXPECT_EQ(r.exitCode, 4) << r;
  EXPECT_EQ(r.out, "# config path\n" + cfgLine() + "# config use nope\n");
  EXPECT_EQ(r.err, word() + ": no profile nope\n" +
                       W("velx: batch line 3 failed (exit 4): config use nope\n") + word() +
                       ": stopped at line 3; 1 command(s) failed\n");
}

TEST_P(BatchE2ETest, ConfirmationsPassOnlyWithYes) {
  // A question inside a batch is refused like one without a terminal, with exit code 5 and no
  // DELETE sent.
  ProgramResult r = velx({"batch", "-o", "json"}, "auth token revoke 7\n");
  EXPECT_EQ(r.exitCode, 5) << r;
  EXPECT_TRUE(server.Requests("DELETE", "/v1/auth/tokens/**").empty());

  // --yes is given to the batch, not to the line, and still reaches the command.
  r = velx({"batch", "--yes"}, "auth token revoke 7\n");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(server.Requests("DELETE", "/v1/auth/tokens/**").size(), 1u);
}

TEST_P(BatchE2ETest, BadLinesEndTheBatchAtOnce) {
  // The path is needed before the file exists, because the file's second line names the file
  // itself.
  const std::string self = home / "self";
  file("self", "config path\n-q batch " + self + "\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    int code;
    // The end of standard error, starting right after the command word.
    std::string errEnd;
  };
  // These errors end the batch in spite of --continue. The refused lines exit with 2, the one that
  // is too long to read with 1. That line has 1 << 20 = 1048576 characters before its newline.
  const Case cases[] = {
      {"unterminated quote", {"batch", "--continue"}, "config path\nconfig use 'x\nconfig path\n",
       2, ": line 2: unterminated quote\n"},
      {"batch as a line", {"batch", "--continue"}, "batch x\n", 2, ": line 1: batch cannot nest\n"},
      {"batch with the command word",
       {"batch", "--continue"},
       "\n" + word() + " batch x\n",
       2,
       ": line 2: batch cannot nest\n"},
      {"a file that runs itself", {"batch", "--continue", self}, "", 2,
       ": line 2: batch cannot nest\n"},
      {"a line over 1 MiB",
       {"batch", "--continue"},
       "config path\n" + std::string(1 << 20, 'x') + "\nconfig path\n",
       1,
       ": standard input: line 2 is longer than 1 MiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProgramResult r = velx(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.code) << r;
    EXPECT_TRUE(r.err.ends_with(word() + c.errEnd)) << r.err;
    // The search starts at 1 to step over a notice at position 0. A second one would mean that the
    // line after the bad one ran.
    EXPECT_EQ(r.out.find("# config path\n", 1), std::string::npos) << r.out;
  }
  // The self-including file is refused once, not recursed into.
  ProgramResult r = velx({"batch", self});
  EXPECT_EQ(r.out, "# config path\n" + cfgLine() + "# -q batch " + self + "\n");
}

INSTANTIATE_TEST_SUITE_P(Editions, BatchE2ETest,
                         ::testing::Values(testing::Edition::kHosted,
                                           testing::Edition::kSelfHosted),
                         testing::EditionName);

// The scheme is fixed when the server is built, so HTTPS needs a fixture of its own. Tests written
// for the base fixture are not repeated under it.
class BatchTLSE2ETest : public BatchE2ETest {
 protected:
  BatchTLSE2ETest() : BatchE2ETest(testing::FakeControlPlane::Scheme::kHttps) {}
};

TEST_P(BatchTLSE2ETest, WarnsOncePerBatch) {
  ProgramResult r = velx({"batch", "--insecure"}, "auth token list\nauth token list\n");
  EXPECT_EQ(r.exitCode, 0) << r;
  // The comparison is exact, so a second warning would fail.
  EXPECT_EQ(r.err, word() + ": warning: TLS verification is off (--insecure)\n");
  // Two requests prove that both lines ran, and that the single warning is not due to a batch cut
  // short.
  EXPECT_EQ(server.Requests("GET", "/v1/auth/tokens").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Editions, BatchTLSE2ETest,
                         ::testing::Values(testing::Edition::kHosted,
                                           testing::Edition::kSelfHosted),
                         testing::EditionName);

}  // namespace
}  // namespace velx
