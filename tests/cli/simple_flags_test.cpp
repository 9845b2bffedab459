/*
 * Checks a small flag parser through a helper that registers six flags bound to plain fields.
 * Parse writes the values into those fields and returns nothing when the program should go on, or
 * an exit code: 0 after help, 2 after a refused flag. In both ending cases the text goes to the
 * stream passed in and is compared whole. Each parse gets a fresh set of flags, since values and
 * changed marks stay in the object.
 */
#include "cli/simple_flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace velx::cli {
namespace {

struct Options {
  std::string api;
  std::string set_engine_dir;
  bool stop_safely = false;
  bool version = false;
  bool v = false;
  std::int64_t retries = 0;
};

// flags is given the addresses of the fields in opts, so a copy of this struct would still write
// into the original.
struct Flags {
  Options opts;
  SimpleFlags flags{"velx-agent"};
  Flags() {
    flags.String(&opts.api, "api", "https://api.example", "control plane base URL");
    flags.Bool(&opts.stop_safely, "stop-safely", false, "stop every appliance, then exit");
    flags.Bool(&opts.version, "version", false, "print the version");
    flags.String(&opts.set_engine_dir, "set-engine-dir", "",
                 "record the engine `folder` and exit;\n\"default\" returns to ~/.lima");
    flags.Int(&opts.retries, "retries", 3, "attempts before giving up");
    flags.Bool(&opts.v, "v", false, "log more");
  }
};

// Flags come out in name order, not in the order registered. A word in backquotes replaces the
// type, as folder does; empty and false defaults are left out; the one-letter v has its text on
// the same line.
constexpr const char* kUsage =
    "Usage of velx-agent:\n"
    "  -api string\n"
    "    \tcontrol plane base URL (default \"https://api.example\")\n"
    "  -retries int\n"
    "    \tattempts before giving up (default 3)\n"
    "  -set-engine-dir folder\n"
    "    \trecord the engine folder and exit;\n"
    "    \t\"default\" returns to ~/.lima\n"
    "  -stop-safely\n"
    "    \tstop every appliance, then exit\n"
    "  -v\tlog more\n"
    "  -version\n"
    "    \tprint the version\n";

TEST(SimpleFlags, ReadsOneOrTwoDashesAndBothValueForms) {
  Flags f;
  std::ostringstream err;
  // 0x10 reads as 16, and -v=false counts as changed though it equals the default.
  auto code = f.flags.Parse({"--api", "https://a", "-set-engine-dir=C:\\x", "--stop-safely",
                             "-retries=0x10", "-v=false", "rest", "--version"},
                            err);
  EXPECT_FALSE(code.has_value());
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(f.opts.api, "https://a");
  EXPECT_EQ(f.opts.set_engine_dir, "C:\\x");
  EXPECT_TRUE(f.opts.stop_safely);
  EXPECT_EQ(f.opts.retries, 16);
  EXPECT_FALSE(f.opts.v);
  EXPECT_TRUE(f.flags.Changed("v"));
  // Flags end at the first argument.
  EXPECT_FALSE(f.opts.version);
  EXPECT_FALSE(f.flags.Changed("version"));
  EXPECT_EQ(f.flags.Args(), (std::vector<std::string>{"rest", "--version"}));
}

TEST(SimpleFlags, DoubleDashAndSingleDashEndTheFlags) {
  Flags dashes;
  std::ostringstream err;
  // The double dash is dropped from the arguments, while a single dash is kept as the first of
  // them.
  EXPECT_FALSE(dashes.flags.Parse({"-v", "--", "--api", "x"}, err).has_value());
  EXPECT_EQ(dashes.flags.Args(), (std::vector<std::string>{"--api", "x"}));
  EXPECT_EQ(dashes.opts.api, "https://api.example");
  Flags single;
  EXPECT_FALSE(single.flags.Parse({"-", "-v"}, err).has_value());
  EXPECT_EQ(single.flags.Args(), (std::vector<std::string>{"-", "-v"}));
}

TEST(SimpleFlags, HelpPrintsTheFlagListAndEndsWithZero) {
  for (const char* arg : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(arg);
    Flags f;
    std::ostringstream err;
    // An empty result does not equal 0, so this also proves that a code was returned.
    EXPECT_EQ(f.flags.Parse({arg}, err), 0);
    EXPECT_EQ(err.str(), kUsage);
  }
}

TEST(SimpleFlags, RefusedFlagsEndWithTwo) {
  // Messages name a flag with one dash however it was typed, but show bad syntax as given. The
  // last number has 20 digits, past the 64-bit limit of 9223372036854775807.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus", "--version"}, "flag provided but not defined: -bogus"},
      {{"--api"}, "flag needs an argument: -api"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--stop-safely=maybe"}, "invalid boolean value \"maybe\" for -stop-safely: parse error"},
      {{"-retries", "x"}, "invalid value \"x\" for flag -retries: parse error"},
      {{"-retries", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -retries: value out of range"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    Flags f;
    std::ostringstream err;
    EXPECT_EQ(f.flags.Parse(args, err), 2);
    EXPECT_EQ(err.str(), want + "\n" + kUsage);
  }
}

}  // namespace
}  // namespace velx::cli
