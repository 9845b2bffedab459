#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "tree_run.h"

namespace velx::cli::testing {
namespace {

struct SyntaxCase {
  const char* name;
  Args args;
  // The action's record: command path, arguments, changed flags in name order.
  std::string want;
};

TEST(Execute, ReadsEverySyntaxForm) {
  const SyntaxCase cases[] = {
      {"--name value",
       {"volume", "create", "data", "--size", "10GB"},
       "velx volume create data size=10GB"},
      {"--name=value before the argument",
       {"volume", "create", "--size=10GB", "data"},
       "velx volume create data size=10GB"},
      {"-o value",
       {"volume", "create", "d", "--size", "1", "-t", "smb"},
       "velx volume create d size=1 type=smb"},
      {"-ovalue",
       {"volume", "create", "d", "--size", "1", "-tsmb"},
       "velx volume create d size=1 type=smb"},
      {"-o=value",
       {"volume", "create", "d", "--size", "1", "-t=smb"},
       "velx volume create d size=1 type=smb"},
      {"bare bool before the command", {"-y", "volume", "list"}, "velx volume list yes=true"},
      {"--yes=false", {"volume", "list", "--yes=false"}, "velx volume list yes=false"},
      {"-y=false", {"volume", "list", "-y=false"}, "velx volume list yes=false"},
      {"clustered bools", {"volume", "list", "-qy"}, "velx volume list quiet=true yes=true"},
      {"cluster of local and inherited",
       {"volume", "list", "-aq"},
       "velx volume list all=true quiet=true"},
      {"cluster ending in a valued flag",
       {"volume", "-qo", "json", "list"},
       "velx volume list output=json quiet=true"},
      {"-- ends the flags",
       {"volume", "delete", "-q", "--", "-odd", "--yes"},
       "velx volume delete -odd --yes quiet=true"},
      {"flags and arguments mixed",
       {"-o", "json", "volume", "--quiet", "create", "data", "--size", "1"},
       "velx volume create data output=json quiet=true size=1"},
      {"alias of a group", {"vol", "list"}, "velx volume list"},
      {"alias of a command", {"volumes", "rm", "a", "b"}, "velx volume delete a b"},
      {"integer with a base prefix",
       {"volume", "create", "x", "--size", "1", "-n", "0x10"},
       "velx volume create x copies=16 size=1"},
      {"negative integer",
       {"volume", "create", "x", "--size", "1", "--copies=-3"},
       "velx volume create x copies=-3 size=1"},
      {"repeatable text split at commas",
       {"volume", "create", "x", "--size", "1", "-l", "a,b", "--label", "c"},
       "velx volume create x label=[a,b,c] size=1"},
      {"repeatable text kept whole",
       {"volume", "create", "x", "--size", "1", "--note", "a,b", "--note", "c"},
       "velx volume create x note=[\"a,b\",c] size=1"},
      {"a local flag replaces the inherited one",
       {"config", "--output"},
       "velx config output=true"},
      {"single dash is an argument", {"volume", "show", "-"}, "velx volume show -"},
      {"help flag value can be false",
       {"volume", "list", "--help=false"},
       "velx volume list help=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeRun r = RunTree(c.args);
    ASSERT_EQ(r.error, "");
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), c.want);
    EXPECT_EQ(r.out, c.want + "\n");
  }
}

struct ErrorCase {
  Args args;
  std::string want;
};

TEST(Execute, RefusesWithTheExactTexts) {
  const ErrorCase cases[] = {
      {{"volumee"}, "unknown command \"volumee\" for \"velx\"\n\nDid you mean this?\n\tvolume\n"},
      {{"comp"}, "unknown command \"comp\" for \"velx\"\n\nDid you mean this?\n\tcompletion\n"},
      {{"conf", "-q"}, "unknown command \"conf\" for \"velx\"\n\nDid you mean this?\n\tconfig\n"},
      // Hidden commands and help are never suggested.
      {{"admn"}, "unknown command \"admn\" for \"velx\""},
      {{"hel"}, "unknown command \"hel\" for \"velx\""},
      {{"zzz", "list"}, "unknown command \"zzz\" for \"velx\""},
      {{"auth", "logout", "extra"}, "unknown command \"extra\" for \"velx auth logout\""},
      // Go's quoting of what the user typed.
      {{"a\tb\x01\xc3\xa9\xff"}, "unknown command \"a\\tb\\x01\xc3\xa9\\xff\" for \"velx\""},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1", "volume", "list"}, "unknown flag: --bogus"},
      {{"volume", "list", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"volume", "list", "-az"}, "unknown shorthand flag: 'z' in -az"},
      {{"config", "-o", "json"}, "unknown shorthand flag: 'o' in -o"},
      {{"volume", "list", "--output"}, "flag needs an argument: --output"},
      {{"volume", "list", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"volume", "list", "-qo"}, "flag needs an argument: 'o' in -qo"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"volume", "list", "--=x"}, "bad flag syntax: --=x"},
      {{"volume", "create", "x", "--size", "1", "-n", "x"},
       "invalid argument \"x\" for \"-n, --copies\" flag: not an integer"},
      {{"volume", "create", "x", "--size", "1", "--copies", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-n, --copies\" flag: out of range for a "
       "64-bit integer"},
      {{"volume", "list", "--yes=maybe"},
       "invalid argument \"maybe\" for \"-y, --yes\" flag: not a boolean (true or false)"},
      {{"config", "--output=no"},
       "invalid argument \"no\" for \"--output\" flag: not a boolean (true or false)"},
      {{"volume", "create", "--size", "1"}, "accepts 1 arg(s), received 0"},
      {{"volume", "create", "a", "b", "--size", "1"}, "accepts 1 arg(s), received 2"},
      {{"volume", "show", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"volume", "resize"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"volume", "resize", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"volume", "delete"}, "requires at least 1 arg(s), only received 0"},
      {{"volume", "create", "x"}, "required flag(s) \"size\" not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TreeRun r = RunTree(c.args);
    EXPECT_TRUE(r.usage_error);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.log.empty()) << r.log.front();
  }
}

constexpr const char* kRootHelp = R"(velx is a test tree for the command-line parser.

It has groups, aliases, hidden commands and flags of every kind.
Getting started:
  1. velx auth login
  2. velx volume list

Usage:
  velx [command]

Examples:
  velx auth login
  velx volume list -o json

Available Commands:
  auth        Sign in and out
  completion  Print a shell completion script
  config      Show the profiles file
  help        Help about any command
  volume      Manage volumes

Flags:
  -h, --help             help for velx
  -o, --output string    output format: table, json or plain (default "table")
      --profile string   config profile to use
  -q, --quiet            print results only, no notices
  -y, --yes              answer yes to every confirmation (for scripts)

Use "velx [command] --help" for more information about a command.
)";

