/*
 * Runs an agent in-process against a fake control plane and checks enrolment, sign-out, token
 * renewal and account close. A test scripts the control plane's answers with Route, puts a sign-in
 * and command line profiles in place, and sends a request through call() or runs renewIfDue
 * directly. It then compares the reply with the traces left behind: the recorded requests and
 * their order, the bearer used, the saved token, the config file, the logs and the event on the
 * socket. Store, logs and recorded requests last for a whole test, so a loop over cases must clear
 * or overwrite what the previous pass left.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "agent/agent.h"
#include "api/client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "catrust/catrust.h"
#include "config/config.h"
#include "fake_engine_services.h"
#include "fake_volumes_services.h"
#include "platform/host.h"
#include "serving_agent.h"
#include "support/fake_control_plane.h"
#include "support/test_ca.h"

namespace velx::agent {
namespace {

using base::Json;
using velx::testing::FakeControlPlane;
using velx::testing::JsonReply;
using velx::testing::RecordedRequest;
using velx::testing::Reply;
using velx::testing::TestCA;

// Passes the agent's check of a code's form: the velx- prefix and 14 characters in all, where 12
// are enough and 11 are refused.
constexpr const char* kCode = "velx-ABCD-2345";

// The first label of the host name, so "pc.example.com" gives "pc". Without a dot, find returns
// npos and substr keeps the whole name. Enrolment sends this form, and the desktop token's label
// is built from it.
std::string host() {
  std::string name = platform::Hostname();
  return name.substr(0, name.find('.'));
}

// A full enrolment answer: one token for the agent and one for the command line, with the
// account's details beside them. Only the desktop token has an id and an expiry here; 41 is also
// the id signedIn() uses.
Json enrolAnswer() {
  return {{"desktop", {{"token", "velx_dtok"}, {"id", 41}, {"expires_at", "2024-04-01T00:00:00Z"}}},
          {"cli", {{"token", "velx_ctok"}}},
          {"email", "ann@example.com"},
          {"tenant_name", "acme"},
          {"is_admin", true}};
}

Reply noContent() { return Reply{204, "", {}, {}}; }

// "METHOD target" of each request, in arrival order.
std::vector<std::string> sent(const FakeControlPlane& cp) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : cp.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// An agent whose configured address is cp's, with fake engine and volumes, called without a
// socket; a connection of its own receives its events.
class AuthTest : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    agent = makeAgent(cp.Base());
  }

  // Builds an agent on the fixture's store, fakes and logs, and subscribes one end of a new socket
  // pair to its events. The other end replaces peer, so after a second call nextEvent() reads the
  // new agent's events and no longer the old one's.
  std::unique_ptr<Agent> makeAgent(const std::string& api) {
    Environment e;
    e.clock = &clock;
    e.engine = engine;
    e.volumes = volumes;
    e.closeLog = closeLines.logger();
    Options opts;
    opts.APIBase = api;
    opts.UserAgent = "velx-agent/test";
    auto a = New(store, lines.logger(), opts, e);
    int sv[2];
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a pointer cannot do.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a->subscribe(std::make_shared<subscriber>(platform::Fd(sv[0]), std::chrono::seconds(5)));
    // Each end has one owner: the subscriber holds sv[0] and peer holds sv[1], and the reset
    // closes the end kept from an earlier agent.
    peer.reset(sv[1]);
    return a;
  }

  // Hands the request straight to Handle with no connection, then encodes and parses the response,
  // so that tests compare what a client would read. It returns the error object or the result
  // without saying which; a test tells them apart by their members.
  Json call(std::string method, Json params = Json::object()) {
    Request req{"2.0", 1, std::move(method), std::move(params)};
    Json reply =
        base::ParseJSON(encodeResponse(agent->Handle(base::Context::Background(), nullptr, req)));
    return reply.contains("error") ? reply["error"] : reply["result"];
  }

  // The next event, or null when none comes.
  Json nextEvent(std::chrono::milliseconds wait = testing::kPatience) {
    return testing::nextLineJson(peer.get(), wait);
  }

  static Json refusal(int code, const std::string& message) {
    return {{"code", code}, {"message", message}};
  }

  // The sign-in most tests start from: token id 41, not an administrator, no pinned authority. An
  // empty expires stands for a token without an expiry, which renewal leaves alone.
  SavedToken signedIn(const std::string& api, const std::string& expires = "") {
    return {"velx_dtok", 41, "ann@example.com", "acme", false, api, expires, ""};
  }
  // Sets the store and the agent's session together, since the tests read both afterwards. It
  // sends no request and puts no event on the socket, so the first event a test reads comes from
  // the call under test.
  void signIn(const SavedToken& t) {
    store->saved = t;
    agent->setSession(t);
  }

  // The command line's top-level profile, and its "desktop" profile made current, both of the
  // sign-in's account and address; "work" belongs to another control plane.
  void seedProfiles(const std::string& api) {
    config::Update([&](config::File& f) {
      f.APIBase = api;
      f.Token = "velx_ctok";
      // Differs from the sign-in's address only in letter case, so a sign-out that clears this
      // profile must compare accounts without regard to case.
      f.Email = "Ann@Example.com";
      f.Current = "desktop";
      f.Profiles["desktop"].APIBase = api;
      // A different token from the top-level one, so that a whoami handler can tell from the
      // bearer which profile is being asked about.
      f.Profiles["desktop"].Token = "velx_ctok2";
      f.Profiles["desktop"].Email = "ann@example.com";
      f.Profiles["work"].APIBase = "https://work.example";
      f.Profiles["work"].Token = "velx_wtok";
    });
  }

  FakeControlPlane cp;
  base::FakeClock clock;
  std::shared_ptr<testing::memoryStore> store = std::make_shared<testing::memoryStore>();
  std::shared_ptr<testing::FakeEngineServices> engine =
      std::make_shared<testing::FakeEngineServices>();
  std::shared_ptr<testing::FakeVolumesServices> volumes =
      std::make_shared<testing::FakeVolumesServices>();
  testing::logLines lines, closeLines;
  platform::Fd peer;
  // Declared last and so destroyed first: the agent was given the plain address of clock, which
  // must outlive it.
  std::unique_ptr<Agent> agent;
};

// The first pass enrols with a bare code against the configured address and an empty config, and
// the command line's token lands in "default". The second finds another account's token at the
// top, so the new one goes into a "desktop" profile that becomes current.
TEST_F(AuthTest, EnrolsByCodeOrLinkAndSignsInBothPrograms) {
  struct Case {
    const char* label;
    bool link;
    std::string topToken;  // the command line's top-level token before
    std::string wantProfile;
  };
  for (const Case& c :
       {Case{"code", false, "", "default"},
        Case{"link, another account's token at the top", true, "velx_other", "desktop"}}) {
    SCOPED_TRACE(c.label);
    // Each pass starts with no config file; otherwise the first pass's address and email would
    // still be there when the second picks a profile.
    std::filesystem::remove_all(cliDir());
    if (!c.topToken.empty()) config::Update([&](config::File& f) { f.Token = c.topToken; });
    cp.ClearRequests();
    cp.Route("POST", "/v1/auth/enroll", JsonReply(200, enrolAnswer()));
    // A link carries its address, so the configured one is not used.
    if (c.link) agent = makeAgent("http://127.0.0.1:1");
    // The link has blanks around it, which are accepted; a bare code with a blank in front is
    // refused in the parameter test below.
    const std::string code =
        c.link ? "  vellumix://enroll?code=" + std::string(kCode) + "&api=" + cp.Base() + " "
               : kCode;

    EXPECT_EQ(call("auth.enroll", {{"code", code}}), Json({{"email", "ann@example.com"},
                                                           {"tenant", "acme"},
                                                           {"is_admin", true},
                                                           {"api", cp.Base()},
                                                           {"cli_profile", c.wantProfile},
                                                           {"cli_config", config::Path().string()},
                                                           {"ca_pinned", false}}));
    const auto requests = cp.Requests();
    // Fatal, because the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /v1/auth/enroll");
    EXPECT_EQ(requests[0].Json(),
              Json({{"code", kCode}, {"hostname", host()}, {"kinds", {"desktop", "cli"}}}));
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));

    // The account's fields come from the server's answer, the address from the one actually used.
    // The last field, ca_cert, is empty because no authority was pinned.
    const SavedToken want{"velx_dtok", 41,        "ann@example.com",      "acme",
                          true,        cp.Base(), "2024-04-01T00:00:00Z", ""};
    EXPECT_EQ(store->saved, want);
    ASSERT_TRUE(agent->current());
    EXPECT_EQ(agent->current()->Token, "velx_dtok");

    config::File f = config::Load();
    config::Profile p = *f.Get(c.wantProfile);
    EXPECT_EQ(p.Token, "velx_ctok");
    EXPECT_EQ(p.APIBase, cp.Base());
    EXPECT_EQ(p.Email, "ann@example.com");
    EXPECT_EQ(p.Operator, std::optional<bool>(true));
    // The token that was there first must survive: f.Token is still velx_other, and only Current
    // moves to the new profile.
    if (c.wantProfile == "desktop") {
      EXPECT_EQ(f.Current, "desktop");
      EXPECT_EQ(f.Token, c.topToken);
    }

    Json event = nextEvent();
    EXPECT_EQ(event["event"], "auth.changed");
    // Writing and parsing the status puts it through the same text form as the event, so the two
    // compare by content.
    EXPECT_EQ(event["result"], base::ParseJSON(base::WriteJSON(agent->authStatus())));
  }
}

// The new enrolment is requested first and the old token revoked after it, so the old sign-in is
// given up only once the server has answered. A revocation answered with 500 does not undo the new
// sign-in; it leaves a log line.
TEST_F(AuthTest, EnrollingAgainSignsTheOldSignInOutFirst) {
  for (int revokeStatus : {204, 500}) {
    SCOPED_TRACE(revokeStatus);
    cp.ClearRequests();
    SavedToken old = signedIn(cp.Base());
    // Token, id and email all differ from the new sign-in's, so the DELETE's path, its bearer and
    // the log line each show which sign-in they concern.
    old.token = "velx_old";
    old.token_id = 7;
    old.email = "bob@example.com";
    signIn(old);
    cp.Route("POST", "/v1/auth/enroll", JsonReply(200, enrolAnswer()));
    cp.Route("DELETE", "/v1/auth/tokens/*", JsonReply(revokeStatus, {{"detail", "busy"}}));

    EXPECT_EQ(call("auth.enroll", {{"code", kCode}})["email"], "ann@example.com");
    EXPECT_EQ(sent(cp), (std::vector<std::string>{"POST /v1/auth/enroll",
                                                  "DELETE /v1/auth/tokens/7?self=1"}));
    EXPECT_EQ(cp.Requests().back().Header("Authorization"), "Bearer velx_old");
    EXPECT_EQ(agent->current()->Token, "velx_dtok");
    EXPECT_EQ(store->saved.token, "velx_dtok");
  }
  // Matches the line up to its last colon only, as the cause of the failure follows there.
  EXPECT_NE(lines.all().find(base::Sprintf(
                "re-enrol: the previous sign-in (bob@example.com at %s) could not be revoked: ",
                cp.Base())),
            std::string::npos)
      << lines.all();
}

// Every case must fail on its parameters alone. The loop never clears the recorded requests, so
// the single check after it covers all the cases, as do the checks that no token was saved and no
// config file written.
TEST_F(AuthTest, RefusesBadParametersBeforeSendingAnything) {
  const std::string base = cp.Base();
  struct Case {
    const char* label;
    Json params;
    Json want;
  };
  // In the first case the refusal quotes the call's plain http address, which shows that it
  // overrides the link's https one and that a fingerprint is accepted only with https. %61 is an
  // escaped "a", so %61pi would decode to a second spelling of api. %ZZ is not hexadecimal, and
  // %FF decodes to a byte that is never valid UTF-8. vlx-ABCD-23456 has 14 characters, so its
  // prefix alone rules it out.
  const Case cases[] = {
      {"a link whose call passes api: the call's address, the link's fingerprint",
       {{"code", "vellumix-selfhosted://enroll?code=velx-ABCD-2345&api=https://link.example&ca=" +
                     std::string(64, 'a')},
        {"api", base}},
       refusal(-32002, base::Sprintf("%q is not an https address", base))},
      {"link without code",
       {{"code", "vellumix://enroll?api=" + base}},
       refusal(-32602, "that is not an enrolment code")},
      {"link to another host",
       {{"code", "vellumix://login?code=velx-ABCD-2345"}},
       refusal(-32602, "that is not an enrolment link")},
      {"link that does not parse",
       {{"code", "vellumix://enr oll?code=velx-ABCD-2345"}},
       refusal(-32602, "that is not an enrolment link")},
      // A link that two readers could take two ways goes nowhere.
      {"a key given twice",
       {{"code", "vellumix://enroll?code=velx-ABCD-2345&api=http://a.example&api=" + base}},
       refusal(-32602, "that enrolment link is ambiguous (a key is given twice): ask for a new one")},
      {"a fingerprint given twice",
       {{"code", "vellumix://enroll?code=velx-ABCD-2345&ca=" + std::string(64, 'a') + "&ca=" +
                     std::string(64, 'b') + "&api=" + base}},
       refusal(-32602, "that enrolment link is ambiguous (a key is given twice): ask for a new one")},
      {"an escaped key",
       {{"code", "vellumix://enroll?code=velx-ABCD-2345&%61pi=" + base}},
       refusal(-32602, "that enrolment link is ambiguous (a key is escaped): ask for a new one")},
      {"a malformed escape before a second address",
       {{"code", "vellumix://enroll?code=velx-ABCD-2345&api=http://a.example/%ZZ&api=" + base}},
       refusal(-32602, "that enrolment link is ambiguous (an escape is malformed): ask for a new one")},
      {"an escape that is not UTF-8",
       {{"code", "vellumix://enroll?code=velx-ABCD-2345&api=" + base + "/%FF"}},
       refusal(-32602, "that enrolment link is ambiguous (an escape is malformed): ask for a new one")},
      {"a semicolon",
       {{"code", "vellumix://enroll?code=velx-ABCD-2345&api=http://a.example;x&api=" + base}},
       refusal(-32602, "that enrolment link is ambiguous (it holds a \";\"): ask for a new one")},
      {"11 characters",
       {{"code", "velx-ABCDEF"}},
       refusal(-32602, "that is not an enrolment code")},
      {"a blank in front",
       {{"code", " velx-ABCD-2345"}},
       refusal(-32602, "that is not an enrolment code")},
      {"another prefix",
       {{"code", "vlx-ABCD-23456"}},
       refusal(-32602, "that is not an enrolment code")},
      {"not a fingerprint",
       {{"code", kCode}, {"ca_fingerprint", std::string(63, 'a')}},
       refusal(-32602, "that is not a certificate fingerprint (SHA-256, 64 hex digits)")},
      {"an address with a user part",
       {{"code", kCode}, {"api", "https://ann@127.0.0.1:1"}},
       refusal(-32602, "that is not an enrolment address")},
      {"an address of another scheme",
       {{"code", kCode}, {"api", "ftp://127.0.0.1:1"}},
       refusal(-32602, "that is not an enrolment address")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call("auth.enroll", c.params), c.want);
  }
  EXPECT_TRUE(cp.Requests().empty());
  EXPECT_EQ(store->saved, SavedToken{});
  EXPECT_FALSE(std::filesystem::exists(config::Path()));

  // Exactly 12 characters is a code.
  cp.Route("POST", "/v1/auth/enroll", JsonReply(200, enrolAnswer()));
  // Five characters of prefix and seven after it, one more than the refused velx-ABCDEF; a second
  // dash is not required.
  EXPECT_EQ(call("auth.enroll", {{"code", "velx-ABCDEFG"}})["email"], "ann@example.com");
  EXPECT_EQ(cp.Requests()[0].Json()["code"], "velx-ABCDEFG");
}

// The desktop part is usable, but cli is a bare string where an object with a token is expected.
// Half an answer counts as none: neither the store nor the session takes the desktop token.
TEST_F(AuthTest, AnswerWithoutBothTokensSignsNothingIn) {
  cp.Route("POST", "/v1/auth/enroll",
           JsonReply(200, {{"desktop", {{"token", "velx_dtok"}}}, {"cli", "velx_ctok"}}));
  EXPECT_EQ(call("auth.enroll", {{"code", kCode}}),
            refusal(-32002, "the server returned no tokens"));
  EXPECT_FALSE(agent->current());
  EXPECT_EQ(store->saved, SavedToken{});
}

// Four calls with the same code walk through the cases: the authority cannot be fetched, it
// differs from the expected fingerprint, it is described for the user to confirm, and it is
// confirmed and pinned. Only the last one may send the enrolment request.
TEST_F(AuthTest, AnAuthorityNothingTrustsIsDescribedThenPinnedWithConsent) {
  FakeControlPlane tls(FakeControlPlane::Scheme::kHttps);
  const std::string address = tls.Base();
  // Parsed from the same PEM the control plane will offer, to give the expected fingerprint,
  // subject and expiry.
  const catrust::CA ca = catrust::Parse(TestCA::Shared().caPem());
  tls.Route("POST", "/v1/auth/enroll", JsonReply(200, enrolAnswer()));

  // Before it offers its authority, the control plane can only be named.
  tls.Route("GET", "/dl/velx-ca.pem", Reply{404, "not here", {}, {}});
  Json err = call("auth.enroll", {{"code", kCode}, {"api", address}});
  EXPECT_EQ(err["code"], -32002);
  // Compares only the beginning, because the reason for the failed fetch follows inside the
  // parentheses.
  EXPECT_TRUE(std::string(err["message"])
                  .starts_with(base::Sprintf(
                      "nothing on this computer trusts %s's certificate, and its authority could "
                      "not be fetched (",
                      address)))
      << err;

  tls.Route("GET", "/dl/velx-ca.pem", Reply{200, TestCA::Shared().caPem(), {}, {}});
  // 64 hex digits, so it passes the check of form and fails only when compared with the authority
  // the server offers.
  const std::string other(64, 'a');
  EXPECT_EQ(call("auth.enroll", {{"code", kCode}, {"api", address}, {"ca_fingerprint", other}}),
            refusal(-32002, base::Sprintf("the certificate authority %s offers (%s) is not the one "
                                          "expected (%s); the address is wrong, or the control "
                                          "plane's authority changed",
                                          address, catrust::Display(ca.Fingerprint),
                                          catrust::Display(other))));
  // A refused authority leaves nothing on disk, not even the directory for pins.
  EXPECT_FALSE(std::filesystem::exists(stateDir() / "ca"));

  err = call("auth.enroll", {{"code", kCode}, {"api", address}});
  // A code of its own, unlike the -32002 of the two failures above: the caller can go on by
  // showing data to the user and calling again with the fingerprint.
  EXPECT_EQ(err["code"], -32004);
  EXPECT_EQ(err["message"],
            base::Sprintf("%s signs with its own certificate authority (%s). Compare its "
                          "fingerprint with the one on the control plane's Download page before "
                          "trusting it.",
                          address, ca.Subject));
  const Json data = err["data"];
  // The five members compared below and cause, whose wording is left open, make six; the count
  // catches a member added unnoticed.
  EXPECT_EQ(data.size(), 6u) << data;
  EXPECT_EQ(data["api"], address);
  EXPECT_EQ(data["fingerprint"], ca.Fingerprint);
  EXPECT_EQ(data["display"], catrust::Display(ca.Fingerprint));
  EXPECT_EQ(data["subject"], ca.Subject);
  EXPECT_EQ(data["not_after"], base::FormatRFC3339(ca.NotAfter));
  EXPECT_FALSE(std::string(data["cause"]).empty());
  // The code is held back until the authority is accepted: after three calls the server has seen
  // no enrolment request.
  EXPECT_TRUE(tls.Requests("POST", "/v1/auth/enroll").empty());
  EXPECT_EQ(store->saved, SavedToken{});

  // Sending back the fingerprint just described is the consent; the agent then pins the authority
  // and enrols in the same call.
  const Json done = call(
      "auth.enroll", {{"code", kCode}, {"api", address}, {"ca_fingerprint", data["fingerprint"]}});
  EXPECT_EQ(done["ca_pinned"], true) << done;
  const std::string pin = catrust::PinPath(stateDir(), address).string();
  EXPECT_EQ(base::ReadFile(pin), ca.PEM);
  // The saved sign-in and the command line's config both name the one pinned file, whose path
  // depends on the state directory and the address.
  EXPECT_EQ(store->saved.ca_cert, pin);
  EXPECT_EQ(config::Load().CACert, pin);
  EXPECT_EQ(tls.Requests("POST", "/v1/auth/enroll").size(), 1u);
}

TEST_F(AuthTest, SignOutRevokesAndForgetsTheAccountsTokens) {
  // With no sign-in the call still succeeds, and the missing "revoked" member shows that there was
  // nothing to revoke.
  EXPECT_EQ(call("auth.signout"), Json({{"signed_in", false}}));

  signIn(signedIn(cp.Base()));
  seedProfiles(cp.Base());
  // Read before the sign-out, since current() is null after it and the path could no longer be
  // reached.
  const std::filesystem::path offline = agent->current()->Client->OfflineDir;
  base::MkdirAll(offline);
  base::WriteFile(offline / "kept.json", "{}");
  // Answers by bearer: 42 for the top-level token, 41 for the profile's. As 41 is also the
  // session's token id, the agent can see that both are the same token. The email's capitals again
  // call for a comparison that ignores case.
  cp.Route("POST", "/v1/auth/whoami", [](const RecordedRequest& r) {
    const bool top = r.Header("Authorization") == "Bearer velx_ctok";
    return JsonReply(200, {{"email", "ANN@example.com"}, {"token_id", top ? 42 : 41}});
  });
  cp.Route("DELETE", "/v1/auth/tokens/*", noContent());

  EXPECT_EQ(call("auth.signout"), Json({{"signed_in", false}, {"revoked", true}}));
  // The "desktop" profile's token is the desktop token itself: revoked once, as the agent's.
  EXPECT_EQ(sent(cp), (std::vector<std::string>{"POST /v1/auth/whoami", "POST /v1/auth/whoami",
                                                "DELETE /v1/auth/tokens/42",
                                                "DELETE /v1/auth/tokens/41?self=1"}));
  // Both revocations use the desktop token, so its own must come last: once revoked, it could not
  // authorise the other.
  for (const RecordedRequest& r : cp.Requests("DELETE", "/v1/auth/tokens/*")) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer velx_dtok");
  }
  EXPECT_FALSE(agent->current());
  EXPECT_EQ(store->saved, SavedToken{});
  EXPECT_FALSE(std::filesystem::exists(offline));
  config::File f = config::Load();
  // The top-level profile loses its token but keeps address and email. The named profile is
  // removed whole, and Current, which pointed to it, is emptied.
  EXPECT_EQ(f.Token, "");
  EXPECT_EQ(f.APIBase, cp.Base());
  EXPECT_EQ(f.Email, "Ann@Example.com");
  EXPECT_EQ(f.Current, "");
  EXPECT_FALSE(f.Profiles.contains("desktop"));
  EXPECT_EQ(f.Profiles.at("work").Token, "velx_wtok");
  Json event = nextEvent();
  EXPECT_EQ(event["event"], "auth.changed");
  EXPECT_EQ(event["result"], Json({{"signed_in", false}, {"api", cp.Base()}}));
}

TEST_F(AuthTest, SignOutByWhatTheRevocationGets) {
  // The %s stays open here because the stopped control plane's address is known only inside the
  // loop, where Sprintf fills it in.
  const std::string note =
      "%s could not be reached, so this computer forgot its sign-in without revoking it there. "
      "If that control plane still exists, revoke the token \"desktop:" +
      host() + "\" on its Tokens page.";
  struct Case {
    const char* label;
    int status;  // of the revocation; 0: the control plane is down
    Json want;
  };
  const Case cases[] = {
      {"down", 0, {{"signed_in", false}, {"revoked", false}, {"note", note}}},
      {"already revoked", 401, {{"signed_in", false}, {"revoked", true}}},
      {"refused", 500, refusal(-32000, "the database is down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<FakeControlPlane> down;
    std::string api = cp.Base();
    // Starting a control plane and stopping it again yields a well-formed address where nothing
    // answers any more.
    if (c.status == 0) {
      down.emplace();
      api = down->Base();
      down.reset();
    }
    signIn(signedIn(api));
    seedProfiles(api);
    // Serves the 401 and 500 cases. In the down case whoami cannot be reached either, and the
    // command line's token is dropped all the same.
    cp.Route("POST", "/v1/auth/whoami", JsonReply(200, {{"email", "ann@example.com"}}));
    // With status 0 this route is never used, as api then points to the stopped control plane and
    // not to cp.
    cp.Route("DELETE", "/v1/auth/tokens/*",
             JsonReply(c.status, {{"detail", "the database is down"}}));

    Json want = c.want;
    if (want.contains("note")) want["note"] = base::Sprintf(std::string(want["note"]), api);
    Json got = call("auth.signout");
    // Removes a member the expected replies do not list, so that the rest can be compared as a
    // whole.
    got.erase("status");
    EXPECT_EQ(got, want);
    // The command line's tokens of the account are gone whatever the revocation got.
    EXPECT_EQ(config::Load().Token, "");
    // Only a refusal from a control plane that answers keeps the sign-in, so the user can try
    // again. A 401 counts as revoked, and an unreachable server must not hold the computer to its
    // sign-in.
    EXPECT_EQ(agent->current() != nullptr, c.status == 500);
    EXPECT_EQ(store->saved.token, c.status == 500 ? "velx_dtok" : "");
  }
  EXPECT_NE(lines.all().find("signout: "), std::string::npos);
  EXPECT_NE(lines.all().find("unreachable ("), std::string::npos);
}

// The config gives Ann's email for the top-level token, but whoami says it is Bob's, and the
// server's word decides: token 50 is neither revoked nor removed. The "desktop" profile's token 43
// is Ann's and differs from the session's 41, so it gets a revocation of its own.
TEST_F(AuthTest, SignOutLeavesAProfileWhoseTokenIsAnotherAccounts) {
  signIn(signedIn(cp.Base()));
  seedProfiles(cp.Base());
  cp.Route("POST", "/v1/auth/whoami", [](const RecordedRequest& r) {
    if (r.Header("Authorization") == "Bearer velx_ctok") {
      return JsonReply(200, {{"email", "bob@example.com"}, {"token_id", 50}});
    }
    return JsonReply(200, {{"email", "ann@example.com"}, {"token_id", 43}});
  });
  cp.Route("DELETE", "/v1/auth/tokens/*", noContent());

  EXPECT_EQ(call("auth.signout")["revoked"], true);
  EXPECT_TRUE(cp.Requests("DELETE", "/v1/auth/tokens/50").empty());
  EXPECT_EQ(cp.Requests("DELETE", "/v1/auth/tokens/43").size(), 1u);
  config::File f = config::Load();
  EXPECT_EQ(f.Token, "velx_ctok");
  EXPECT_FALSE(f.Profiles.contains("desktop"));
}

// The limit is inclusive: a token with exactly seven days left is renewed, one with eight is not.
// An expired token is still tried, while an empty or unreadable expiry means no renewal.
TEST_F(AuthTest, RenewsTheDesktopTokenInItsLastWeek) {
  // Taken from the clock the agent uses, so the seven-day case lies exactly on the limit.
  const base::TimePoint now = clock.Now();
  struct Case {
    const char* label;
    std::string expires;
    bool renews;
  };
  const Case cases[] = {
      {"8 days ahead", base::FormatRFC3339(now + std::chrono::hours(24 * 8)), false},
      {"7 days ahead", base::FormatRFC3339(now + std::chrono::hours(24 * 7)), true},
      {"expired", base::FormatRFC3339(now - std::chrono::hours(1)), true},
      {"never expires", "", false},
      {"does not parse", "next spring", false},
  };
  cp.Route("POST", "/v1/auth/tokens",
           JsonReply(
               200, {{"token", "velx_dtok2"}, {"id", 77}, {"expires_at", "2024-06-01T00:00:00Z"}}));
  // Notes which token the session holds at the moment the old one is revoked. It must already be
  // the new one, or requests made meanwhile would carry a token that is being withdrawn.
  std::vector<std::string> tokenAtRevoke;
  cp.Route("DELETE", "/v1/auth/tokens/*", [&](const RecordedRequest&) {
    tokenAtRevoke.push_back(agent->current()->Token);
    return noContent();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cp.ClearRequests();
    tokenAtRevoke.clear();
    signIn(signedIn(cp.Base(), c.expires));
    agent->renewIfDue(base::Context::Background());
    if (!c.renews) {
      EXPECT_TRUE(cp.Requests().empty());
      EXPECT_EQ(agent->current()->Token, "velx_dtok");
      continue;
    }
    EXPECT_EQ(sent(cp),
              (std::vector<std::string>{"POST /v1/auth/tokens", "DELETE /v1/auth/tokens/41"}));
    const auto requests = cp.Requests();
    EXPECT_EQ(requests[0].Json(), Json({{"label", "desktop:" + host()}, {"expires_in_days", 90}}));
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer velx_dtok");
    // The new token revokes the old one, so the path has no self=1, unlike a sign-out, where a
    // token revokes itself.
    EXPECT_EQ(requests[1].Header("Authorization"), "Bearer velx_dtok2");
    EXPECT_EQ(tokenAtRevoke, std::vector<std::string>{"velx_dtok2"});
    // Only token, id and expiry change; account, tenant, administrator flag and address carry over
    // from the old sign-in.
    const SavedToken want{"velx_dtok2", 77,        "ann@example.com",      "acme",
                          false,        cp.Base(), "2024-06-01T00:00:00Z", ""};
    EXPECT_EQ(store->saved, want);
    EXPECT_EQ(agent->current()->TokenID, 77);
  }
  EXPECT_NE(lines.all().find("renewed the desktop token (41 -> 77)"), std::string::npos);
  // A renewal tells no one.
  EXPECT_EQ(nextEvent(std::chrono::milliseconds(0)), Json());

  // A failed renewal keeps the sign-in.
  cp.Route("POST", "/v1/auth/tokens", JsonReply(500, {{"detail", "try later"}}));
  // Expiring at this very moment, the token is due, so the renewal is attempted and meets the 500.
  signIn(signedIn(cp.Base(), base::FormatRFC3339(now)));
  agent->renewIfDue(base::Context::Background());
  EXPECT_EQ(agent->current()->Token, "velx_dtok");
  EXPECT_EQ(store->saved.token, "velx_dtok");
  EXPECT_NE(lines.all().find("renewal: "), std::string::npos);
}

// Sign-out and renewal must not overlap. If the sign-out ran on the old session, it would revoke
// 41 and leave the freshly issued 77 valid.
TEST_F(AuthTest, ASignOutDuringARenewalWaitsAndRevokesTheRenewedToken) {
  signIn(signedIn(cp.Base(), base::FormatRFC3339(clock.Now())));
  Reply renewed =
      JsonReply(200, {{"token", "velx_dtok2"}, {"id", 77}, {"expires_at", "2024-06-01T00:00:00Z"}});
  // Holds the renewal's answer back long enough for the sign-out to start while the request is
  // still open.
  renewed.delay = std::chrono::milliseconds(500);
  cp.Route("POST", "/v1/auth/tokens", renewed);
  cp.Route("DELETE", "/v1/auth/tokens/*", noContent());

  std::thread renewal([&] { agent->renewIfDue(base::Context::Background()); });
  // Makes sure the renewal has reached the server before the sign-out is called; otherwise the
  // sign-out could come first and leave nothing to renew.
  ASSERT_TRUE(cp.WaitForRequests(1));
  const Json out = call("auth.signout");
  renewal.join();

  EXPECT_EQ(out, Json({{"signed_in", false}, {"revoked", true}}));
  EXPECT_EQ(sent(cp), (std::vector<std::string>{"POST /v1/auth/tokens", "DELETE /v1/auth/tokens/41",
                                                "DELETE /v1/auth/tokens/77?self=1"}));
  EXPECT_EQ(cp.Requests().back().Header("Authorization"), "Bearer velx_dtok2");
  EXPECT_FALSE(agent->current());
  EXPECT_EQ(store->saved, SavedToken{});
}

// Closing lists the volumes, forgets and detaches those drives, removes their appliances, and only
// then asks for the close and signs out. One drive and one appliance are set to fail, which is
// logged and stops nothing.
TEST_F(AuthTest, AccountCloseCleansUpClosesThenSignsOut) {
  EXPECT_EQ(call("account.close"),
            refusal(-32001, "this computer is not signed in (auth.enroll first)"));

  signIn(signedIn(cp.Base()));
  cp.Route("GET", "/v1/volumes",
           JsonReply(200, Json::array({{{"id", 3}, {"name", "Photos"}},
                                       {{"id", 4}, {"name", "docs"}},
                                       {{"id", 5}, {"name", ""}}})));
  // photos matches the volume Photos despite its case, and Photos-view-20250601 counts as a view
  // of it. -view-docs would be a view of the volume with the empty name, which is skipped, and
  // music belongs to no volume, so both stay mounted.
  volumes->mounts = Json::array({{{"name", "photos"}, {"fstype", "smb"}},
                                 {{"name", "Photos-view-20250601"}, {"fstype", "smb"}},
                                 {{"name", "docs"}, {"fstype", "iscsi"}},
                                 {{"name", "-view-docs"}, {"fstype", "smb"}},
                                 {{"name", "music"}, {"fstype", "smb"}}});
  volumes->detachFails = {"docs"};
  // The entry without a container name is passed over, and a stopped appliance is removed just
  // like a running one.
  engine->appliances =
      base::OrderedJson::array({{{"container", "velx-photos"}, {"status", "running"}},
                                {{"container", ""}},
                                {{"container", "velx-docs"}, {"status", "exited"}}});
  engine->removeFails = {"velx-docs"};
  bool cleanedFirst = false;
  cp.Route("POST", "/v1/account/close", [&](const RecordedRequest&) {
    // The handler answers the agent's request from the fake server's side, so it takes the
    // engine's lock before reading the list.
    std::lock_guard lock(engine->mu);
    // Two, because the fake also records the removal of velx-docs, which fails.
    cleanedFirst = engine->removed.size() == 2;
    return JsonReply(200, {{"closed", true}, {"recovery_key", "ABCDE"}});
  });
  cp.Route("DELETE", "/v1/auth/tokens/*", noContent());

  // The number given as reason shows that the parameters are passed on as they came, without a
  // check of their types.
  const Json params = {{"confirm", "ann@example.com"}, {"reason", 7}};
  EXPECT_EQ(call("account.close", params), Json({{"closed", true}, {"recovery_key", "ABCDE"}}));
  EXPECT_TRUE(cleanedFirst);
  // Drives are forgotten under the control plane's id and spelling, but detached under the name
  // they are mounted with. docs is forgotten even though its detach fails.
  EXPECT_EQ(volumes->forgotten,
            (std::vector<std::pair<std::int64_t, std::string>>{{3, "Photos"}, {4, "docs"}}));
  EXPECT_EQ(volumes->detached,
            (std::vector<Json>{
                {{"name", "photos"}}, {{"name", "Photos-view-20250601"}}, {{"name", "docs"}}}));
  EXPECT_EQ(engine->removed,
            (std::vector<Json>{{{"container", "velx-photos"}}, {{"container", "velx-docs"}}}));
  EXPECT_EQ(sent(cp), (std::vector<std::string>{"GET /v1/volumes", "POST /v1/account/close",
                                                "DELETE /v1/auth/tokens/41?self=1"}));
  EXPECT_EQ(cp.Requests("POST", "/v1/account/close")[0].Json(), params);
  EXPECT_FALSE(agent->current());
  const std::string logged = closeLines.all();
  EXPECT_NE(logged.find("close: docs stays mounted: the drive is in use"), std::string::npos);
  EXPECT_NE(logged.find("close: appliance velx-docs stays: the container is busy"),
            std::string::npos);
  // The clean-up's messages go to the close log alone, not to the agent's ordinary one.
  EXPECT_EQ(lines.all().find("close: "), std::string::npos);
}

// Without the list the agent cannot tell which drives and appliances belong to the account, so it
// touches none of them and still closes the account. The failed sign-out afterwards is only
// logged: the reply reports the close, and the sign-in stays.
TEST_F(AuthTest, AccountCloseStillClosesWhenTheVolumesCannotBeListed) {
  signIn(signedIn(cp.Base()));
  volumes->mounts = Json::array({{{"name", "photos"}}});
  engine->appliances = base::OrderedJson::array({{{"container", "velx-photos"}}});
  cp.Route("GET", "/v1/volumes", JsonReply(500, {{"detail", "the database is down"}}));
  cp.Route("POST", "/v1/account/close", JsonReply(200, {{"closed", true}}));
  cp.Route("DELETE", "/v1/auth/tokens/*", JsonReply(500, {{"detail", "no"}}));

  EXPECT_EQ(call("account.close"), Json({{"closed", true}}));
  EXPECT_TRUE(volumes->detached.empty());
  EXPECT_TRUE(engine->removed.empty());
  // A call without parameters still sends an empty object as its body.
  EXPECT_EQ(cp.Requests("POST", "/v1/account/close")[0].Json(), Json::object());
  const std::string logged = closeLines.all();
  EXPECT_NE(logged.find("close: could not list the volumes to unmount: "), std::string::npos);
  // The close went through; the sign-out that followed it did not.
  EXPECT_NE(logged.find("account closed, but this computer's sign-out failed: "),
            std::string::npos);
  EXPECT_TRUE(agent->current());
}

TEST_F(AuthTest, AccountCloseCleansUpWithTheRealSeamsOnAComputerWithoutTheEngine) {
  // Engine, volumes and clock stay unset, so New has to supply its own; makeAgent() would install
  // the fakes. No subscriber is attached to this agent.
  Environment e;
  e.closeLog = closeLines.logger();
  Options opts;
  opts.APIBase = cp.Base();
  agent = New(store, lines.logger(), opts, e);
  signIn(signedIn(cp.Base()));
  cp.Route("GET", "/v1/volumes", JsonReply(200, Json::array({{{"id", 3}, {"name", "photos"}}})));
  cp.Route("POST", "/v1/account/close", JsonReply(200, {{"closed", true}}));
  cp.Route("DELETE", "/v1/auth/tokens/*", noContent());

  EXPECT_EQ(call("account.close"), Json({{"closed", true}}));
  EXPECT_FALSE(agent->current());
  // Nothing is mounted and the appliance list answers an empty list, so no step fails.
  EXPECT_EQ(closeLines.all(), "");
}

}  // namespace
}  // namespace velx::agent
