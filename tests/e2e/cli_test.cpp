// velx and velx-sh run as processes: the root command's help and errors, the exit codes, the
// saved profile that hides admin, the clean-up after a self-update, and the prompts at a
// pseudo-terminal, a pipe and /dev/null.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "edition/edition.h"
#include "support/run_program.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace velx::e2e {
namespace {

// help with each line of its "Available Commands:" list cut to the command's name.
std::string namesOnly(const std::string& help) {
  std::string out;
  // True from the heading to the next empty line, the stretch where descriptions are cut off.
  bool inList = false;
  for (const std::string& line : base::Split(help, "\n")) {
    // The newline goes in front of a line, not after it, so the result gains none at its end.
    if (!out.empty()) out += "\n";
    if (line == "Available Commands:") {
      inList = true;
    } else if (line.empty()) {
      inList = false;
    } else if (inList) {
      // The first word exists because empty lines were handled above. Text without such a list
      // comes back as it was, which lets CommandLines pass other output through here.
      out += "  " + base::Fields(line)[0];
      continue;
    }
    out += line;
  }
  return out;
}

namespace fs = std::filesystem;
using testing::Edition;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::PtyScript;
using testing::RunProgram;
using testing::Stdin;
using testing::TempDir;
using Args = std::vector<std::string>;

// Each test runs the built programs in a temporary home folder. Runs within one test share that
// folder, so the config and history left by one are seen by the next.
class CliTest : public ::testing::TestWithParam<Edition> {
 protected:
  bool selfHosted() const { return GetParam() == Edition::kSelfHosted; }
  std::string word() const { return selfHosted() ? "velx-sh" : "velx"; }
  std::string program() const { return testing::ProgramPath(GetParam(), word()); }
  // A second program, built per edition, that the tests use to reach the prompts and the login
  // check directly.
  std::string probe() const {
    return selfHosted() ? VELX_PROMPT_PROBE_SELFHOSTED : VELX_PROMPT_PROBE_HOSTED;
  }
  // A text written for the hosted edition, every "velx" in it a command word.
  std::string W(std::string_view hosted) const {
    // Each occurrence is replaced, so the text must not hold a path such as .velx or a word that
    // is already velx-sh, which would become velx-sh-sh.
    return selfHosted() ? base::ReplaceAll(hosted, "velx", "velx-sh") : std::string(hosted);
  }
  std::string hint() const { return W("Run 'velx --help' or 'velx <command> --help'.\n"); }

  // The root help as expected. The commands' short help texts belong to their families, so
  // the list of commands is compared by name only (see namesOnly).
  std::string rootHelp() const {
    std::string text = testing::ReadFile(std::string(VELX_E2E_TESTDATA) + "/root_help_" +
                                         (selfHosted() ? "selfhosted" : "hosted") + ".txt");
    // The default address comes from the build, so the stored help text holds a placeholder for
    // it.
    return base::ReplaceAll(text, "@HOSTED_API_BASE@", edition::HostedAPIBase());
  }

  ProgramResult Run(const Args& args, ProgramOptions options = {}) {
    // An unset home is filled in here, so a caller may set just the environment and still stay
    // inside the test's folder.
    if (options.home.empty()) options.home = home.path();
    return RunProgram(program(), args, options);
  }

  // Options with the test's home folder and the given standard input.
  ProgramOptions Options(Stdin mode = Stdin::kNone, std::string input = "") const {
    ProgramOptions options;
    options.home = home.path();
    options.stdinMode = mode;
    options.input = std::move(input);
    return options;
  }

  // The text is written as given, without parsing, so a test can also save a broken config. A
  // second call replaces the first.
  void SaveConfig(const std::string& json) {
    fs::create_directories(home / ".velx");
    testing::WriteFile(home / ".velx/config", json);
  }

  // The test framework builds a new fixture for each test, so no history or config carries over
  // from another one.
  TempDir home;
};

TEST_P(CliTest, NoArgumentsPrintsTheRootHelpAndRecordsNothing) {
  ProgramResult r = Run({});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(namesOnly(r.out), rootHelp());
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home / ".velx/history.log"));
}

