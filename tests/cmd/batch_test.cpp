/*
 * Checks the pieces a batch run is built on: splitting a line into words, repeating the batch's
 * own global flags for a line, and reading input line by line under a length limit. The flag test
 * builds one app with nothing set and one with its globals filled in, then compares whole word
 * lists, so order counts as well as content.
 */
#include "cmd/batch.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/input.h"

namespace velx::cmd {
namespace {

using Words = std::vector<std::string>;

TEST(SplitArgs, SplitsLikeASimpleShell) {
  struct Case {
    const char* label;
    std::string line;
    Words want;
  };
  // A backslash is literal inside single quotes, but inside double quotes it vanishes before any
  // of the characters tried here, so \x gives x. Quotes that open and close with nothing between
  // still start a word, which is why '' yields an empty one.
  const Case cases[] = {
      {"blanks and tabs", "  volume\tlist  -o  json ", {"volume", "list", "-o", "json"}},
      {"empty quotes are words", "a '' \"\" b", {"a", "", "", "b"}},
      {"quotes join parts of a word", "--label='my 'big\" day\"x", {"--label=my big dayx"}},
      {"backslash before a blank", R"(a\ b c)", {"a b", "c"}},
      {"single quotes keep backslashes", R"('a\b\' c)", {R"(a\b\)", "c"}},
      {"escaped quote in double quotes", R"("say \"hi\" \\ \x")", {R"(say "hi" \ x)"}},
      {"trailing backslash dropped", R"(a b\)", {"a", "b"}},
      {"lone trailing backslash makes a word", R"(a \)", {"a", ""}},
      {"non-ASCII kept", "label 'Ünïcødé ✓' \"日本\"\\é", {"label", "Ünïcødé ✓", "日本é"}},
      {"invalid bytes pass through", "a\xff\xfe b", {"a\xff\xfe", "b"}},
      {"no words", " \t ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(splitArgs(c.line), c.want);
  }
  // In the third line the last quote is escaped and so does not close the string.
  for (std::string line : {"a 'b", "a \"b", "a \"b\\\"", "'"}) {
    SCOPED_TRACE(line);
    try {
      splitArgs(line);
      // Without this, a line wrongly accepted would pass unnoticed, as the check in the handler
      // would not run.
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "unterminated quote");
    }
  }
}

TEST(InheritedGlobals, AddsWhatTheBatchHadAndTheLineDoesNotName) {
  std::ostringstream out, err;
  app bare(BuildInfo{}, out, err);
  app full(BuildInfo{}, out, err);
  full.g = {.profile = "work",
            .apiBase = "https://cp.example/",
            .token = "velx_t",
            .caCert = "/ca.pem",
            .insecure = true,
            .output = "plain",
            .quiet = true,
            .yes = true};
  const Words all = {"--yes",     "--quiet", "--output",  "plain",      "--profile",
                     "work",      "--api",   "https://cp.example/",     "--token",
                     "velx_t",    "--ca-cert", "/ca.pem", "--insecure"};
  struct Case {
    const char* label;
    const app& a;
    Words line;
    Words want;
  };
  // A flag named on the line is left out even when its value is false, so --insecure=false beats
  // the batch's --insecure. The attached form -ojson is not recognised as naming the output, so
  // --output plain is still added.
  const Case cases[] = {
      {"nothing set: only the output", bare, {"config", "path"}, {"--output", "table"}},
      {"everything set, nothing named", full, {"config", "path"}, all},
      {"short names name the flag",
       full,
       {"-y", "-q", "-o", "json"},
       {"--profile", "work", "--api", "https://cp.example/", "--token", "velx_t", "--ca-cert",
        "/ca.pem", "--insecure"}},
      {"name=value names the flag",
       full,
       {"--output=json", "--profile=home", "--api=x", "--token=y", "--ca-cert=z", "--insecure=false",
        "--yes=false", "--quiet=false"},
       {}},
      {"-ojson and lookalikes do not name", full, {"-ojson", "--yesterday", "--apix"}, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(inheritedGlobals(c.a, c.line), c.want);
  }
}

// The newline counts towards the limit: "abc\n" is exactly 4 bytes and fits, "abcd\n" is 5 and
// comes back flagged with no text. A last line without a newline carries both its text and the
// error "EOF", so a caller must use the text before acting on the error.
TEST(InputReadLine, StopsAtTheLimit) {
  Input in = Input::Text("abc\nabcd\nab");
  EXPECT_EQ(in.ReadLine(4).text, "abc\n");
  Line tooLong = in.ReadLine(4);
  EXPECT_TRUE(tooLong.tooLong);
  EXPECT_EQ(tooLong.text, "");
  Input last = Input::Text("abcd");
  Line l = last.ReadLine(4);
  EXPECT_FALSE(l.tooLong);
  EXPECT_EQ(l.text, "abcd");
  EXPECT_EQ(l.error, "EOF");
}

}  // namespace
}  // namespace velx::cmd
