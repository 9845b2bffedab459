// The completion scripts in real shells: they call the test program (as velx or velx-sh, through
// links in a temporary folder on PATH) and must give the tree's candidates.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "cli/completion.h"
#include "test_tree.h"

namespace velx::cli::testing {
namespace {

namespace fs = std::filesystem;

// The code stays -1 when the pipe can't be opened or the shell is ended by a signal, so a check
// for 0 fails in both cases.
struct ShellResult {
  int code = -1;
  std::string out;
};

// Runs a command line through /bin/sh; standard error is dropped.
ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  // pclose waits for the shell and gives a wait status, not an exit code, so WEXITSTATUS has to
  // unpack it, and only after WIFEXITED holds.
  int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Uses the shell's own command -v. The name goes in unquoted, so pass a plain word.
bool Installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes one shell word of the text. A single quote closes the quoting, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'. Empty text becomes '', still a word.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives each test its own folder with two links to one program. The program takes its name from
// the link it is started by, so one binary serves both command words. The scripts are written to
// the same folder and go away with it.
class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cli_scripts_XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern then holds
    // the real path. On failure m_dir stays empty and TearDown removes nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    for (const char* name : {"velx", "velx-sh"}) fs::create_symlink(CLI_TESTPROG, m_dir / name);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The script as the program prints it for `completion <shell>`.
  fs::path Script(const std::string& name, const std::string& shell) {
    fs::path path = m_dir / (name + "." + shell);
    ShellResult r = RunShell(Quoted((m_dir / name).string()) + " completion " + shell + " > " +
                             Quoted(path.string()) + "; echo done");
    EXPECT_EQ(r.out, "done\n");
    return path;
  }

  // COMPREPLY after completing the words (the last one is the word being typed) with the bash
  // script, one candidate a line.
  std::string CompleteInBash(const std::string& name, const std::vector<std::string>& words,
                             bool bash_completion) {
    std::string fn = name == "velx" ? "velx" : "velx_sh";
    std::string line;
    std::string array;
    // line is the text as typed, array the same words quoted for bash. Quoting keeps an empty last
    // word: velx, auth and "" give "velx auth " with a trailing space, and 'velx' 'auth' ''.
    for (const auto& w : words) {
      line += (line.empty() ? "" : " ") + w;
      array += " " + Quoted(w);
    }
    fs::path test = m_dir / "complete.bash";
    // Sets by hand the variables bash fills in before it calls a completion function. COMP_CWORD
    // counts from zero, so three words give 2; with no words the subtraction would wrap. The
    // temporary stream closes when this statement ends, so the file is complete before bash reads
    // it.
    std::ofstream(test) << "export PATH=" << Quoted(m_dir.string()) << ":\"$PATH\"\n"
                        << "COLUMNS=80\n"
                        << (bash_completion ? "source /usr/share/bash-completion/bash_completion\n"
                                            : "")
                        << "source " << Quoted(Script(name, "bash").string()) << "\n"
                        << "COMP_WORDS=(" << array << ")\n"
                        << "COMP_CWORD=" << words.size() - 1 << "\n"
                        << "COMP_LINE=" << Quoted(line) << "\n"
                        << "COMP_POINT=${#COMP_LINE}\n"
                        << "__start_" << fn << "\n"
                        << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    return RunShell("bash " + Quoted(test.string())).out;
  }

  fs::path m_dir;
};

TEST_F(Scripts, BashCompletesFromTheTree) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string want;
  };
  // A single candidate comes without its description; with two, the names are padded to line up.
  // adm matches just the hidden admin group, so COMPREPLY is empty and printf still prints one
  // newline.
  const Case cases[] = {
      {"velx", {"velx", "au"}, "auth\n"},
      {"velx-sh", {"velx-sh", "au"}, "auth\n"},
      {"velx", {"velx", "volume", "l"}, "list\n"},
      {"velx", {"velx", "completion", "z"}, "zsh\n"},
      {"velx", {"velx", "volume", "list", "--al"}, "--all\n"},
      {"velx",
       {"velx", "auth", ""},
       "login   (Log in with an API token)\nlogout  (Forget the saved token)\n"},
      {"velx", {"velx", "adm"}, "\n"},
  };
  std::vector<bool> modes = {false};
  if (fs::exists("/usr/share/bash-completion/bash_completion")) modes.push_back(true);
  for (bool bash_completion : modes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.words) +
                   (bash_completion ? " with bash-completion" : ""));
      EXPECT_EQ(CompleteInBash(c.name, c.words, bash_completion), c.want);
    }
  }
}

TEST_F(Scripts, FishCompletesFromTheTree) {
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed";
  for (std::string name : {"velx", "velx-sh"}) {
    SCOPED_TRACE(name);
    // There are two layers of quoting: the inner one is for fish, the outer one carries the whole
    // fish program through /bin/sh.
    ShellResult r =
        RunShell("fish -c " + Quoted("set -x PATH " + Quoted(m_dir.string()) + " $PATH; source " +
                                     Quoted(Script(name, "fish").string()) +
                                     "; complete --do-complete '" + name + " au'"));
    EXPECT_EQ(r.out, "auth\tSign in and out\n");
  }
}

TEST_F(Scripts, EveryScriptIsValidForACommandWordWithAHyphen) {
  struct Check {
    std::string shell;
    std::string syntax;  // the checker, or empty when none is installed
  };
  const Check checks[] = {
      {"bash", "bash -n"},
      {"zsh", Installed("zsh") ? "zsh -n" : ""},
      {"fish", Installed("fish") ? "fish --no-execute" : ""},
      {"powershell", ""},
  };
  for (const auto& check : checks) {
    for (std::string name : {"velx", "velx-sh"}) {
      SCOPED_TRACE(check.shell + " " + name);
      fs::path script = Script(name, check.shell);
      std::stringstream read;
      read << std::ifstream(script).rdbuf();
      std::string text = read.str();
      // Names made from the command word hold no hyphen; the word itself is what is completed.
      // (zsh also compares with the name of the file it loads the script from, "_velx-sh".)
      for (auto at = text.find("\"_velx-sh\""); at != std::string::npos;
           at = text.find("\"_velx-sh\"")) {
        // Ten characters: the eight of _velx-sh and two quotes. Each pass shortens the text, so
        // the loop ends.
        text.erase(at, 10);
      }
      EXPECT_EQ(text.find("_velx-sh"), std::string::npos);
      EXPECT_EQ(text.find("velx-sh_"), std::string::npos);
      // The two checks above would also pass on an empty script; this one requires the command
      // word to be there.
      if (name == "velx-sh") {
        EXPECT_NE(text.find("velx-sh"), std::string::npos);
      }
      if (!check.syntax.empty()) {
        EXPECT_EQ(RunShell(check.syntax + " " + Quoted(script.string())).code, 0);
      }
    }
  }
}

TEST(ScriptText, AsksWithOrWithoutDescriptions) {
  auto root = BuildTestTree("velx", nullptr);
  std::ostringstream with;
  std::ostringstream without;
  GenZshCompletion(*root, with, true);
  GenZshCompletion(*root, without, false);
  EXPECT_NE(with.str().find("__complete ${words[2,-1]}"), std::string::npos);
  EXPECT_NE(without.str().find("__completeNoDesc ${words[2,-1]}"), std::string::npos);
  // rfind from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(with.str().rfind("#compdef velx\ncompdef _velx velx\n", 0), 0u);
}

}  // namespace
}  // namespace velx::cli::testing
