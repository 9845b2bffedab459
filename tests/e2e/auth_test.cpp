// The sign-in commands as processes, in both editions, against a fake control plane; profile
// tokens go to the file credential store under the test's VELLUMIX_DATA_DIR.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/strings.h"
#include "e2e/signed_in.h"
#include "support/test_ca.h"

namespace velx {
namespace {

namespace fs = std::filesystem;
using testing::Edition;
using testing::FakeControlPlane;
using testing::JsonReply;
using testing::ProgramResult;
using testing::Reply;
using testing::TestCA;
using Json = nlohmann::json;

// Checks each command from the outside: most tests script the server's answers, run the program
// through velx(), then compare exit code, output, recorded requests and what is left on disk. The
// basic fixture gives every test a working version and whoami answer, and a test calls Route again
// to replace one. A second fixture derives from it to repeat the setup over HTTPS with a private
// authority. Saved profiles and recorded requests carry over from one run to the next inside a
// test, so the order of the steps matters. Expected messages go through word() or W(), because the
// command's name differs between the editions.
const Json kWhoami = {{"email", "a@example.test"}, {"tenant_name", "acme"}, {"tenant_id", 3}};

// Enrolment is expected to send the host name up to its first dot: "lab.example.test" gives "lab".
// Without a dot, find returns npos and substr keeps the whole name.
std::string shortHostname() {
  // Zero-filled, with one byte held back in the call below, so the name stays terminated even if
  // gethostname cuts it short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string host = name;
  return host.substr(0, host.find('.'));
}

class AuthE2ETest : public testing::SignedInE2ETest {
 protected:
  // The scheme is a parameter so that a derived fixture can have the server speak HTTPS; the
  // routes below are then registered on whichever server was started.
  explicit AuthE2ETest(FakeControlPlane::Scheme scheme = FakeControlPlane::Scheme::kHttp)
      : SignedInE2ETest(scheme) {
    // The server claims the edition of the program under test, so login gets past its edition
    // check unless a test replaces this route.
    server.Route("GET", "/v1/version", JsonReply(200, {{"edition", edition()}}));
    server.Route("POST", "/v1/auth/whoami", JsonReply(200, kWhoami));
  }
};

TEST_P(AuthE2ETest, LoginSavesTheTrimmedTokenOnceTheControlPlaneAcceptedIt) {
  // The slash after the address and the blanks around the token are there to be removed: the
  // checks below expect the bare server.Base() and "velx_good".
  ProgramResult r = velx({"auth", "login", "--api", server.Base() + "/"}, " velx_good \n");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "logged in as a@example.test (tenant acme) against " + server.Base() +
                       "; saved to " + configPath() + "\n");
  EXPECT_EQ(r.err, "");
  std::vector<testing::RecordedRequest> asked = server.Requests("POST", "/v1/auth/whoami");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer velx_good");
  EXPECT_EQ(server.Requests("GET", "/v1/version").size(), 1u);

  EXPECT_EQ(storedToken(), "velx_good");
  // The token belongs in the credential store alone; the config file must not contain it anywhere.
  EXPECT_EQ(configText().find("velx_good"), std::string::npos);
  // No boolean is_admin in the answer: the operator flag stays unknown.
  EXPECT_EQ(stored(), Json({{"api_base", server.Base()}, {"email", "a@example.test"}}));

