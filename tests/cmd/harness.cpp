/*
 * Runs the program's commands inside the test process and compares exit code, output and outgoing
 * calls with what a test expects. CommandTest starts a fake control plane in SetUp and a fake
 * agent on first use, and steers the program to them through environment variables and the saved
 * profile. Run and RunProbe both end in runWith, which builds a fresh app with its own streams for
 * each run. RunCase resets both fakes before a run and inspects their recorded requests after it.
 * Long outputs go through MatchesGolden, which can also rewrite the golden files.
 */
#include "cmd/harness.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <utility>

#include "base/strings.h"
#include "cmd/root.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace velx::testing {
namespace {

namespace fs = std::filesystem;

// Local times print the same on every machine. Set while the program starts, before gtest or
// any test starts a thread (setenv and tzset are not thread-safe).
[[maybe_unused]] const bool kZoneFixed = [] {
  ::setenv("TZ", "ABC-2", 1);
  ::tzset();
  // POSIX zone strings count westward, so "ABC-2" is two hours ahead of UTC and 10:00 UTC prints
  // as 12:00. Nothing reads the value; it lets a namespace-level constant run the two calls.
  return true;
}();

const cmd::BuildInfo kBuild{"1.2.3", "abc", "2026-01-01"};

fs::path goldenPath(std::string_view name) { return fs::path(VELX_CMD_TESTDATA) / name; }

std::optional<std::string> readIfExists(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as missing.
  if (!fs::exists(p, ec)) return std::nullopt;
  return ReadFile(p.string());
}

// Where two texts part: the first line that differs, numbered from 1, shown in both.
std::string firstDifference(std::string_view want, std::string_view got) {
  std::vector<std::string> a = base::Split(want, "\n");
  std::vector<std::string> b = base::Split(got, "\n");
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::string x = i < a.size() ? a[i] : "<no line>";
    std::string y = i < b.size() ? b[i] : "<no line>";
    if (x == y) continue;
    std::ostringstream s;
    s << "line " << (i + 1) << " differs:\n  want: " << ::testing::PrintToString(x)
      << "\n  got:  " << ::testing::PrintToString(y);
    return s.str();
  }
  return "the texts differ";
}

std::string describe(const RecordedRequest& r) {
  std::string s = r.method + " " + r.target;
  if (!r.body.empty()) s += " " + r.body;
  if (r.HasHeader("Content-Type")) s += " [Content-Type: " + r.Header("Content-Type") + "]";
  return s;
}

std::string describe(const Want& w) {
  std::string s = w.method + " " + w.target;
  if (w.body) s += " " + *w.body;
  return s;
}

}  // namespace

// Replaces every lower-case "velx", also inside longer words: "velx-photos" becomes
// "velx-sh-photos", while "Velx" and "VELX_" stay. Apply it once only, as a second pass would find
// "velx" again.
std::string W(std::string_view hosted) {
  return kSelfHosted ? base::ReplaceAll(hosted, "velx", "velx-sh") : std::string(hosted);
}

// Answers call by call and then repeats the last reply: with A and B, three calls get A, B, B. The
// list must not be empty, because size() - 1 would wrap around. The counter sits behind a shared
// pointer, so copies of the route continue one count instead of starting anew.
Route Sequence(std::string method, std::string pattern, std::vector<Reply> replies) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return {std::move(method), std::move(pattern), {},
          [replies = std::move(replies), next](const RecordedRequest&) {
            const std::size_t i = next->fetch_add(1);
            return replies[std::min(i, replies.size() - 1)];
          }};
}

std::string UsageHint() { return W("Run 'velx --help' or 'velx <command> --help'.\n"); }

// Waits shrink to a poll each 10 ms and a deadline of 300 ms, roughly 30 polls, so a test of a
// timeout ends quickly.
cmd::Settings FastSettings() {
  using std::chrono::milliseconds;
  cmd::Settings s;
  s.freeSpacePoll = milliseconds(10);
  s.freeSpaceDeadline = milliseconds(300);
  s.movePoll = milliseconds(10);
  s.moveDeadline = milliseconds(300);
  s.progressWatch = milliseconds(10);
  return s;
}

