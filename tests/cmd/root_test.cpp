#include "cmd/root.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/errors.h"
#include "base/errors.h"
#include "base/strings.h"
#include "cli/docs.h"
#include "cmd/harness.h"
#include "cmd/history_log.h"
#include "cmd/validate.h"
#include "config/config.h"
#include "edition/edition.h"
#include "platform/constants.h"
#include "platform/process.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using testing::Args;
using testing::JsonReply;
using testing::Outcome;
using testing::W;

constexpr bool kSelfHostedBuild = testing::kSelfHosted;

std::string hint() { return testing::UsageHint(); }

constexpr const char* kControlPlane = "https://cp.example.test";

// Runs of the real root with a test command "probe" whose action the test gives.
class RunTest : public testing::CommandTest {
 public:
  Outcome Run(const Args& args, const std::function<void(app&)>& probe = {}) {
    return RunProbe(args, probe);
  }
};

TEST_F(RunTest, ErrorsBecomeExitCodesAndOneLine) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"401", [] { throw api::Error(401, "bad token", "/v1/volumes", false); }, 3,
       W("velx: not authorised: the token is missing, revoked or wrong (run `velx auth login`)\n")},
      {"403", [] { throw api::Error(403, "not yours", "/v1/volumes/1", false); }, 3,
       W("velx: forbidden: not yours\n")},
      {"404 on a customer route",
       [] { throw api::Error(404, "no such volume", "/v1/volumes/x", false); }, 4,
       W("velx: not found: no such volume\n")},
      {"404 on an admin route without a profile",
       [] { throw api::Error(404, "Not Found", "/v1/admin/users", false); }, 4,
       W("velx: operator commands are not available to this token -- `velx admin` needs the "
         "operator account's token (`velx auth whoami` shows `operator: yes`)\n")},
      {"other status", [] { throw api::Error(500, "boom", "/v1/volumes", false); }, 1,
       W("velx: API error 500 on /v1/volumes: boom\n")},
      {"403 holding a usage phrase",
       [] { throw api::Error(403, "this route accepts operators only", "/v1/x", false); }, 2,
       W("velx: forbidden: this route accepts operators only\n") + hint()},
      {"refused confirmation", [] { throw exitError(5, "cancelled"); }, 5, W("velx: cancelled\n")},
      // Texts from outside keep their whole length and show their control characters.
      {"a refusal's detail past a NUL",
       [] { throw api::Error(409, std::string("refused\0 bucket in use", 22), "/v1/stores", false); },
       1, W("velx: API error 409 on /v1/stores: refused\\x00 bucket in use\n")},
      {"a detail that would drive the terminal",
       [] { throw api::Error(500, "\x1b]0;owned\x07\r\u202eboom", "/v1/x", false); }, 1,
       W("velx: API error 500 on /v1/x: \\x1b]0;owned\\a\\r\\u202eboom\n")},
      {"a message of several lines keeps them",
       [] { throw exitError(4, std::string("no volume named \"a\0b\"\n(yours: c)", 32)); }, 4,
       W("velx: no volume named \"a\\x00b\"\n(yours: c)\n")},
      {"validator refusal without a usage phrase",
       [] { throw exitError(2, "--name \"a b\": letters, digits and - only"); }, 2,
       W("velx: --name \"a b\": letters, digits and - only\n")},
      {"own message with a usage phrase",
       [] { throw exitError(1, "unknown command \"x\" for \"y\""); }, 2,
       W("velx: unknown command \"x\" for \"y\"\n") + hint()},
      {"wrapped exitError",
       [] {
         throw base::Wrap("listing",
                          std::make_exception_ptr(exitError(4, "no volume named \"x\"")));
       },
       4, W("velx: listing: no volume named \"x\"\n")},
      {"wrapped refusal",
       [] {
         throw base::Wrap("listing",
                          std::make_exception_ptr(api::Error(401, "", "/v1/volumes", false)));
       },
       3,
       W("velx: listing: not authorised: the token is missing, revoked or wrong (run `velx auth "
         "login`)\n")},
      {"not logged in, wrapped",
       [] { throw base::Wrap("whoami", std::make_exception_ptr(base::Error(errNotLoggedIn))); }, 3,
       W("velx: whoami: not logged in: run `velx auth login` first\n")},
      {"any other error", [] { throw base::Error("disk full"); }, 1, W("velx: disk full\n")},
      {"not an exception", [] { throw 42; }, 1, W("velx: unknown error\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = Run({"probe"}, [&](app&) { c.fail(); });
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(RunTest, AdminNotFoundNamesTheProfilesOperator) {
  cp().Route("GET", "/v1/admin/users", JsonReply(404, {{"detail", "Not Found"}}));
  cp().Route("GET", "/v1/volumes/x", JsonReply(404, {{"detail", "no such volume"}}));
  SaveProfile("default", "tok_1", true, "ann@example.com");

  auto get = [](std::string path) { return [path](app& a) { a.api()->Get(path); }; };
  Outcome admin = Run({"probe"}, get("/v1/admin/users"));
  EXPECT_EQ(admin.code, 4);
  EXPECT_EQ(admin.err,
            W("velx: operator commands are not available to ann@example.com -- `velx admin` needs "
              "the operator account's token (`velx auth whoami` shows `operator: yes`)\n"));

  Outcome customer = Run({"probe"}, get("/v1/volumes/x"));
  EXPECT_EQ(customer.code, 4);
  EXPECT_EQ(customer.err, W("velx: not found: no such volume\n"));

  // A profile without an e-mail is "this token".
  SaveProfile("default", "tok_1", true, "");
  Outcome unnamed = Run({"probe"}, get("/v1/admin/users"));
  EXPECT_EQ(unnamed.code, 4);
  EXPECT_NE(unnamed.err.find("not available to this token -- "), std::string::npos) << unnamed.err;
}

TEST_F(RunTest, ApiWithoutATokenIsNotLoggedIn) {
  Outcome o = Run({"--api", kControlPlane, "probe"}, [](app& a) { a.api(); });
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, W("velx: not logged in: run `velx auth login` first\n"));
}

TEST_F(RunTest, ApiAllowedWithoutATokenSendsNoBearer) {
  cp().Route("GET", "/v1/version", JsonReply(200, {{"version", "9"}}));
  Outcome o = Run({"--api", cp().Base(), "probe"}, [](app& a) {
    auto client = a.api(true);
    EXPECT_EQ(a.api(true), client) << "one client per run";
    client->Get("/v1/version");
  });
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(cp().Requests().size(), 1u);
  EXPECT_FALSE(cp().Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(cp().Requests()[0].Header("User-Agent"),
            "velx-cli/1.2.3 (" + std::string(platform::PlatformText()) + ")");
}

TEST_F(RunTest, BadApiIsRefusedBeforeAnyProfileIsRead) {
  std::filesystem::create_directories(tmp / "cfg");
  testing::WriteFile(tmp / "cfg/config", "{ not json");
  Outcome bad = Run({"--api", "ftp://cp.example.test", "probe"}, [](app& a) { a.api(); });
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, W("velx: --api \"ftp://cp.example.test\": must be a full http:// or https:// "
                       "URL\n"));

  // A good address goes on to the profile file, which then fails.
  Outcome good = Run({"--api", kControlPlane, "probe"}, [](app& a) { a.api(); });
  EXPECT_EQ(good.code, 1);
}

TEST_F(RunTest, ResolveNormalisesTheApiFlag) {
  Outcome o = Run({"--api", "https://cp.example.test/", "--token", "t", "probe"}, [](app& a) {
    EXPECT_EQ(a.resolve().APIBase, kControlPlane);
    EXPECT_EQ(a.g.apiBase, kControlPlane);
    EXPECT_EQ(&a.resolve(), &*a.res) << "resolved once";
  });
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST_F(RunTest, TlsWarningOncePerRun) {
  const std::string warning = W("velx: warning: TLS verification is off (--insecure)\n");
  Outcome o = Run({"--insecure", "--token", "t", "--api", kControlPlane, "probe"}, [](app& a) {
    a.api();
    a.client.reset();  // even a second client of the same run says nothing more
    a.api();
  });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, warning);

  Outcome verified =
      Run({"--token", "t", "--api", kControlPlane, "probe"}, [](app& a) { a.api(); });
  EXPECT_EQ(verified.err, "");
}

TEST_F(RunTest, CommandLines) {
  struct Case {
    Args args;
    int code;
    std::string outHas;  // "" for no output
    std::string err;     // exact
  };
  const Case cases[] = {
      {{}, 0, W("velx is the command-line client for "), ""},
      {{"volume"}, 0, W("  velx volume [command]\n"), ""},
      {{"vol"}, 0, W("  velx volume [command]\n"), ""},
      {{"volume", "deleted"}, 0, W("  velx volume deleted [command]\n"), ""},
      {{"volume", "bogus"},
       2,
       "",
       W("velx: unknown command \"bogus\" for \"velx volume\"\n") + hint()},
      {{"volume", "deleted", "bogus"},
       2,
       "",
       W("velx: unknown command \"bogus\" for \"velx volume deleted\"\n") + hint()},
      {{"volumee"},
       2,
       "",
       W("velx: unknown command \"volumee\" for \"velx\"\n\nDid you mean this?\n\tvolume\n\n") +
           hint()},
      {{"-o", "yaml", "config", "path"},
       2,
       "",
       W("velx: unknown output format \"yaml\" (table, json, plain)\n")},
      {{"-o", "yaml", "volume"},
       2,
       "",
       W("velx: unknown output format \"yaml\" (table, json, plain)\n")},
      {{"-o", "yaml", "--help"}, 0, W("velx is the command-line client for "), ""},
      {{"--bogus"}, 2, "", W("velx: unknown flag: --bogus\n") + hint()},
      {{"auth", "--profile"}, 2, "", W("velx: flag needs an argument: --profile\n") + hint()},
      {{"-o", "JSON", "-qy", "probe", "a", "b"}, 0, "", ""},
      {{"help", "volume"}, 0, W("  velx volume [command]\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    if (c.outHas.empty()) {
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_NE(o.out.find(c.outHas), std::string::npos) << o.out;
    }
  }
}

TEST_F(RunTest, PreRunMakesThePrinterFromTheGlobalFlags) {
  Outcome o = Run({"-o", "JSON", "--quiet", "probe"}, [](app& a) {
    ASSERT_TRUE(a.printer.has_value());
    EXPECT_EQ(a.printer->Format, "json");
    EXPECT_TRUE(a.printer->Quiet);
    EXPECT_EQ(a.printer->W, a.out);
    EXPECT_EQ(a.printer->Text("run `velx auth login`"), W("run `velx auth login`"));
  });
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST_F(RunTest, AdminIsHiddenOnlyForAKnownCustomer) {
  struct Case {
    const char* label;
    std::function<void(RunTest&)> setUp;
    Args args;
    bool listed;
  };
  auto customer = [](RunTest& t) { t.SaveProfile("default", "tok_c", false); };
  const Case cases[] = {
      {"customer profile", customer, {"--help"}, false},
      {"customer, with VELX_TOKEN",
       [&](RunTest& t) {
         customer(t);
         t.env.Set("VELX_TOKEN", "tok_env");
       },
       {"--help"},
       true},
      {"customer, --token given", customer, {"--token", "tok_f", "--help"}, true},
      {"customer, --token= given", customer, {"--token=tok_f", "--help"}, true},
      {"customer, --profile names a missing one", customer, {"--profile", "other", "--help"}, true},
      {"operator not yet known",
       [](RunTest& t) { t.SaveProfile("default", "tok", std::nullopt); },
       {"--help"},
       true},
      {"operator", [](RunTest& t) { t.SaveProfile("default", "tok", true); }, {"--help"}, true},
      {"customer profile without a token",
       [](RunTest& t) { t.SaveProfile("default", "", false); },
       {"--help"},
       true},
      {"profile file not JSON",
       [](RunTest& t) { testing::WriteFile(t.tmp / "cfg/config", "not json"); },
       {"--help"},
       true},
      {"named customer profile",
       [](RunTest& t) {
         t.SaveProfile("default", "tok_o", true);
         t.SaveProfile("corp", "tok_c", false);
       },
       {"--profile", "corp", "--help"},
       false},
      {"named customer profile with =",
       [](RunTest& t) {
         t.SaveProfile("default", "tok_o", true);
         t.SaveProfile("corp", "tok_c", false);
       },
       {"--profile=corp", "--help"},
       false},
      {"the value after --profile is read in turn",
       [](RunTest& t) { t.SaveProfile("default", "tok_c", false); },
       {"--profile", "--token", "--help"},
       true},
      {"VELX_PROFILE names the customer",
       [](RunTest& t) {
         t.SaveProfile("default", "tok_o", true);
         t.SaveProfile("corp", "tok_c", false);
         t.env.Set("VELX_PROFILE", "corp");
       },
       {"--help"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(tmp / "cfg");
    std::filesystem::remove_all(tmp / "data");
    std::filesystem::create_directories(tmp / "cfg");
    env.Unset("VELX_TOKEN").Unset("VELX_PROFILE");
    c.setUp(*this);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.find("\n  admin ") != std::string::npos, c.listed) << o.out;
  }
}

TEST_F(RunTest, HiddenAdminStillRuns) {
  SaveProfile("default", "tok_c", false);
  Outcome o = Run({"admin"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(W("  velx admin [command]\n")), std::string::npos) << o.out;
}

TEST_F(RunTest, TheTopLevelFamilies) {
  std::ostringstream out, err;
  app a(BuildInfo{}, out, err);
  std::unique_ptr<cli::Command> root = newRoot(a);
  std::map<std::string, std::vector<std::string>> got;
  for (const cli::Command* c : root->Commands()) got[c->Name()] = c->aliases;
  const std::map<std::string, std::vector<std::string>> want = {
      {"auth", {}},
      {"trust", {}},
      {"volume", {"vol", "volumes"}},
      {"restore-points", {"rp", "recovery-points"}},
      {"restore", {}},
      {"recovery", {"recoveries"}},
      {"view", {}},
      {"history", {}},
      {"snapshot", {}},
      {"appliance", {"app"}},
      {"engine", {}},
      {"store", {"stores"}},
      {"export", {}},
      {"account", {}},
      {"admin", {}},
      {"config", {}},
      {"version", {}},
      {"update", {}},
      {"uninstall", {}},
      {"batch", {}},
      {"completion", {}},
      {"docs", {}},
  };
  EXPECT_EQ(got, want);

  for (const cli::Command* c : root->Commands()) {
    EXPECT_EQ(c->hidden, c->Name() == "docs") << c->Name();
    // The reference's own generator gets no page, so no page names it under SEE ALSO.
    EXPECT_EQ(cli::Documented(*c), c->Name() != "docs" && !c->IsHelpCommand()) << c->Name();
  }
  std::ostringstream page;
  cli::GenMarkdown(*root, page);
  EXPECT_EQ(page.str().find("docs"), std::string::npos) << page.str();

  // Every command below the root can run: a leaf does its work, a group prints its help or
  // refuses a stray word.
  cli::Walk(*root, [&](cli::Command& c) {
    if (&c == root.get()) return;
    EXPECT_TRUE(c.Runnable()) << c.CommandPath();
  });
}

// Answers nested as deep as the reader takes go through every command's readers, printers and
// converters in each output format without a crash: a command shows them or says what is
// wrong in one line, and its JSON output reads back.
TEST_F(RunTest, TheDeepestAnswersThroughTheCommands) {
  SaveProfile("default", "tok_1", true);
  const std::string deep = testing::DeepJSON();
  const std::string deepList = "[" + testing::DeepJSON(base::kMaxJSONDepth - 1) + "]";
  const std::vector<Args> commands = {
      {"volume", "list"}, {"volume", "show", "v"}, {"volume", "status", "v"},
      {"volume", "writeback", "v"}, {"volume", "deleted", "list"},
      {"restore-points", "list", "v"}, {"snapshot", "list", "v"}, {"history", "show", "v"},
      {"appliance", "status", "v"}, {"store", "list"}, {"account", "show"},
      {"auth", "whoami"}, {"version", "--check"}, {"admin", "users", "list"},
      {"admin", "hubs", "list"}, {"admin", "alerts", "show"},
  };
  const std::string deepDetail = R"({"detail":)" + testing::DeepJSON(base::kMaxJSONDepth - 1) + "}";
  for (const std::string& answer : {deep, deepList, deepDetail}) {
    // A refusal's detail is printed the same way in every format: the table is enough.
    const bool refusal = answer.starts_with("{\"detail");
    cp().ClearRoutes();
    // Every path, the release feed's under /dl of a self-hosted control plane included.
    cp().Route("*", "/**", testing::Reply{refusal ? 400 : 200, answer, {}, {}});
    cp().Route("GET", "/v1/volumes", JsonReply(200, base::Json::parse(R"([{"id":12,"name":"v"}])")));
    for (const Args& command : commands) {
      for (const char* format : {"table", "json", "plain"}) {
        if (refusal && std::string_view(format) != "table") continue;
        Args args = command;
        args.insert(args.end(), {"-o", format});
        SCOPED_TRACE(base::Join(args, " ") + " on " + answer.substr(0, 12));
        const Outcome o = Run(args);
        EXPECT_NE(o.code, -1);
        if (o.code == 0 && std::string_view(format) == "json" && !o.out.empty()) {
          // A record may wrap the answer one level deeper than the reader takes.
          EXPECT_TRUE(base::Json::accept(o.out)) << o.out.substr(0, 200);
        }
        if (o.code != 0) {
          EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
        }
      }
    }
  }
}

// The global flags mean one thing on every command: no command of the tree defines a flag of a
// global flag's name or shorthand, which would take the global one's place there. Only the
// commands that set up a profile take the profile's own settings locally, for the profile they
// write: the same settings under the same names.
TEST_F(RunTest, NoCommandShadowsAGlobalFlag) {
  std::ostringstream out, err;
  app a(BuildInfo{}, out, err);
  std::unique_ptr<cli::Command> root = newRoot(a);
  const std::vector<std::unique_ptr<cli::Flag>>& globals = root->PersistentFlags().All();
  ASSERT_EQ(globals.size(), 8u);
  const std::map<std::string, std::set<std::string>> profileSetters = {
      {"auth enroll", {"api", "profile", "ca-cert"}},
      {"auth login", {"token", "api", "profile", "ca-cert", "insecure"}},
      {"trust", {"ca-cert", "profile"}},
  };
  std::size_t commands = 0;
  cli::Walk(*root, [&](cli::Command& c) {
    if (&c == root.get()) return;
    ++commands;
    const std::string path(base::TrimPrefix(c.CommandPath(), root->Name() + " "));
    const auto setter = profileSetters.find(path);
    for (const cli::Flag* f : c.LocalFlags()) {
      for (const auto& g : globals) {
        if (setter != profileSetters.end() && setter->second.contains(f->name)) continue;
        EXPECT_NE(f->name, g->name) << c.CommandPath();
        if (g->shorthand != cli::kNoShorthand) {
          EXPECT_NE(f->shorthand, g->shorthand) << c.CommandPath() << " --" << f->name;
        }
      }
    }
  });
  EXPECT_GT(commands, 100u);
}

// A command line checks the flags of its own command only, so the whole tree is checked here,
// in each edition's binary: every command, made as a run makes it, has its help flag and no two
// applying flags of one shorthand.
TEST_F(RunTest, EveryCommandsFlagsHaveShorthandsOfTheirOwn) {
  std::ostringstream out, err;
  app a(BuildInfo{}, out, err);
  std::unique_ptr<cli::Command> root = newRoot(a);
  cli::InitDefaults(*root);
  std::size_t commands = 0;
  cli::Walk(*root, [&](cli::Command& c) {
    ++commands;
    EXPECT_NO_THROW(c.AllFlags()) << c.CommandPath();
    EXPECT_NE(c.LookupFlag("help"), nullptr) << c.CommandPath();
  });
  EXPECT_GT(commands, 100u);
}

// Every page of the reference renders under plain groff without a warning: characters outside
// ASCII (the ellipsis of an example, a dash of a usage line) are written as glyph escapes.
TEST_F(RunTest, EveryManPageRendersWithoutAWarning) {
  testing::TempDir dir;
  const Outcome o = Run({"docs", "--format", "man", "--dir", dir.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  std::vector<std::string> args = {"groff", "-man", "-ww", "-z"};
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    args.push_back(entry.path().string());
  }
  ASSERT_GT(args.size(), 100u);
  platform::ProcessOptions run;
  run.argv = std::move(args);
  const platform::ProcessResult groff = platform::RunProcess(base::Context::Background(), run);
  EXPECT_EQ(groff.exitCode, 0);
  EXPECT_EQ(groff.err, "");
  const std::string trust = testing::ReadFile(dir / (W("velx") + "-trust.1"));
  EXPECT_TRUE(base::Contains(trust, "3F:9A:\\[u2026]:C2")) << trust;
}

TEST(NameHintsTest, PutsTheEditionsWordBeforeCommands) {
  std::ostringstream out, err;
  app a(BuildInfo{}, out, err);
  std::unique_ptr<cli::Command> root = newRoot(a);
  cli::InitDefaults(*root);
  struct Case {
    std::string msg;
    std::string selfHosted;  // the hosted edition leaves every message as it is
  };
  const Case cases[] = {
      {"not logged in: run `velx auth login` first",
       "not logged in: run `velx-sh auth login` first"},
      {"try velx vol list, velx rp list or velx help.",
       "try velx-sh vol list, velx-sh rp list or velx-sh help."},
      {"Run 'velx --help' or 'velx <command> --help'.",
       "Run 'velx-sh --help' or 'velx-sh <command> --help'."},
      {"run \"velx config\" now", "run \"velx-sh config\" now"},
      {"velx volume", "velx-sh volume"},
      {"velx bogus is no command", "velx bogus is no command"},
      {"see ~/.velx config", "see ~/.velx config"},
      {"xvelx auth", "xvelx auth"},
      {"velx", "velx"},
      {"velx auth;velx", "velx-sh auth;velx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(nameHints(*root, c.msg), kSelfHostedBuild ? c.selfHosted : c.msg);
  }
}

TEST(UsageMessageTest, Phrases) {
  struct Case {
    const char* msg;
    bool usage;
  };
  const Case cases[] = {
      {"unknown command \"x\" for \"velx\"", true},
      {"unknown flag: --x", true},
      {"unknown shorthand flag: 'x' in -x", true},
      {"flag needs an argument: --api", true},
      {"bad flag syntax: ---x", true},
      {"accepts 1 arg(s), received 2", true},
      {"required flag(s) \"size\" not set", true},
      {"invalid argument \"x\" for \"--n\" flag: bad", true},
      {"requires at least 1 arg(s), only received 0", true},
      {"requires exactly 2 arguments", true},
      {"the volume accepts writes", true},
      {"the volume accepts", false},
      {"unknown output format \"yaml\" (table, json, plain)", false},
      {"cancelled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(isUsageMessage(c.msg), c.usage);
  }
}

TEST(CommandNameTest, LastElementLessLowerCaseExe) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/local/bin/velx", "velx"},
      {"velx-sh", "velx-sh"},
      {"C:/Tools/velx.exe", "velx"},
      {"/opt/VELX.EXE", "VELX.EXE"},
      {"/opt/velx.Exe", "velx.Exe"},
      {"", "velx"},
      {".", "velx"},
      {"./", "velx"},
      {".exe", "velx"},
      {"bin/velx/", "velx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(commandNameOf(c.path), c.name);
  }
}

}  // namespace
}  // namespace velx::cmd

namespace velx::cmd {
namespace {

// A batch echoes a line, and names it when it fails, with its secrets masked as the history
// log masks them; a line without a secret is echoed as typed.
TEST_F(RunTest, BatchEchoesALineMaskedAsTheHistoryMasksIt) {
  const std::string input =
      "config   path\n"
      "velx config path --token tok_SECRET1\n"
      "config path --token=tok_SECRET2 --api https://ann:pa55@cp.example.test\n"
      "config set token tok_SECRET3 --bogus\n";
  const Outcome o = CommandTest::Run({"batch", "--continue"}, input);
  for (const char* secret : {"tok_SECRET1", "tok_SECRET2", "pa55", "tok_SECRET3"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
  }
  auto masked = [](const Args& words) { return base::Join(maskArgs(words), " "); };
  EXPECT_NE(o.out.find("# config   path\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("# velx " + masked({"config", "path", "--token", "tok_SECRET1"}) + "\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("# config path --token=*** --api https://ann:xxxxx@cp.example.test\n"),
            std::string::npos)
      << o.out;
  const std::string failed = "# " + masked({"config", "set", "token", "tok_SECRET3", "--bogus"});
  EXPECT_EQ(failed, "# config set token *** --bogus");
  EXPECT_NE(o.out.find(failed + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find(W("velx: batch line 4 failed (exit 2): ") + failed.substr(2) + "\n"),
            std::string::npos)
      << o.err;
}

}  // namespace
}  // namespace velx::cmd