constexpr const char* kVolumeHelp = R"(Manage volumes

Usage:
  velx volume [command]

Aliases:
  volume, vol, volumes

Available Commands:
  create      Create a volume
  delete      Delete volumes
  list        List volumes
  resize      Change a volume's size
  show        Show a volume

Flags:
  -h, --help   help for volume

Global Flags:
  -o, --output string    output format: table, json or plain (default "table")
      --profile string   config profile to use
  -q, --quiet            print results only, no notices
  -y, --yes              answer yes to every confirmation (for scripts)

Use "velx volume [command] --help" for more information about a command.
)";

constexpr const char* kLoginHelp = R"(Asks for an API token and keeps it in the profile.

Usage:
  velx auth login [flags]

Examples:
  velx auth login
  velx auth login --token-file token.txt

Flags:
  -h, --help              help for login
      --token-file file   read the token from file

Global Flags:
  -o, --output string    output format: table, json or plain (default "table")
      --profile string   config profile to use
  -q, --quiet            print results only, no notices
  -y, --yes              answer yes to every confirmation (for scripts)
)";

TEST(Help, RootListsCommandsSortedWithoutHiddenOnes) {
  for (const Args& args : {Args{}, Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TreeRun r = RunTree(args);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Help, EveryFormShowsTheSameCommandHelp) {
  const std::pair<Args, const char*> cases[] = {
      {{"volume"}, kVolumeHelp},
      {{"volume", "--help"}, kVolumeHelp},
      {{"vol", "-h"}, kVolumeHelp},
      {{"help", "volume"}, kVolumeHelp},
      {{"auth", "login", "--help"}, kLoginHelp},
      {{"help", "auth", "login"}, kLoginHelp},
      {{"-q", "help", "auth", "login"}, kLoginHelp},
      // Help comes before the argument count and the required flags.
      {{"auth", "login", "extra", "-h"}, kLoginHelp},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TreeRun r = RunTree(args);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, want);
    EXPECT_TRUE(r.log.empty());
  }
}

TEST(Help, HelpOfAnUnknownTopicShowsTheRootUsage) {
  TreeRun r = RunTree({"help", "bogus"});
  EXPECT_EQ(r.error, "");
  std::string usage = kRootHelp;
  usage = usage.substr(usage.find("Usage:"));
  EXPECT_EQ(r.out, "Unknown help topic [`bogus`]\n" + usage);
}

TEST(Help, RequiredFlagsDoNotStopHelp) {
  TreeRun r = RunTree({"volume", "create", "--help"});
  EXPECT_EQ(r.error, "");
  EXPECT_NE(r.out.find("Usage:\n  velx volume create <name> [flags]\n"), std::string::npos);
  EXPECT_NE(r.out.find("  -n, --copies int         number of copies (default 1)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("      --note stringArray   notes, one per use\n"), std::string::npos);
}

TEST(RunOrder, HelpNeverRunsThePreRun) {
  for (const Args& args : {Args{"-o", "yaml", "--help"}, Args{"-o", "yaml", "help", "volume"},
                           Args{"-o", "yaml", "volume"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TreeRun r = RunTree(args);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.log.empty());
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  }
}

TEST(RunOrder, RootPreRunComesFirstEvenWhenTheChildHasItsOwn) {
  TreeRun r = RunTree({"auth", "login", "-q"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.log, (std::vector<std::string>{"velx auth login (root pre-run) quiet=true",
                                             "velx auth login (own pre-run) quiet=true",
                                             "velx auth login quiet=true"}));
}

TEST(RunOrder, PreRunFailureStopsTheAction) {
  TreeRun r = RunTree({"-o", "yaml", "auth", "login"});
  EXPECT_FALSE(r.usage_error);
  EXPECT_EQ(r.error, "unknown output format \"yaml\" (table, json, plain)");
  EXPECT_EQ(r.log, (std::vector<std::string>{"velx auth login (root pre-run) output=yaml"}));
}

TEST(RunOrder, ArgumentsAndRequiredFlagsAreCheckedBeforeThePreRun) {
  TreeRun count = RunTree({"-o", "yaml", "volume", "create"});
  EXPECT_EQ(count.error, "accepts 1 arg(s), received 0");
  TreeRun required = RunTree({"-o", "yaml", "volume", "create", "x"});
  EXPECT_EQ(required.error, "required flag(s) \"size\" not set");
  EXPECT_TRUE(count.log.empty());
  EXPECT_TRUE(required.log.empty());
}

TEST(RunOrder, DeprecatedCommandSaysSoAndRuns) {
  TreeRun r = RunTree({"volume", "wipe", "x"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "Command \"wipe\" is deprecated, use \"delete\" instead\nvelx volume wipe x\n");
}

TEST(RunOrder, HiddenCommandStillRuns) {
  TreeRun r = RunTree({"admin", "users"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.log.back(), "velx admin users");
}

TEST(RunOrder, HiddenWhenIsAskedOnceAndOnlyByAListing) {
  struct Case {
    const char* label;
    Args args;
    int asked;
  };
  const Case cases[] = {
      {"a run lists nothing", {"config"}, 0},
      {"the run of the command itself", {"admin", "users"}, 0},
      {"help lists the root's commands", {"--help"}, 1},
      {"suggestions list them too", {"volumee"}, 1},
      {"completion offers them", {"__complete", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> log;
    auto root = BuildTestTree("velx", &log);
    int asked = 0;
    for (Command* cmd : root->Commands()) {
      if (cmd->Name() != "admin") continue;
      cmd->hidden = false;
      cmd->hidden_when = [&asked] { return ++asked > 0; };
    }
    std::ostringstream out, err;
    try {
      Execute(*root, c.args, {out, err});
    } catch (const UsageError&) {
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(("\n" + out.str()).find("\nadmin"), std::string::npos) << out.str();  // not offered
    EXPECT_EQ(out.str().find("  admin "), std::string::npos) << out.str();          // nor listed
  }
}

TEST(RunOrder, DeprecatedFlagSaysSoAndWorks) {
  std::vector<std::string> log;
  auto root = BuildTestTree("velx", &log);
  root->PersistentFlags().Bool("old", kNoShorthand, false, "an old switch").deprecated =
      "use --yes";
  std::ostringstream out;
  std::ostringstream err;
  Execute(*root, {"volume", "list", "--old"}, {out, err});
  EXPECT_EQ(out.str(), "Flag --old has been deprecated, use --yes\nvelx volume list old=true\n");
  std::ostringstream help;
  Execute(*root, {"--help"}, {help, err});
  EXPECT_EQ(help.str().find("--old"), std::string::npos);
}

TEST(Tree, WalkIsDepthFirstInNameOrder) {
  auto root = BuildTestTree("velx", nullptr);
  std::vector<std::string> paths;
  Walk(*root, [&](Command& c) { paths.push_back(c.CommandPath()); });
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "velx", "velx admin", "velx admin users", "velx auth", "velx auth login",
                "velx auth logout", "velx completion", "velx config", "velx docs", "velx volume",
                "velx volume create", "velx volume delete", "velx volume list",
                "velx volume resize", "velx volume show", "velx volume wipe"}));
}

TEST(Tree, RewriteTextsReachesEveryHelpAndFlagText) {
  auto root = BuildTestTree("velx", nullptr);
  RewriteTexts(*root, [](const std::string& text) { return "<" + text + ">"; });
  Command& volume = *root->Commands().back();
  Command& login = *root->Commands()[1]->Commands()[0];
  Command& wipe = *volume.Commands().back();
  EXPECT_EQ(root->short_help, "<Velx: a test tree for the parser>");
  EXPECT_EQ(root->example.front(), '<');
  EXPECT_EQ(login.long_help, "<Asks for an API token and keeps it in the profile.>");
  EXPECT_EQ(login.Flags().Lookup("token-file")->usage, "<read the token from `file`>");
  EXPECT_EQ(root->PersistentFlags().Lookup("yes")->usage,
            "<answer yes to every confirmation (for scripts)>");
  EXPECT_EQ(wipe.deprecated, "<use \"delete\" instead>");
  // Empty texts stay empty.
  EXPECT_EQ(volume.long_help, "");
  EXPECT_EQ(login.deprecated, "");
}

TEST(Tree, ChangedTellsWhetherAFlagWasGiven) {
  auto root = BuildTestTree("velx", nullptr);
  bool seen_yes = true;
  bool seen_quiet = false;
  root->Commands().back()->Commands()[2]->run = [&](Command& cmd, const Args&) {
    seen_yes = cmd.Changed("yes");
    seen_quiet = cmd.Changed("quiet") && !cmd.GetBool("quiet");
  };
  std::ostringstream out;
  Execute(*root, {"volume", "list", "--quiet=false"}, {out, out});
  EXPECT_FALSE(seen_yes);
  EXPECT_TRUE(seen_quiet);
}

TEST(Help, OnlyABackQuotedWordNamesTheValue) {
  FlagSet flags;
  flags.String("token-file", kNoShorthand, "", "read the token from `file`");
  flags.String("image", kNoShorthand, "", "read an image from `velx export open` instead");
  flags.Int("medium", kNoShorthand, 0, "see `velx volume export --medium list`, then `n`");
  EXPECT_EQ(FlagUsages({flags.Lookup("image"), flags.Lookup("medium"), flags.Lookup("token-file")}),
            "      --image string      read an image from `velx export open` instead\n"
            "      --medium int        see `velx volume export --medium list`, then `n`\n"
            "      --token-file file   read the token from file\n");
}

// A small tree whose two top-level commands are added as they are or made on use; made counts
// the makings of each.
std::unique_ptr<Command> TwoFamilies(bool on_use, std::map<std::string, int>* made) {
  auto root = std::make_unique<Command>("velx", "the root");
  root->PersistentFlags().String("output", 'o', "table", "output format");
  auto alpha = [made] {
    ++(*made)["alpha"];
    auto cmd = std::make_unique<Command>("alpha <x>", "the first");
    cmd->aliases = {"a"};
    // -h is taken, so the command's help flag goes without a shorthand.
    cmd->Flags().Bool("hard", 'h', false, "press hard");
    cmd->args = ExactArgs(1);
    cmd->run = [](Command& self, const Args& args) {
      self.Out() << "alpha " << args[0] << " hard=" << self.GetBool("hard") << "\n";
    };
    return cmd;
  };
  auto beta = [made] {
    ++(*made)["beta"];
    auto cmd = std::make_unique<Command>("beta", "the second");
    cmd->PersistentFlags().Bool("deep", 'd', false, "go deep");
    auto& gamma = cmd->AddCommand(std::make_unique<Command>("gamma", "below the second"));
    gamma.run = [](Command& self, const Args&) {
      self.Out() << "gamma deep=" << self.GetBool("deep") << " o=" << self.GetString("output")
                 << "\n";
    };
    return cmd;
  };
  if (on_use) {
    root->AddCommandOnUse("beta", {}, beta);
    root->AddCommandOnUse("alpha", {"a"}, alpha);
  } else {
    root->AddCommand(beta());
    root->AddCommand(alpha());
  }
  return root;
}

TEST(Tree, ACommandMadeOnUseRunsListsAndCompletesAsOneAddedAtOnce) {
  struct Case {
    Args args;
    std::map<std::string, int> made;  // by the tree made on use
  };
  const Case cases[] = {
      {{"a", "x", "-h"}, {{"alpha", 1}}},
      {{"alpha", "--help"}, {{"alpha", 1}}},
      {{"-o", "json", "beta", "gamma", "-d"}, {{"beta", 1}}},
      {{"beta", "gamma", "--help"}, {{"beta", 1}}},
      {{"beta", "--bogus"}, {{"beta", 1}}},
      {{"help", "alpha"}, {{"alpha", 1}}},
      {{"--help"}, {{"alpha", 1}, {"beta", 1}}},
      {{"alphaa"}, {{"alpha", 1}, {"beta", 1}}},
      {{"__complete", ""}, {{"alpha", 1}, {"beta", 1}}},
      {{"__complete", "beta", "gamma", "-"}, {{"beta", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string outs[2];
    std::string errors[2];
    std::map<std::string, int> made[2];
    for (int on_use = 0; on_use < 2; ++on_use) {
      auto root = TwoFamilies(on_use == 1, &made[on_use]);
      made[on_use].clear();
      std::ostringstream out, err;
      try {
        Execute(*root, c.args, {out, err});
      } catch (const std::exception& e) {
        errors[on_use] = e.what();
      }
      outs[on_use] = out.str() + err.str();
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_NE(outs[0] + errors[0], "");
    EXPECT_EQ(made[1], c.made);
  }
}

TEST(Tree, ACommandMadeOnUseIsMadeOnceAndUnderItsOwnName) {
  std::map<std::string, int> made;
  auto root = TwoFamilies(true, &made);
  Command* alpha = root->FindCommand("a");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->Parent(), root.get());
  EXPECT_EQ(root->FindCommand("alpha"), alpha);
  EXPECT_EQ(root->FindCommand("gamma"), nullptr);
  EXPECT_EQ(root->Commands().size(), 2u);
  EXPECT_EQ(made, (std::map<std::string, int>{{"alpha", 1}, {"beta", 1}}));

  // A maker whose command has another name or other aliases is a fault of the program.
  root->AddCommandOnUse("delta", {"d"}, [] { return std::make_unique<Command>("delta", ""); });
  EXPECT_THROW(root->FindCommand("delta"), std::logic_error);
}

}  // namespace
}  // namespace velx::cli::testing