void CommandTest::SetUp() {
  ProfileEnvTest::SetUp();
  // Points at a path inside the test's temporary folder, so a run does not find an agent that
  // happens to be running on the machine.
  env.Set("VELX_AGENT_SOCKET", tmp / "no-agent.sock");
  m_cp = std::make_unique<FakeControlPlane>();
}

FakeAgent& CommandTest::agent() {
  // Started on first use, and only then does the variable name its socket. A test that never gets
  // here runs without an agent. The reference is valid until StopAgent.
  if (!m_agent) {
    m_agent = std::make_unique<FakeAgent>();
    env.Set("VELX_AGENT_SOCKET", m_agent->Path());
  }
  return *m_agent;
}

void CommandTest::AgentSignedIn(const std::string& email) { agent().SignedIn(email, cp().Base()); }

void CommandTest::AgentSignedOut() { agent().SignedOut(cp().Base()); }

std::function<void(FakeAgent&)> CommandTest::OurAgent(
    std::vector<std::pair<std::string, AgentAnswer>> answers) {
  // The address and the answers are captured by value, so the function can be stored in a case and
  // called later. The control plane must exist already when OurAgent is called.
  return [base = cp().Base(), answers = std::move(answers)](FakeAgent& agent) {
    agent.SignedIn("ann@example.test", base);
    for (const auto& [method, answer] : answers) agent.On(method, answer);
  };
}

void CommandTest::StopAgent() {
  m_agent.reset();
  env.Set("VELX_AGENT_SOCKET", tmp / "no-agent.sock");
}

Route WhoamiRoute(const std::string& email) {
  return {"POST", "/v1/auth/whoami", JsonReply(200, {{"email", email}, {"operator", false}})};
}

void CommandTest::SaveProfile(const std::string& name, const std::string& token,
                              std::optional<bool> op, const std::string& email,
                              const std::string& api) {
  // Loads before it saves, so profiles stored by earlier calls under other names are kept.
  config::File file = config::Load();
  config::Profile p;
  p.APIBase = api.empty() ? cp().Base() : api;
  p.Token = token;
  p.Email = email;
  p.Operator = op;
  file.Set(name, p);
  config::Save(file);
}

void CommandTest::UseEnvironment(const std::string& token) {
  env.Set("VELX_API_BASE", cp().Base()).Set("VELX_TOKEN", token);
}

Outcome CommandTest::Run(const Args& args, std::string_view input, bool terminal) {
  return runWith(args, input, terminal, nullptr);
}

Outcome CommandTest::RunProbe(const Args& args, const std::function<void(cmd::app&)>& probe,
                              std::string_view input, bool terminal) {
  return runWith(args, input, terminal, &probe);
}

Outcome CommandTest::runWith(const Args& args, std::string_view input, bool terminal,
                             const std::function<void(cmd::app&)>* probe) {
  std::ostringstream out, err;
  cmd::app a(kBuild, out, err, cmd::Input::Text(std::string(input), terminal));
  a.settings = settings;
  Outcome o;
  // A null pointer means an ordinary run. An empty function is still a probe: the command is added
  // and does nothing.
  if (probe == nullptr) {
    o.code = cmd::run(a, args);
  } else {
    // This branch does not pass through cmd::run, so the arguments are stored by hand. The probe
    // is then a real subcommand: global flags are parsed before it, and its errors become an exit
    // code and a message as for any other command.
    a.rawArgs = args;
    std::unique_ptr<cli::Command> root = cmd::newRoot(a);
    auto cmd = std::make_unique<cli::Command>("probe", "a command of the test");
    cmd->args = cli::ArbitraryArgs();
    cmd->run = [&](cli::Command&, const cli::Args&) {
      if (*probe) (*probe)(a);
    };
    root->AddCommand(std::move(cmd));
    o.code = cmd::runRoot(a, *root, args);
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

void CommandTest::RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) RunCase(c);
}