  // JSON output is the whoami answer; an answer without an e-mail names the tenant.
  server.Route("POST", "/v1/auth/whoami",
               JsonReply(200, {{"tenant_name", "acme"}, {"is_admin", false}}));
  // Without --api the address comes from the profile saved by the first login. This answer carries
  // is_admin as false, so "operator" is now stored as false, which differs from being absent.
  r = velx({"auth", "login", "--token", "velx_two", "-o", "json"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Json::parse(r.out), Json({{"tenant_name", "acme"}, {"is_admin", false}}));
  EXPECT_EQ(stored()["operator"], false);
  // With no e-mail in the answer, the tenant's name appears twice, once in place of the address.
  r = velx({"auth", "login", "--token", "velx_two"});
  EXPECT_TRUE(base::HasPrefix(r.out, "logged in as acme (tenant acme) against ")) << r;
}

TEST_P(AuthE2ETest, LoginAsksForTheTokenAtATerminal) {
  // Built by hand instead of through velx(), because stdin has to be a pseudo-terminal here. The
  // data folder must then be set explicitly, or storedToken() would not find the token.
  testing::ProgramOptions options;
  options.home = home.path();
  options.env["VELLUMIX_DATA_DIR"] = home / "data";
  options.stdinMode = testing::Stdin::kPty;
  // Pairs the prompt to wait for with the text typed in reply.
  options.script = {{"API token (hidden): ", "velx_typed\n"}};
  ProgramResult r = testing::RunProgram(testing::ProgramPath(GetParam(), word()),
                                        {"auth", "login", "--api", server.Base()}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out.find("velx_typed"), std::string::npos) << r;  // not echoed
  // A terminal turns "\n" into "\r\n" on output. The leading pair shows that the message starts on
  // a line of its own, although the typed Enter was not echoed.
  EXPECT_NE(r.out.find("\r\nlogged in as a@example.test"), std::string::npos) << r;
  EXPECT_EQ(storedToken(), "velx_typed");
}

TEST_P(AuthE2ETest, BadInputIsRefusedBeforeAnythingIsSentOrRead) {
  // A profiles file that cannot be read: each refusal comes before it is read.
  saveConfig(Json::object());
  testing::WriteFile(configPath(), "not JSON");
  struct Case {
    const char* label;
    Args args;
    std::string input;
    std::string err;
  };
  // Each input misses by one property. A blank line trims to no token. The link's code is long
  // enough, but its host is ENROLL in capitals. "velx-ABCDEF" is one character short of the 12
  // accepted in the enrolment test. "velx_abcdefghijkl" has 17 characters but an underscore where
  // a code has a hyphen.
  const Case cases[] = {
      {"no token",
       {"auth", "login"},
       " \n",
       "no token given (paste it, pass --token, or pipe it on stdin)"},
      {"link with another host",
       {"auth", "enroll", "vellumix://ENROLL?code=velx-ABCDEFGH"},
       "",
       "that is not an enrolment code or link"},
      {"code of 11 characters",
       {"auth", "enroll", "velx-ABCDEF"},
       "",
       "that is not an enrolment code or link"},
      {"an API token",
       {"auth", "enroll", "velx_abcdefghijkl"},
       "",
       "that is not an enrolment code or link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProgramResult r = velx(c.args, c.input);
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.err, word() + ": " + c.err + "\n");
  }
  // Covers all the cases at once: not even the version request may go out.
  EXPECT_TRUE(server.Requests().empty());

  // With the broken file gone, its absence after the run shows that a refused address creates no
  // profile.
  fs::remove(configPath());
  ProgramResult r = velx({"auth", "login", "--token", "velx_t", "--api", "ftp://cp"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, word() + ": --api \"ftp://cp\": must be a full http:// or https:// URL\n");
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_P(AuthE2ETest, ARefusedLoginKeepsItsExitCodeAndTheFile) {
  // The saved address lets the logins below run without --api, and the old e-mail and token are
  // what a failed login must leave alone.
  signIn({{"api_base", server.Base()}, {"email", "old@example.test"}}, "velx_old");
  const std::string before = configText();
  struct Case {
    int status;
    int exitCode;
    std::string cause;
  };
  // A 401 prints a fixed text and drops the server's "no", while 403 and 404 append that detail.
  // Both 401 and 403 end with exit code 3; 404 has its own, 4.
  const Case cases[] = {
      {401, 3, W("not authorised: the token is missing, revoked or wrong (run `velx auth login`)")},
      {403, 3, "forbidden: no"},
      {404, 4, "not found: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Route("POST", "/v1/auth/whoami", JsonReply(c.status, {{"detail", "no"}}));
    ProgramResult r = velx({"auth", "login", "--token", "velx_bad"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(r.err, word() + ": login failed: " + c.cause + "\n");
    // Compares the raw text, so even a rewrite with equal values but another layout would fail.
    EXPECT_EQ(configText(), before);
    EXPECT_EQ(storedToken(), "velx_old");
  }
}

TEST_P(AuthE2ETest, LoginTalksOnlyToAControlPlaneOfItsEdition) {
  const std::string hostedRefused =
      "this is the self-hosted velx; that control plane is the hosted service "
      "(vellumix.example). Install the velx from vellumix.example for it";
  const std::string selfHostedRefused =
      "that control plane is a self-hosted Velx; this velx is built for the hosted service. "
      "Install velx-sh, the self-hosted command, from your control plane's download page";
  struct Case {
    const char* label;
    Reply version;
    std::string refusal;  // "" when login goes on
  };
  // The edition is compared without regard to blanks and case, as " Hosted " shows. An answer
  // without an edition counts as hosted, so the self-hosted program refuses it. A version route
  // that answers 404 stops neither edition.
  const Case cases[] = {
      {"hosted", JsonReply(200, {{"edition", " Hosted "}}), selfHosted() ? hostedRefused : ""},
      {"no edition", JsonReply(200, Json::object()), selfHosted() ? hostedRefused : ""},
      {"self-hosted", JsonReply(200, {{"edition", "selfhosted"}}),
       selfHosted() ? "" : selfHostedRefused},
      {"no answer", JsonReply(404, {{"detail", "no"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A case that succeeds leaves a config file behind; without this, the next refusal would fail
    // its check that no file exists.
    fs::remove_all(cfgDir());
    server.Route("GET", "/v1/version", c.version);
    ProgramResult r = velx({"auth", "login", "--token", "velx_t", "--api", server.Base()});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(storedToken(), "velx_t");
    } else {
      EXPECT_EQ(r.exitCode, 2) << r;
      EXPECT_EQ(r.err, word() + ": " + c.refusal + "\n");
      EXPECT_FALSE(fs::exists(configPath()));
    }
  }

  // Drops what the loop recorded, so that the emptiness check below speaks for the last run alone.
  server.ClearRequests();
  ProgramResult r =
      velx({"auth", "login", "--token", "velx_t", "--api", "https://api.vellumix.example/"});
  if (selfHosted()) {
    // The address itself is enough for this refusal; no version answer is involved.
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.err,
              "velx-sh: api.vellumix.example is the hosted service; this is the "
              "self-hosted velx-sh and does not talk to it\n");
    EXPECT_TRUE(server.Requests().empty());
  } else {
    EXPECT_NE(r.exitCode, 2) << r;  // the hosted edition tries it (and finds nobody there)
  }
}

TEST_P(AuthE2ETest, LoginChoosesTheProfileItWrites) {
  // Another profile is current: its settings are the start, the default profile receives the
  // token and becomes current.
  saveConfig(
      {{"current_profile", "lab"},
       {"download_base", "https://dl.example.test"},
       {"profiles", {{"lab", {{"api_base", server.Base()}, {"email", "lab@example.test"}}}}}});
  ProgramResult r = velx({"auth", "login", "--token", "velx_t"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // The address is taken over from "lab" because no --api was given. The missing current_profile
  // key means that the default profile is current.
  EXPECT_EQ(stored(),
            Json({{"api_base", server.Base()},
                  {"download_base", "https://dl.example.test"},
                  {"email", "a@example.test"},
                  {"profiles",
                   {{"lab", {{"api_base", server.Base()}, {"email", "lab@example.test"}}}}}}));
  EXPECT_EQ(storedToken(), "velx_t");
  EXPECT_EQ(storedToken("lab"), std::nullopt);

  // A new name starts from the default profile's settings and becomes current.
  r = velx({"auth", "login", "--token", "velx_n", "--profile", "new"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(stored()["current_profile"], "new");
  // Address and e-mail sit in the new profile, while download_base stays at the top level and is
  // not copied into it.
  EXPECT_EQ(stored()["profiles"]["new"],
            Json({{"api_base", server.Base()}, {"email", "a@example.test"}}));
  EXPECT_EQ(storedToken("new"), "velx_n");
  EXPECT_EQ(storedToken(), "velx_t");

  // VELX_INSECURE holds for the run only; --insecure is saved. Either way the warning shows.
  const std::string warning = word() + ": warning: TLS verification is off (--insecure)\n";
  // The third argument of velx() adds environment variables for this one run. The warning follows
  // the setting and not the scheme: this server speaks plain HTTP.
  r = velx({"auth", "login", "--token", "velx_i", "--profile", "new"}, "",
           {{"VELX_INSECURE", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, warning);
  EXPECT_FALSE(stored()["profiles"]["new"].contains("insecure"));
  r = velx({"auth", "login", "--token", "velx_i", "--profile", "new", "--insecure"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(stored()["profiles"]["new"]["insecure"], true);
}

TEST_P(AuthE2ETest, WhoamiShowsTheIdentityAndRemembersIt) {
  // Called without a token, signIn stores "velx_saved", which the later checks in this and other
  // tests rely on.
  signIn({{"api_base", server.Base()},
          {"email", "old@example.test"},
          {"download_base", "https://dl.example.test"}});
  const Json answer = {{"email", "b@example.test"},
                       {"tenant_name", "acme"},
                       {"tenant_id", 3},
                       {"is_admin", true},
                       {"purchased_capacity_bytes", 1500000000000},
                       {"token_id", 7}};
  server.Route("POST", "/v1/auth/whoami", JsonReply(200, answer));

  // Under VELX_TOKEN the saved profile is not the one that answered: the file stays.
  const std::string before = configText();
  ProgramResult r = velx({"auth", "whoami", "-o", "json"}, "", {{"VELX_TOKEN", "velx_env"}});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Json::parse(r.out), answer);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer velx_env");
  EXPECT_EQ(configText(), before);

  // The identity is the command's result, so -q does not suppress it. Capacity is shown in decimal
  // units: 1500000000000 bytes divided by 10^12 is 1.5 TB.
  r = velx({"auth", "whoami", "-q"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "email:    b@example.test\n"
            "tenant:   acme (id 3)\n"
            "operator: yes\n"
            "capacity: 1.5 TB\n"
            "api:      " +
                server.Base() +
                "\n"
                "profile:  default\n");
  // From the answer only the e-mail and the operator flag are saved; tenant, capacity and token id
  // are shown or passed on but not kept.
  EXPECT_EQ(stored(), Json({{"api_base", server.Base()},
                            {"download_base", "https://dl.example.test"},
                            {"email", "b@example.test"},
                            {"operator", true}}));
  EXPECT_EQ(storedToken(), "velx_saved");

  // The profile's settings remain, which shows that being logged in depends on the token. The exit
  // code is 3, as for a token the server rejects.
  fs::remove(tokenFile("default"));
  r = velx({"auth", "whoami"});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.err, W("velx: not logged in: run `velx auth login` first\n"));
}

TEST_P(AuthE2ETest, LogoutForgetsTheTokenAndKeepsTheRest) {
  const Json profile = {{"api_base", "http://127.0.0.1:1"},  // nobody listens: no request is made
                        {"download_base", "https://dl.example.test"},
                        {"email", "a@example.test"},
                        {"operator", false}};
  signIn(profile);
  ProgramResult r = velx({"auth", "logout"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, W("logged out of profile default (revoke the token with `velx auth token "
                     "revoke` if it should stop working everywhere)\n"));
  // Address, e-mail and even a false operator flag survive, so a later login can start from them.
  EXPECT_EQ(stored(), profile);
  EXPECT_EQ(storedToken(), std::nullopt);

  // A profile named in VELX_PROFILE must exist.
  r = velx({"auth", "logout"}, "", {{"VELX_PROFILE", "gone"}});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_TRUE(base::HasPrefix(r.err, word() + ": no profile named \"gone\"")) << r;
}

TEST_P(AuthE2ETest, LogoutExpireRevokesTheTokenInUse) {
  signIn({{"api_base", server.Base()}});
  // The profile does not hold the token's id, so --expire first asks whoami for it and then
  // deletes by that id.
  server.Route("POST", "/v1/auth/whoami", JsonReply(200, {{"token_id", 7}}));
  server.Route("DELETE", "/v1/auth/tokens/*", Reply{204, "", {}, {}});

  // Without --yes and with no terminal to ask at, the command stops with exit code 5 before it
  // deletes anything on either side.
  ProgramResult r = velx({"auth", "logout", "--expire"});
  EXPECT_EQ(r.exitCode, 5) << r;
  EXPECT_EQ(r.err, word() +
                       ": Revoke this computer's token? Everything on this computer that uses "
                       "it stops working. (add --yes to confirm non-interactively)\n");
  EXPECT_TRUE(server.Requests("DELETE", "/v1/auth/tokens/*").empty());
  EXPECT_EQ(storedToken(), "velx_saved");

  r = velx({"auth", "logout", "--expire", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "logged out of profile default; this computer's token is revoked\n");
  std::vector<testing::RecordedRequest> deleted = server.Requests("DELETE", "/v1/auth/tokens/*");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].target, "/v1/auth/tokens/7?self=1");
  // The request is authorised by the very token it revokes, so the local copy may be removed only
  // after the server has answered.
  EXPECT_EQ(deleted[0].Header("Authorization"), "Bearer velx_saved");
  EXPECT_EQ(storedToken(), std::nullopt);

  // Signs in again, since the run above removed the token. This time whoami gives no token_id, so
  // nothing can be revoked and the local token has to stay.
  signIn({{"api_base", server.Base()}});
  server.Route("POST", "/v1/auth/whoami", JsonReply(200, {{"email", "a@example.test"}}));
  r = velx({"auth", "logout", "--expire", "--yes"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, W("velx: this server does not say which token is in use (token_id); revoke it "
                     "by id with `velx auth token revoke`\n"));
  EXPECT_EQ(storedToken(), "velx_saved");
}

TEST_P(AuthE2ETest, LogoutPurgeRemovesTheFileAndEveryToken) {
  signIn({{"api_base", server.Base()}, {"profiles", {{"lab", {{"api_base", server.Base()}}}}}});
  // Passes the current settings back unchanged, so that this call merely adds a token for "lab"
  // beside the default one.
  signIn(stored(), "velx_lab", "lab");
  ProgramResult r = velx({"auth", "logout", "--purge"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "removed " + configPath() + "\n");
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(storedToken("lab"), std::nullopt);
  // Purging alone is local work; the server hears about it only when --expire is added, as below.
  EXPECT_TRUE(server.Requests().empty());

  signIn({{"api_base", server.Base()}});
  // The id is a string here and a number in the test above; both forms must end up in the path the
  // same way.
  server.Route("POST", "/v1/auth/whoami", JsonReply(200, {{"token_id", "12"}}));
  server.Route("DELETE", "/v1/auth/tokens/*", Reply{204, "", {}, {}});
  r = velx({"auth", "logout", "--expire", "--purge", "-y", "-o", "json"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Json::parse(r.out), Json({{"ok", true}}));
  // at(0) throws when no request was recorded, which fails the test cleanly, where [0] on an empty
  // vector would be undefined behaviour.
  EXPECT_EQ(server.Requests("DELETE", "/v1/auth/tokens/*").at(0).target,
            "/v1/auth/tokens/12?self=1");
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_EQ(storedToken(), std::nullopt);
}

TEST_P(AuthE2ETest, EnrolmentTradesACodeForAToken) {
  const Json enrolled = {
      {"cli", {{"token", "velx_cli"}}}, {"email", "c@example.test"}, {"tenant_name", "acme"}};
  server.Route("POST", "/v1/auth/enroll", JsonReply(200, enrolled));
  saveConfig({{"current_profile", "lab"}, {"profiles", {{"lab", {{"api_base", "https://lab"}}}}}});

  // A bare code of 12 characters, into the default profile: current_profile stays.
  ProgramResult r = velx({"auth", "enroll", " velx-ABCDEFG ", "--api", server.Base()});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "this computer is signed in as c@example.test (tenant acme) against " +
                       server.Base() + "; token saved to " + configPath() + "\n");
  std::vector<testing::RecordedRequest> asked = server.Requests("POST", "/v1/auth/enroll");
  ASSERT_EQ(asked.size(), 1u);
  // The blanks around the code are gone, and the body names the computer and the kind of token
  // wanted.
  EXPECT_EQ(asked[0].Json(),
            Json({{"code", "velx-ABCDEFG"}, {"hostname", shortHostname()}, {"kinds", {"cli"}}}));
  EXPECT_FALSE(asked[0].HasHeader("Authorization"));
  EXPECT_EQ(stored()["current_profile"], "lab");
  // This answer has no is_admin, yet enrolment stores false, whereas login leaves the flag out in
  // the same situation.
  EXPECT_EQ(stored()["operator"], false);
  EXPECT_EQ(stored()["api_base"], server.Base());
  EXPECT_EQ(storedToken(), "velx_cli");

  // A link in the other edition's scheme, in a fresh folder: the link names the address; a
  // named target becomes current. JSON output is the answer without the token.
  fs::remove_all(cfgDir());
  // Also shows two allowances for links: a slash after "enroll", and a code as short as "XYZ",
  // since the length rule for bare codes does not apply to them.
  const std::string scheme = selfHosted() ? "vellumix" : "vellumix-selfhosted";
  r = velx({"auth", "enroll", scheme + "://enroll/?code=XYZ&api=" + server.Base(), "--profile",
            "corp", "-o", "json"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // Only the token is cut from the output; its "cli" object stays, now empty.
  EXPECT_EQ(Json::parse(r.out),
            Json({{"cli", Json::object()}, {"email", "c@example.test"}, {"tenant_name", "acme"}}));
  EXPECT_EQ(server.Requests("POST", "/v1/auth/enroll").back().Json()["code"], "XYZ");
  EXPECT_EQ(stored()["current_profile"], "corp");
  EXPECT_EQ(stored()["profiles"]["corp"]["api_base"], server.Base());
  EXPECT_EQ(storedToken("corp"), "velx_cli");

  // No token in the answer: nothing is saved.
  fs::remove_all(cfgDir());
  // A 200 status alone is not success: without a token the run fails before any file is written.
  server.Route("POST", "/v1/auth/enroll", JsonReply(200, {{"cli", Json::object()}}));
  r = velx({"auth", "enroll", "velx-ABCDEFG", "--api", server.Base()});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, word() + ": the server returned no CLI token\n");
  EXPECT_FALSE(fs::exists(configPath()));

  server.Route("POST", "/v1/auth/enroll", JsonReply(404, {{"detail", "unknown code"}}));
  r = velx({"auth", "enroll", "velx-ABCDEFG", "--api", server.Base()});
  EXPECT_EQ(r.exitCode, 4) << r;
  EXPECT_EQ(r.err, word() + ": enrolment failed: not found: unknown code\n");
}

TEST_P(AuthE2ETest, EnrolCodesAndPasswords) {
  // Making a code needs a signed-in user, so this ends with exit code 3 and the request is never
  // sent.
  ProgramResult r = velx({"auth", "enroll-code", "--api", server.Base()});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_TRUE(server.Requests("POST", "/v1/auth/enroll-codes").empty());

  signIn({{"api_base", server.Base()}});
  server.Route("POST", "/v1/auth/enroll-codes",
               JsonReply(200, {{"code", "velx-1234-5678"},
                               {"link", "vellumix://enroll?code=velx-1234-5678"},
                               {"expires_at", "2026-12-27T10:00:00Z"}}));
  r = velx({"auth", "enroll-code", "--label", "laptop"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "code: velx-1234-5678\nlink: vellumix://enroll?code=velx-1234-5678\n(valid "
            "until 2026-12-27T10:00:00Z, one use; on the other computer: " +
                word() + " auth enroll <code>, or open the link once Vellumix is installed)\n");
  EXPECT_EQ(server.Requests("POST", "/v1/auth/enroll-codes").at(0).Json(),
            Json({{"label", "laptop"}}));

  server.Route("POST", "/v1/auth/password", JsonReply(200, {{"sessions_ended", 2}}));
  // With piped input the first line is the current password and the second the new one.
  r = velx({"auth", "password"}, "old\nnew\n");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "password changed; 2 other browser(s) signed out\n");
  EXPECT_EQ(server.Requests("POST", "/v1/auth/password").at(0).Json(),
            Json({{"current", "old"}, {"new", "new"}}));

  testing::WriteFile(home / "empty.txt", "\n");
  r = velx({"auth", "password", "--current-file", home / "empty.txt"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, word() + ": " + (home / "empty.txt") + " is empty\n");
  // The single request is the successful change above; the file holding just a newline counts as
  // empty and stops the command before it sends one.
  EXPECT_EQ(server.Requests("POST", "/v1/auth/password").size(), 1u);
}

// Runs every AuthE2ETest case once per edition. A derived fixture is a suite of its own and needs
// its own instantiation, so these cases are not repeated over HTTPS.
INSTANTIATE_TEST_SUITE_P(Editions, AuthE2ETest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         testing::EditionName);

// Enrolment against a control plane that signs with an authority of its own.
class AuthHTTPSE2ETest : public AuthE2ETest {
 protected:
  AuthHTTPSE2ETest() : AuthE2ETest(FakeControlPlane::Scheme::kHttps) {
    // The file comes from the same server whose certificate this authority signed, so the download
    // cannot vouch for itself; the fingerprint in the link is what it is checked against.
    server.Route(
        "GET", "/dl/velx-ca.pem",
        Reply{200, TestCA::Shared().caPem(), {{"Content-Type", "application/x-pem-file"}}, {}});
    server.Route("POST", "/v1/auth/enroll",
                 JsonReply(200, {{"cli", {{"token", "velx_cli"}}},
                                 {"email", "c@example.test"},
                                 {"is_admin", true},
                                 {"tenant_name", "acme"}}));
  }

  // Gets the expected value from the openssl tool, independently of the program under test. Its
  // output has the form "name=AA:BB:...", and the part after the equals sign is kept.
  std::string fingerprintPairs() {
    ProgramResult r = testing::RunProgram(
        "openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", TestCA::Shared().caFile()});
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_EQ(r.exitCode, 0) << r;
    return std::string(base::TrimSpace(r.out.substr(r.out.find('=') + 1)));
  }
  fs::path pinPath() const {
    const std::string hostPort = server.Base().substr(std::string("https://").size());
    return cfgDir() / "ca" / base::ReplaceAll(hostPort, ":", "_").append(".pem");
  }
  // The ca value is the authority's SHA-256 as 64 hex digits without colons.
  std::string link(const std::string& ca) const {
    const std::string scheme = selfHosted() ? "vellumix-selfhosted" : "vellumix";
    return scheme + "://enroll?code=velx-ABCDEFG&api=" + server.Base() + "&ca=" + ca;
  }
};

TEST_P(AuthHTTPSE2ETest, TheLinksFingerprintPinsTheAuthority) {
  const std::string pairs = fingerprintPairs();
  // The link carries the digits without colons, while the message printed below shows them in
  // colon-separated pairs.
  ProgramResult r = velx({"auth", "enroll", link(base::ReplaceAll(pairs, ":", ""))});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "trusting Velx Test CA (SHA-256 " + pairs + ") for " + server.Base() + "\n");
  EXPECT_EQ(testing::ReadFile(pinPath()), TestCA::Shared().caPem());
  EXPECT_EQ(server.Requests("POST", "/v1/auth/enroll").size(), 1u);
  // The profile records the pinned copy's path, so later commands can find the same authority.
  EXPECT_EQ(stored(), Json({{"api_base", server.Base()},
                            {"ca_cert", pinPath().string()},
                            {"email", "c@example.test"},
                            {"operator", true}}));
  EXPECT_EQ(storedToken(), "velx_cli");
}

TEST_P(AuthHTTPSE2ETest, AGivenAuthorityFileIsUsedAsItIs) {
  testing::WriteFile(home / "ca.pem", TestCA::Shared().caPem());
  // 64 times "a" does not match the real authority, yet enrolment succeeds: a file given with
  // --ca-cert takes precedence, and nothing is downloaded.
  ProgramResult r = velx({"auth", "enroll", link(std::string(64, 'a')), "--ca-cert", "ca.pem"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(server.Requests("GET", "/dl/velx-ca.pem").empty());
  // The relative "ca.pem" is saved as a full path, so the profile does not depend on the folder a
  // later command is run from.
  EXPECT_EQ(stored()["ca_cert"], home / "ca.pem");

  // A fresh folder, the address from --api.
  fs::remove_all(cfgDir());
  r = velx({"auth", "enroll", "velx-ABCDEFG", "--api", server.Base(), "--ca-cert", "ca.pem"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(storedToken(), "velx_cli");
}

TEST_P(AuthHTTPSE2ETest, WithoutTheAuthorityTheAdviceIsToTrustIt) {
  // Neither a fingerprint nor a file is given, so the server's certificate cannot be verified. The
  // run must fail, name the trust command with this address and leave no profile behind.
  ProgramResult r = velx({"auth", "enroll", "velx-ABCDEFG", "--api", server.Base()});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_TRUE(base::HasPrefix(r.err, word() + ": enrolment failed: ")) << r;
  EXPECT_NE(r.err.find("run `" + word() + " trust " + server.Base() + "`"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(configPath()));
}

INSTANTIATE_TEST_SUITE_P(Editions, AuthHTTPSE2ETest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         testing::EditionName);

}  // namespace
}  // namespace velx
