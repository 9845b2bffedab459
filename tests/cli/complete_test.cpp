#include <gtest/gtest.h>

#include "tree_run.h"

namespace velx::cli::testing {
namespace {

struct CompleteCase {
  Args args;
  std::string want;
};

TEST(Complete, AnswersFromTheTree) {
  const CompleteCase cases[] = {
      // Subcommands with their short help; hidden ones (admin, docs) never.
      {{"__complete", ""},
       "auth\tSign in and out\ncompletion\tPrint a shell completion script\n"
       "config\tShow the profiles file\nhelp\tHelp about any command\nvolume\tManage volumes\n"
       ":4\n"},
      {{"__complete", "a"}, "auth\tSign in and out\n:4\n"},
      {{"__complete", "ad"}, ":4\n"},
      {{"__complete", "admin", ""}, "users\tList users\n:4\n"},
      // Deprecated commands are not offered either.
      {{"__complete", "vol", ""},
       "create\tCreate a volume\ndelete\tDelete volumes\nlist\tList volumes\n"
       "resize\tChange a volume's size\nshow\tShow a volume\n:4\n"},
      {{"__completeNoDesc", "a"}, "auth\n:4\n"},
      // Flags only once the word begins with "-": inherited first, then the command's own.
      {{"__complete", "volume", "list", ""}, ":0\n"},
      {{"__complete", "volume", "list", "-"},
       "--output\toutput format: table, json or plain\n-o\toutput format: table, json or plain\n"
       "--profile\tconfig profile to use\n--quiet\tprint results only, no notices\n"
       "-q\tprint results only, no notices\n"
       "--yes\tanswer yes to every confirmation (for scripts)\n"
       "-y\tanswer yes to every confirmation (for scripts)\n"
       "--all\tinclude deleted volumes\n-a\tinclude deleted volumes\n"
       "--help\thelp for list\n-h\thelp for list\n:4\n"},
      {{"__complete", "volume", "list", "--a"}, "--all\tinclude deleted volumes\n:4\n"},
      // A flag already given is not offered again.
      {{"__complete", "volume", "list", "--all", "--a"}, ":4\n"},
      {{"__complete", "volume", "list", "-q", ""}, ":0\n"},
      // Fixed argument candidates, for the first argument only.
      {{"__complete", "completion", ""}, "bash\nzsh\nfish\npowershell\n:4\n"},
      {{"__complete", "completion", "z"}, "zsh\n:4\n"},
      {{"__complete", "completion", "zsh", ""}, ":0\n"},
      // Flag values.
      {{"__complete", "-o", ""}, "table\njson\nplain\n:4\n"},
      {{"__complete", "--output", "j"}, "json\n:4\n"},
      {{"__complete", "--output=j"}, "json\n:4\n"},
      {{"__complete", "volume", "create", "--size", ""}, ":0\n"},
      // A required flag is offered beside the arguments.
      {{"__complete", "volume", "create", ""}, "--size\tsize such as 100GB\n:0\n"},
      {{"__complete", "volume", "create", "-"}, "--size\tsize such as 100GB\n:4\n"},
      // help completes command names.
      {{"__complete", "help", "vo"}, "volume\tManage volumes\n:4\n"},
      {{"__complete", "help", "auth", ""},
       "login\tLog in with an API token\nlogout\tForget the saved token\n:4\n"},
      // No completion after --help, and none of flags after "--".
      {{"__complete", "volume", "--help", ""}, ":4\n"},
      {{"__complete", "volume", "list", "--", "-"}, ":0\n"},
      // After "--" nothing but files: the run takes every word there as an argument.
      {{"__complete", "--", ""}, ":0\n"},
      {{"__complete", "--", "vol"}, ":0\n"},
      {{"__complete", "volume", "--", ""}, ":0\n"},
      {{"__complete", "completion", "--", ""}, ":0\n"},
      {{"__complete", "volume", "list", "--", "--output", ""}, ":0\n"},
      // Flags before the words are parsed, and the pre-run does not run.
      {{"__complete", "-o", "yaml", "vol", "l"}, "list\tList volumes\n:4\n"},
      {{"__complete", "bogus", ""}, ":0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TreeRun r = RunTree(c.args);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, c.want);
    EXPECT_TRUE(r.log.empty());
  }
}

TEST(Complete, TellsTheDirectiveAndErrorsOnStandardError) {
  TreeRun ok = RunTree({"__complete", "a"});
  EXPECT_EQ(ok.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  TreeRun bad = RunTree({"__complete", "bogus", ""});
  EXPECT_EQ(bad.err,
            "[Error] unable to find a command for arguments: [bogus]\n"
            "Completion ended with directive: ShellCompDirectiveDefault\n");
  TreeRun flag = RunTree({"__complete", "volume", "list", "--nope=x"});
  EXPECT_EQ(flag.out, ":0\n");
  EXPECT_NE(flag.err.find("[Error] Subcommand 'list' does not support flag 'nope'"),
            std::string::npos);
}

TEST(Complete, DescriptionsKeepToOneLine) {
  std::vector<std::string> log;
  auto root = BuildTestTree("velx", &log);
  root->AddCommand(std::make_unique<Command>("zeta", "first line\nsecond line  ")).run =
      [](Command&, const Args&) {};
  std::ostringstream out;
  std::ostringstream err;
  Execute(*root, {"__complete", "z"}, {out, err});
  EXPECT_EQ(out.str(), "zeta\tfirst line\n:4\n");
}

}  // namespace
}  // namespace velx::cli::testing