// A command that needs none of them loads none of the libraries of the other commands: the small
// ones and fmt are linked in, and OpenSSL, libarchive, ICU, libcurl and libsecret wait for their
// first call. The loader names every object it loads. (The C++ runtime is linked in too, but the
// sanitizers' own runtime loads it in this build.)
TEST_P(CliTest, AStartLoadsNoLibraryOfTheOtherCommands) {
  ProgramOptions options = Options();
  // This makes the glibc loader report the files it handles on standard error, where the checks
  // below look for them.
  options.env["LD_DEBUG"] = "files";
  ProgramResult r = Run({"config", "path"}, options);
  ASSERT_EQ(r.exitCode, 0) << r;
  // This proves that the loader's report is there. Without it the checks for absent libraries
  // would pass on empty output.
  ASSERT_TRUE(base::Contains(r.err, "file=libc.so.6")) << r.err;
  // The dot in "libz." keeps that entry from matching libzstd, which is listed separately.
  for (const char* library : {"libcrypto", "libssl", "libarchive", "libicu", "libcurl", "libsecret",
                              "libsodium", "libzstd", "libz.", "libpugixml", "libre2", "libfmt"}) {
    EXPECT_FALSE(base::Contains(r.err, std::string("file=") + library)) << library;
  }
}

TEST_P(CliTest, CommandLines) {
  struct Case {
    Args args;
    int code;
    std::string out;  // exact unless outHas
    std::string outHas;
    std::string err;
  };
  // Help wins over a bad output format: `-o yaml --help` exits with 0, while the same flag before
  // a real command exits with 2. A command group named alone prints its usage and succeeds, but an
  // unknown word after it is an error.
  const Case cases[] = {
      {{"--help"}, 0, rootHelp(), "", ""},
      {{"-o", "yaml", "--help"}, 0, rootHelp(), "", ""},
      {{"help"}, 0, rootHelp(), "", ""},
      {{"volume"}, 0, "", W("Usage:\n  velx volume [flags]\n  velx volume [command]\n"), ""},
      {{"volume", "bogus"},
       2,
       "",
       "",
       W("velx: unknown command \"bogus\" for \"velx volume\"\n") + hint()},
      {{"volume", "deleted", "bogus"},
       2,
       "",
       "",
       W("velx: unknown command \"bogus\" for \"velx volume deleted\"\n") + hint()},
      {{"volumee"},
       2,
       "",
       "",
       W("velx: unknown command \"volumee\" for \"velx\"\n\nDid you mean this?\n\tvolume\n\n") +
           hint()},
      {{"-o", "yaml", "config", "path"},
       2,
       "",
       "",
       W("velx: unknown output format \"yaml\" (table, json, plain)\n")},
      {{"--quiet=maybe", "config", "path"},
       2,
       "",
       "",
       W("velx: invalid argument \"maybe\" for \"-q, --quiet\" flag: not a boolean (true or "
         "false)\n") +
           hint()},
      {{"config", "path", "-qz"},
       2,
       "",
       "",
       W("velx: unknown shorthand flag: 'z' in -qz\n") + hint()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    ProgramResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r;
    if (c.outHas.empty()) {
      // The names are compared without descriptions, and for the failing rows this also checks
      // that standard output is empty.
      EXPECT_EQ(namesOnly(r.out), c.out);
    } else {
      EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, c.err);
  }
  // Every run but the one without arguments was recorded.
  std::vector<std::string> lines =
      base::Split(base::TrimSuffix(testing::ReadFile(home / ".velx/history.log"), "\n"), "\n");
  // Lines that the parser refused are counted as well. The final newline was trimmed first so that
  // it cannot add an empty entry.
  EXPECT_EQ(lines.size(), std::size(cases));
}

TEST_P(CliTest, RootHelpGivesTheFamiliesTheirOwnShortHelp) {
  const std::map<std::string, std::string> families = {
      {"account", "Your account: summary, closing it, reclaiming a closed one's data"},
      {"auth", "Log in, log out, and manage API tokens"},
      {"completion", "Print a shell completion script"},
      {"trust",
       "Trust a self-hosted control plane's certificate authority (for this user, this "
       "profile)"},
      {"uninstall", W("Remove velx from this computer")},
      {"update", W("Update velx to the newest release")},
      {"version", "Show the CLI version (and, with --check, the newest release and the API build)"},
  };
  ProgramResult r = Run({"--help"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The text starts after 15 columns: the 14 letters of restore-points and one space, so auth is
  // followed by 15 - 4 = 11 spaces. A longer command name would shift the column, and this number
  // with it.
  for (const auto& [name, shortHelp] : families) {
    // Names are padded to the longest, restore-points.
    std::string line = "\n  " + name + std::string(15 - name.size(), ' ') + shortHelp + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << name << "\n" << r.out;
  }
}

TEST_P(CliTest, CompletionAfterDoubleDashOffersOnlyFiles) {
  ProgramResult r = Run({"__complete", "con"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "config\tShow and edit the config file and its profiles\n:4\n");
  // After the double dash no names are offered, even for "con", which matched config above. The
  // second line shows the same behind a command and with an empty word.
  for (const Args& args :
       {Args{"__complete", "--", "con"}, Args{"__complete", "config", "--", ""}}) {
    SCOPED_TRACE(base::Join(args, " "));
    r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, ":0\n");
  }
}

TEST_P(CliTest, AdminIsLeftOutOfHelpForASavedCustomerProfile) {
  const std::string customer =
      R"({"api_base": "https://cp.example.test", "token": "tok_c", "operator": false})";
  struct Case {
    const char* label;
    std::string config;
    std::map<std::string, std::string> env;
    Args args;
    bool listed;
  };
  // Admin is hidden only while the saved token is the one in use and its profile says operator is
  // false. A token from the environment or a flag replaces it, and the saved answer says nothing
  // about that one. A config that cannot be parsed hides nothing.
  const Case cases[] = {
      {"customer", customer, {}, {"--help"}, false},
      {"customer with VELX_TOKEN", customer, {{"VELX_TOKEN", "tok_env"}}, {"--help"}, true},
      {"customer with --token", customer, {}, {"--token", "tok_f", "--help"}, true},
      {"operator",
       R"({"api_base": "https://cp.example.test", "token": "t", "operator": true})",
       {},
       {"--help"},
       true},
      {"not JSON", "this is not JSON", {}, {"--help"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The home folder is shared by the rows, so each must overwrite the config of the one before.
    SaveConfig(c.config);
    ProgramOptions options;
    options.env = c.env;
    ProgramResult r = Run(c.args, options);
    EXPECT_EQ(r.exitCode, 0) << r;
    // The line break and indent tie the match to an entry in the command list, not to the word
    // elsewhere in the help.
    EXPECT_EQ(r.out.find("\n  admin ") != std::string::npos, c.listed) << r.out;
  }
}

TEST_P(CliTest, ASessionBusThatNeverAnswersDelaysEachStoreCallOnlyUpToItsLimit) {
  // The bus takes each connection and says nothing; every connection is one store call.
  testing::SilentListener bus(home / "bus");
  SaveConfig(R"({"api_base": "https://cp.example.test", "token": "tok_c", "operator": false})");
  ProgramOptions options = Options();
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.busAddress();
  // The bus stays silent, so the program's own limits on its store calls have to end the run
  // within this time.
  options.timeLimit = std::chrono::seconds(30);

  ProgramResult r = Run({"config", "path"}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, home / ".velx/config\n");
  EXPECT_EQ(bus.TakeConnections(), 0) << "config path reached for the store";

  // The saved customer's token is the file's own: admin stays hidden, asked once.
  r = Run({"--help"}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out.find("\n  admin "), std::string::npos) << r.out;
  EXPECT_EQ(bus.TakeConnections(), 1);

  // The token goes to the file store and is read back from it.
  r = Run({"config", "set", "token", "abcdefghijk"}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  r = Run({"config", "show"}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  // Six characters from the front and four from the end are shown, so of these eleven only the g
  // is hidden. The note in brackets confirms that the file was used once the bus gave no answer.
  EXPECT_NE(r.out.find("abcdef…hijk (from file)"), std::string::npos) << r.out;
}

TEST_P(CliTest, HistoryHidesEveryAddressCredentialAndEscapesEachArgument) {
  // The arguments mix the forms a credential can take: name and password, a lone token, two
  // addresses in one argument with an upper-case scheme, and an address followed by a line break.
  ProgramResult r = Run({"volume", "show", "see https://u:PW1@h/x", "name=https://TOKEN2@h",
                         "https://u:a@a,HTTPS://v:PW3@b", "https://u:PW4@h\nnext", "a\\nb",
                         "\x1b]0;title\x07", "bad\xff"});
  // show takes one volume: the parser refuses the line, which the log keeps all the same.
  EXPECT_EQ(r.exitCode, 2) << r;
  std::string log = testing::ReadFile(home / ".velx/history.log");
  // The escape byte and the invalid UTF-8 byte are listed with the secrets because neither may
  // reach the log raw.
  for (const char* secret : {"PW1", "TOKEN2", "PW3", "PW4", "\x1b", "\xff"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // With a name and a password only the password is masked, while a lone token is masked whole. A
  // real line break is logged as \n and a typed backslash is doubled, so the two stay distinct.
  // The start of the log line is left open.
  EXPECT_TRUE(log.ends_with(
      " velx volume show see https://u:xxxxx@h/x name=https://xxxxx@h "
      R"(https://u:xxxxx@a,HTTPS://v:xxxxx@b https://u:xxxxx@h\nnext a\\nb \x1b]0;title\x07 )"
      R"(bad\xff)"
      "\n"))
      << log;
}

TEST_P(CliTest, NotLoggedInNamesTheEditionsCommand) {
  // An address is given but no token, so the run gets as far as the login check and ends there.
  ProgramResult r =
      RunProgram(probe(), {"--api", "https://cp.example.test", "probe", "api"}, Options());
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, W("velx: not logged in: run `velx auth login` first\n"));
}

TEST_P(CliTest, ARunRemovesTheProgramASelfUpdateMovedAside) {
  // The program is copied because the clean-up works beside the running file, and the test must
  // not touch the build folder.
  TempDir bin;
  const std::string copy = bin / word();
  fs::copy_file(program(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  testing::WriteFile(copy + ".old", "the previous program");
  // This name begins with the one to be removed, so a clean-up that matched by prefix would fail
  // the test.
  testing::WriteFile(copy + ".older", "not ours");
  ProgramResult r = RunProgram(copy, {"--help"}, Options());
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_FALSE(fs::exists(copy + ".old"));
  EXPECT_TRUE(fs::exists(copy + ".older"));
}

TEST_P(CliTest, ConfirmationAtATerminal) {
  struct Case {
    const char* typed;
    int code;
  };
  // Y and yes are accepted, but yep is not: a leading y is not enough. Enter alone means no, as
  // the capital N in the prompt says.
  for (const Case& c : {Case{"Y\r", 0}, Case{"yes\r", 0}, Case{"yep\r", 5}, Case{"\r", 5}}) {
    SCOPED_TRACE(c.typed);
    ProgramOptions options = Options(Stdin::kPty);
    options.script = PtyScript{{"Delete it? [y/N] ", c.typed}};
    ProgramResult r = RunProgram(probe(), {"probe", "confirm", "Delete it?"}, options);
    EXPECT_EQ(r.exitCode, c.code) << r;
    if (c.code == 0) {
      // The terminal turns each newline into a carriage return and a newline, hence the \r\n.
      EXPECT_NE(r.out.find("agreed\r\n"), std::string::npos) << r;
    } else {
      // At the terminal the error text is looked for in out, unlike in the piped runs, where it is
      // compared with err.
      EXPECT_NE(r.out.find(W("velx: cancelled\r\n")), std::string::npos) << r;
    }
  }
}

TEST_P(CliTest, ConfirmationWithoutATerminalReadsNothing) {
  struct Case {
    const char* label;
    Stdin mode;
    std::string input;
  };
  // The empty /dev/null and a pipe that already holds a "y" must be treated alike: neither can
  // answer the question.
  for (const Case& c : {Case{"pipe", Stdin::kBytes, "y\n"}, Case{"/dev/null", Stdin::kNone, ""}}) {
    SCOPED_TRACE(c.label);
    ProgramOptions options = Options(c.mode, c.input);
    ProgramResult r = RunProgram(probe(), {"probe", "confirm", "Delete it?"}, options);
    EXPECT_EQ(r.exitCode, 5) << r;
    // The probe reports what is left on its standard input. Finding the whole "y\n" there proves
    // that the refusal consumed none of it.
    EXPECT_EQ(r.out, "unread=" + c.input);
    EXPECT_EQ(r.err, W("velx: Delete it? (add --yes to confirm non-interactively)\n"));

    // --yes skips the question altogether, so the input is again left unread.
    r = RunProgram(probe(), {"--yes", "probe", "confirm", "Delete it?"}, options);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "agreed\nunread=" + c.input);
  }
}

// The terminal's settings before and after a hidden read, as stty saves them, with a shell that
// outlives an interrupted read.
std::string ttyScript(const std::string& probe) {
  // The trap keeps the shell alive after an interrupt, so it can still print the status and save
  // the settings. The echo must follow the probe directly, because $? holds the status of the last
  // command only. The probe's path is in single quotes and so may not contain one.
  return "stty -g > before; trap 'echo trapped' INT; '" + probe +
         "' probe password; echo \"status=$?\"; stty -g > after";
}

TEST_P(CliTest, HiddenInputIsNotEchoedAndTheTerminalIsRestored) {
  ProgramOptions options = Options(Stdin::kPty);
  options.script = PtyScript{{"Password (hidden): ", "hunter22\r"}};
  // The shell starts the probe because the settings have to be read on the same terminal once the
  // probe is gone.
  ProgramResult r = RunProgram("/bin/sh", {"-c", ttyScript(probe())}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  // Eight is the length of hunter22: the Enter that ends the input is not part of the password.
  EXPECT_NE(r.out.find("got 8 characters"), std::string::npos) << r;
  EXPECT_EQ(r.out.find("hunter22"), std::string::npos) << "echoed: " << r;
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r;
  EXPECT_EQ(testing::ReadFile(home / "after"), testing::ReadFile(home / "before"));
}

TEST_P(CliTest, AnInterruptDuringAHiddenReadRestoresTheTerminal) {
  ProgramOptions options = Options(Stdin::kPty);
  // This is the byte that Ctrl-C sends. The terminal turns it into SIGINT only while signal keys
  // are enabled, so hiding the input must not disable them.
  options.script = PtyScript{{"Password (hidden): ", "\x03"}};
  ProgramResult r = RunProgram("/bin/sh", {"-c", ttyScript(probe())}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  // The shell received the signal too, as happens when the terminal sends it to the whole
  // foreground group.
  EXPECT_NE(r.out.find("trapped"), std::string::npos) << r;
  // A shell reports death by a signal as 128 plus its number, and SIGINT is 2.
  EXPECT_NE(r.out.find("status=130"), std::string::npos) << "ended by SIGINT: " << r;
  EXPECT_EQ(testing::ReadFile(home / "after"), testing::ReadFile(home / "before"));
}

INSTANTIATE_TEST_SUITE_P(Editions, CliTest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         [](const ::testing::TestParamInfo<Edition>& p) {
                           // Test names may hold just letters, digits and underscores, so the
                           // hyphen of self-hosted is dropped.
                           return p.param == Edition::kHosted ? "hosted" : "selfhosted";
                         });

}  // namespace
}  // namespace velx::e2e
