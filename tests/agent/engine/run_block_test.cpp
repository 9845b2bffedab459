// The run block's form check: which blocks run, with which words, and which are refused.
#include "agent/engine/run_block.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/server/rpc.h"

namespace velx::agent {
namespace {

using Words = std::vector<std::vector<std::string>>;

// The container in this block, velx-a, is the name both tests ask for unless a case says
// otherwise. The line has no quotes, so its words are just the stretches between spaces, and
// kRunWords must be changed along with it.
const std::string kRun =
    "limactl shell --workdir / velx docker run -d --name velx-a -p 127.0.0.1:1447:445 img:1";
const std::vector<std::string> kRunWords = {
    "limactl", "shell",  "--workdir", "/",      "velx", "docker", "run", "-d",
    "--name",  "velx-a", "-p",        "127.0.0.1:1447:445", "img:1"};

// The result holds one list of words for each line that has any, in block order. A comparison with
// exact words also shows that nothing is added, dropped or rewritten: LIMACTL.EXE keeps its
// capitals although it passes as limactl.
TEST(RunBlockLines, BlocksOfTheFormRunWithTheWordsTheCheckRead) {
  struct Case {
    const char* label;
    std::string block;
    Words want;
  };
  // In the two-line case the empty line and the one of spaces and a tab give no entry, and the
  // carriage return before a line feed stays out of the last word, so four line ends give two
  // lists. Single quotes keep $(x) as plain text, while the refusal test below has a $ inside
  // double quotes turned down.
  const Case cases[] = {
      {"one line", kRun, {kRunWords}},
      {"two lines, docker run the second, blank lines and CR LF between",
       "limactl shell velx docker pull img:1\r\n\n  \t\r\n" + kRun + "\r\n",
       {{"limactl", "shell", "velx", "docker", "pull", "img:1"}, kRunWords}},
      {"--name= and the name as one word",
       "limactl shell velx docker run --name=velx-a img",
       {{"limactl", "shell", "velx", "docker", "run", "--name=velx-a", "img"}}},
      {"the program in other letter case, with .exe",
       "LIMACTL.EXE shell --workdir / velx docker run --name velx-a img",
       {{"LIMACTL.EXE", "shell", "--workdir", "/", "velx", "docker", "run", "--name", "velx-a",
         "img"}}},
      {"quoted stretches belong to their word and lose their quotes",
       "limactl shell velx docker run --name velx-a -e \"VELX_X=a b;c|d\" -e 'T=$(x)`y`' "
       "--label=k=\"v w\" img",
       {{"limactl", "shell", "velx", "docker", "run", "--name", "velx-a", "-e", "VELX_X=a b;c|d",
         "-e", "T=$(x)`y`", "--label=k=v w", "img"}}},
      {"a comment ends the line's words",
       "limactl shell velx docker run --name velx-a img # and then; $(this) @",
       {{"limactl", "shell", "velx", "docker", "run", "--name", "velx-a", "img"}}},
      {"the working folder and the terminal before the instance",
       "limactl shell --tty=false --workdir=/ --tty velx docker run --name velx-a img",
       {{"limactl", "shell", "--tty=false", "--workdir=/", "--tty", "velx", "docker", "run",
         "--name", "velx-a", "img"}}},
      {"a # inside a word is part of it",
       "limactl shell velx docker run --name velx-a img#1",
       {{"limactl", "shell", "velx", "docker", "run", "--name", "velx-a", "img#1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(runBlockLines(c.block, "velx-a"), c.want);
  }
}

// One bad line refuses the block even when another is good: the first case begins with kRun, which
// runs when alone. The refusal is an exception, so the caller gets no list of the lines that
// passed.
TEST(RunBlockLines, EveryOtherBlockIsRefusedWhole) {
  struct Case {
    const char* label;
    std::string block;
    // Cases that give two values keep this default. The last two set it to the name their block
    // uses, so that block and request agree and only the form of the name can be the reason for
    // refusal.
    std::string container = "velx-a";
  };
  // Position decides what a word means. In "--workdir velx docker run" the folder takes velx as
  // its value, which leaves docker where the instance belongs.
  const Case cases[] = {
      {"a second line that is no limactl call", kRun + "\nRemove-Item x"},
      {"a ; outside quotes", kRun + "; Remove-Item x"},
      {"a $ inside double quotes", kRun + " -e \"X=$HOME\""},
      {"a backtick inside double quotes", kRun + " -e \"X=`y\""},
      {"an at sign outside quotes", kRun + " @x"},
      {"braces outside quotes", kRun + " {x}"},
      {"a quote left open", kRun + " -e 'X=y"},
      {"docker run names another container",
       "limactl shell velx docker run -d --name velx-other img"},
      {"the name only before the instance word", "limactl shell --name velx-a velx docker run img"},
      {"the caller's environment carried into the engine",
       "limactl shell --preserve-env velx docker run --name velx-a img"},
      {"another shell", "limactl shell --shell=/bin/bash velx docker run --name velx-a img"},
      {"no docker run", "limactl shell velx docker start velx-a"},
      {"docker and run apart", "limactl shell velx docker x run --name velx-a img"},
      {"a curly quote hiding a subexpression",
       "limactl shell velx docker run --name velx-a \u2019$(Remove-Item x)\u2019 img"},
      {"an en dash", "limactl shell velx docker run \u2013-name velx-a img"},
      {"a carriage return inside a line", "limactl shell velx docker run\r --name velx-a img"},
      {"another instance", "limactl shell other docker run --name velx-a img"},
      {"the instance word as the folder's value",
       "limactl shell --workdir velx docker run --name velx-a img"},
      {"another limactl command", "limactl list velx docker run --name velx-a img"},
      {"a line that is only a comment", "# starts the appliance\n" + kRun},
      {"only blank lines", "\n \t\r\n"},
      {"a container that is not an appliance's name",
       "limactl shell velx docker run --name 'velx-a b' img", "velx-a b"},
      {"a container without velx-", "limactl shell velx docker run --name photos img", "photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      runBlockLines(c.block, c.container);
      // Reached only when nothing was thrown. The failure is recorded without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const localError& e) {
      // The text is the same for every cause and differs only in the container name, which is
      // inserted as passed.
      EXPECT_EQ(std::string(e.what()),
                "the run block for " + c.container +
                    " was not run: a run block may only start that appliance in the engine "
                    "through limactl shell");
    }
  }
}

}  // namespace
}  // namespace velx::agent
