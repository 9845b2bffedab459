/*
 * Checks how app asks for confirmation and passwords, and how takenPortsProbe collects ports. The
 * prompt tests build an app over string streams and an Input, either text with a chosen terminal
 * flag or a real descriptor, then compare result, prompt and often the unread remainder. That
 * remainder matters because successive reads of one app share its input. A declined confirmation
 * has code 5, a password that could not be obtained code 2.
 */
#include "cmd/app.h"

#include <sstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/validate.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using velx::testing::TempDir;

// The code and text of the exitError that f throws; {0, ""} when it throws none.
template <class F>
std::pair<int, std::string> refusal(F&& f) {
  // Only exitError becomes a value; another exception passes through and fails the test.
  try {
    f();
  } catch (const exitError& e) {
    return {e.code, e.msg};
  }
  return {0, ""};
}

// What is left unread of an input.
std::string rest(Input& in) {
  std::string all;
  // ReadLine keeps the newline in the text, so a blank line is not empty and an empty text means
  // end of input.
  for (Line l = in.ReadLine(); !l.text.empty(); l = in.ReadLine()) all += l.text;
  return all;
}

TEST(ConfirmTest, AnswersAtATerminal) {
  struct Case {
    const char* typed;
    bool agreed;
  };
  // Surrounding blanks and letter case are ignored, but the whole answer must be y or yes. An
  // empty line or end of input declines.
  const Case cases[] = {
      {"y\n", true}, {"Y\n", true},    {"  yes \t\n", true}, {"YES\n", true},
      {"y", true},   {"yep\n", false}, {"n\n", false},       {"\n", false},
      {"", false},   {"y y\n", false}, {"no\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::ostringstream out, err;
    // A second line is queued only behind a complete first one; `y` without a newline would
    // otherwise become `ynext`.
    const bool line = std::string_view(c.typed).ends_with('\n');
    app a(BuildInfo{}, out, err, Input::Text(std::string(c.typed) + (line ? "next\n" : ""), true));
    auto [code, msg] = refusal([&] { a.confirm("Delete volume \"x\"?"); });
    EXPECT_EQ(code, c.agreed ? 0 : 5);
    EXPECT_EQ(msg, c.agreed ? "" : "cancelled");
    EXPECT_EQ(err.str(), "Delete volume \"x\"? [y/N] ");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(rest(a.in), line ? "next\n" : "") << "the answer's line and no more is read";
  }
}

TEST(ConfirmTest, YesAndNoTerminalReadNothing) {
  struct Case {
    const char* label;
    bool yes;
    bool terminal;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {"--yes at a terminal", true, true, 0, ""},
      {"--yes without a terminal", true, false, 0, ""},
      {"no terminal", false, false, 5, "Delete it? (add --yes to confirm non-interactively)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream out, err;
    // A `y` is waiting in every case and must stay unread. Without a terminal it is not taken as
    // consent, and only --yes agrees.
    app a(BuildInfo{}, out, err, Input::Text("y\n", c.terminal));
    a.g.yes = c.yes;
    auto [code, msg] = refusal([&] { a.confirm("Delete it?"); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(msg, c.msg);
    EXPECT_EQ(err.str(), "") << "no prompt";
    EXPECT_EQ(rest(a.in), "y\n");
  }
}

TEST(ConfirmTest, PipesAndDevNullAreNoTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "y\n", 2), 2);
  ::close(fds[1]);
  int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  // /dev/null is a character device, as a terminal is, so the device type alone must not count as
  // one.
  for (int fd : {fds[0], devNull}) {
    std::ostringstream out, err;
    app a(BuildInfo{}, out, err, Input::File(fd));
    EXPECT_FALSE(isTerminal(a.in));
    auto [code, msg] = refusal([&] { a.confirm("Purge?"); });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(msg, "Purge? (add --yes to confirm non-interactively)");
    EXPECT_EQ(err.str(), "");
  }
  char left[4] = {};
  // The count is 2 only if the app neither drew the answer into its buffer nor closed the
  // descriptor.
  EXPECT_EQ(::read(fds[0], left, sizeof left), 2) << "nothing was read from the pipe";
  ::close(fds[0]);
  ::close(devNull);
}

TEST(ReadPasswordTest, FromAFile) {
  TempDir tmp;
  struct Case {
    const char* label;
    const char* content;  // nullptr: no file
    std::string want;
    std::string msg;
  };
  const std::string path = tmp / "pw";
  // Both carriage returns go but the blank stays, as it can be part of the password. Only the
  // first line counts, so a leading newline means empty even with text below it.
  const Case cases[] = {
      {"first line, blank kept, carriage return removed", "s3cret \r\r\nsecond\n", "s3cret ", ""},
      {"no newline", "s3cret", "s3cret", ""},
      {"begins with a newline", "\ns3cret\n", "", path + " is empty"},
      {"empty", "", "", path + " is empty"},
      {"missing", nullptr, "",
       "cannot read " + path + ": no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(path);
    if (c.content != nullptr) testing::WriteFile(path, c.content);
    std::ostringstream out, err;
    app a(BuildInfo{}, out, err, Input::Text("typed\n", true));
    std::string got;
    // The waiting terminal input and the request to ask twice are both ignored once a path is
    // given.
    auto [code, msg] = refusal([&] { got = a.readPassword("Password", path, true); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(code, c.msg.empty() ? 0 : 2);
    EXPECT_EQ(msg, c.msg);
    EXPECT_EQ(err.str(), "") << "no prompt";
  }
}

TEST(ReadPasswordTest, TypedOrPiped) {
  struct Case {
    const char* label;
    const char* input;
    bool terminal;
    bool twice;
    std::string want;
    std::string msg;
    std::string err;
  };
  // Two entries are compared before the check for emptiness: two empty ones match and then fail as
  // empty, while a failed second read counts as empty and differs from `one`. End of input at the
  // first prompt has its own message, unlike an empty line. Piped input is read once, without a
  // prompt, even when twice is set. Typed and piped text loses blanks on both sides, unlike a
  // password file.
  const Case cases[] = {
      {"terminal", " s3cret \n", true, false, "s3cret", "", "Password (hidden): \n"},
      {"terminal, twice", "s3cret\n s3cret\n", true, true, "s3cret", "",
       "Password (hidden): \nPassword again: \n"},
      {"terminal, twice, different", "one\ntwo\n", true, true, "", "the two passwords differ",
       "Password (hidden): \nPassword again: \n"},
      {"terminal, twice, both empty", "\n\n", true, true, "", "no password given",
       "Password (hidden): \nPassword again: \n"},
      {"terminal, second read fails", "one\n", true, true, "", "the two passwords differ",
       "Password (hidden): \nPassword again: \n"},
      {"terminal, empty", "  \n", true, false, "", "no password given", "Password (hidden): \n"},
      {"terminal, end of input", "", true, false, "",
       "could not read from this terminal (EOF); pass --password-file or pipe it on stdin",
       "Password (hidden): \n"},
      {"terminal, last line without newline", "s3cret", true, false, "s3cret", "",
       "Password (hidden): \n"},
      {"piped", "  s3cret  \r\nnext\n", false, true, "s3cret", "", ""},
      {"piped, empty", "", false, false, "",
       "no password given (pass --password-file or pipe it on stdin)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream out, err;
    app a(BuildInfo{}, out, err, Input::Text(c.input, c.terminal));
    std::string got;
    auto [code, msg] = refusal([&] { got = a.readPassword("Password", "", c.twice); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(code, c.msg.empty() ? 0 : 2);
    EXPECT_EQ(msg, c.msg);
    EXPECT_EQ(err.str(), c.err);
  }
}

// Standard input is one buffered reader: a first read must not swallow the second line.
TEST(ReadPasswordTest, TwoPipedPasswordsBothArrive) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "old-secret\nnew-secret\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::ostringstream out, err;
  // Both lines, 22 bytes, are already in the pipe, so one read can fetch them together. The second
  // password then comes from this app's buffer.
  app a(BuildInfo{}, out, err, Input::File(fds[0]));
  EXPECT_EQ(a.readPassword("Current password", "", false), "old-secret");
  EXPECT_EQ(a.readPassword("New password", "", false), "new-secret");
  ::close(fds[0]);
}

// The appliance commands learn the taken ports from limactl on the search path.
TEST(TakenPortsProbeTest, AsksTheEngineThroughLimactl) {
  velx::testing::FakeBin bin;
  // Each row is a name, a tab and a port mapping. The instance named in the call is left out, so
  // asking for velx-b drops 2049 and keeps 445.
  bin.Add("limactl", velx::testing::FakeAnswer{
                         "velx-a\t0.0.0.0:445->445/tcp\nvelx-b\t0.0.0.0:2049->2049/tcp\n", "", 0});
  velx::testing::ScopedEnv env;
  env.Set("PATH", bin.PathWithFirst(std::getenv("PATH") ? std::getenv("PATH") : ""));
  EXPECT_EQ(takenPortsProbe("velx-b"), std::vector<int>{445});
  // Adding limactl again replaces the first answer. Its failure gives an empty list, not an
  // exception.
  bin.Add("limactl", velx::testing::FakeAnswer{"", "no engine", 1});
  EXPECT_TRUE(takenPortsProbe("").empty());
}

}  // namespace
}  // namespace velx::cmd