void CommandTest::RunCase(const Case& c) {
  SCOPED_TRACE(c.label.empty() ? base::Join(c.args, " ") : c.label);
  cp().ClearRoutes();
  cp().ClearRequests();
  for (const Route& r : c.routes) {
    // A handler takes precedence over a fixed reply.
    if (r.handler) {
      cp().Route(r.method, r.pattern, r.handler);
    } else {
      cp().Route(r.method, r.pattern, r.reply);
    }
  }
  // Even a case without an agent needs this, or it would talk to the one left by the case before.
  StopAgent();
  if (c.agent) c.agent(agent());

  Outcome o = Run(c.args, c.input, c.terminal);
  EXPECT_EQ(o.code, c.code) << "stderr: " << o.err;
  if (c.golden.empty()) {
    EXPECT_EQ(o.out, c.out);
  } else {
    EXPECT_TRUE(MatchesGolden(c.golden, o.out));
  }
  EXPECT_EQ(o.err, c.err);

  // Reads m_agent directly, because agent() would start one just to find that it got no calls.
  std::vector<AgentRequest> calls = m_agent ? m_agent->Requests() : std::vector<AgentRequest>{};
  std::string made;
  for (const auto& r : calls) made += "\n  " + r.line;
  EXPECT_EQ(calls.size(), c.agentCalls.size()) << "agent calls made:" << made;
  for (std::size_t i = 0; i < std::min(calls.size(), c.agentCalls.size()); ++i) {
    EXPECT_EQ(calls[i].method, c.agentCalls[i].method) << "agent call " << i;
    EXPECT_EQ(calls[i].params, c.agentCalls[i].params) << "parameters of " << calls[i].method;
  }

  std::vector<RecordedRequest> got = cp().Requests();
  std::string sent;
  for (const auto& r : got) sent += "\n  " + describe(r);
  // Must stop here on a mismatch, since the loop indexes c.requests by the position in got. The
  // agent loop above is bounded by the shorter list instead and lets the check go on.
  ASSERT_EQ(got.size(), c.requests.size()) << "requests sent:" << sent;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Want& w = c.requests[i];
    const auto& r = got[i];
    EXPECT_EQ(r.method + " " + r.target, w.method + " " + w.target) << "request " << i;
    if (w.body) {
      EXPECT_EQ(r.body, *w.body) << "body of " << describe(w);
    } else {
      // A Want without a body is a demand, not an omission: the request must have neither a body
      // nor a Content-Type.
      EXPECT_EQ(r.body, "") << describe(w) << " has no body";
      EXPECT_FALSE(r.HasHeader("Content-Type")) << describe(w) << " has no Content-Type";
    }
  }
}

::testing::AssertionResult MatchesGolden(std::string_view name, std::string_view got) {
  const fs::path hosted = goldenPath(name);
  // The self-hosted build may have its own version of a golden file beside the hosted one; it
  // exists only where the two outputs differ.
  const fs::path twin = goldenPath(std::string(name) + ".selfhosted");
  std::optional<std::string> hostedText = readIfExists(hosted);

  const char* update = std::getenv("VELX_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::error_code ec;
    fs::create_directories(hosted.parent_path(), ec);
    // Update the hosted build first: the self-hosted one compares with the hosted file on disk,
    // removes its twin when the texts agree and writes it otherwise. In this mode nothing is
    // checked and the result is success.
    if (!kSelfHosted) {
      WriteFile(hosted.string(), std::string(got), 0644);
    } else if (hostedText && *hostedText == got) {
      fs::remove(twin, ec);
    } else {
      WriteFile(twin.string(), std::string(got), 0644);
    }
    return ::testing::AssertionSuccess();
  }

  // A twin wins over the hosted file, and the hosted build never looks at one.
  std::optional<std::string> twinText = kSelfHosted ? readIfExists(twin) : std::nullopt;
  const fs::path& used = twinText ? twin : hosted;
  std::optional<std::string> want = twinText ? twinText : hostedText;
  if (!want) {
    return ::testing::AssertionFailure()
           << "no golden file " << used << " (VELX_UPDATE_GOLDEN=1 writes it)";
  }
  if (*want == got) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << used.string() << ": " << firstDifference(*want, got);
}

// Returns the hosted text in both builds; unlike MatchesGolden it does not look for a twin.
std::string Golden(std::string_view name) { return ReadFile(goldenPath(name).string()); }

}  // namespace velx::testing
