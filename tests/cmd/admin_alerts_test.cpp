// `admin alerts`: the body `set` builds from its flags and files, the refusals before any
// request, the done message, the settings printout, the test report and the event list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using testing::Case;
using testing::JsonReply;
using testing::Route;
using testing::W;
using testing::Want;
using Json = base::Json;

const std::string kAlerts = "/v1/admin/alerts";

class AdminAlertsTest : public testing::CommandTest {
 public:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "tok_op", true, "op@example.test");
  }
};

// The flags follow the three command words in the order given, which matters where a case tests
// typing order. An empty list gives the bare command.
testing::Args setWith(std::vector<std::string> flags) {
  testing::Args args = {"admin", "alerts", "set"};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

// A set that the control plane saves with the given sinks enabled.
Case saved(std::string label, std::vector<std::string> flags, const Json& body,
           const Json& answer = Json::object(), std::string done = "none") {
  // The expected request text is the compact dump of body. The last line depends on answer, not on
  // the flags sent: an empty object enables no sink, hence the default "none".
  return {std::move(label),
          setWith(std::move(flags)),
          {{"PUT", kAlerts, JsonReply(200, answer)}},
          {{"PUT", kAlerts, body.dump()}},
          0,
          "alert settings saved (enabled: " + done + ")\n"};
}

// The files are written before the table because the CA case reads its file back while the table
// is being built.
TEST_F(AdminAlertsTest, SetSendsWhatTheFlagsSay) {
  testing::TempDir dir;
  // The first line ends at the newline and is "pa ss  " plus two CRs. Both CRs go and the two
  // trailing blanks stay, so the password sent is "pa ss  ".
  testing::WriteFile(dir / "password", "pa ss  \r\r\nsecond line\n");
  testing::WriteFile(dir / "dash", "-\n");
  testing::WriteFile(dir / "empty", "");
  // No newline at the end here, so a first line that simply ends with the file has to be read too.
  testing::WriteFile(dir / "community", "public");
  // Three lines, so reading it like a secret would send the BEGIN line alone; the expected ca_pem
  // is the whole text with its last newline.
  testing::WriteFile(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  // An empty value counts as a change for the relay login and the OID base. For paired switches
  // the typing order does not decide: --smtp-disable before --smtp-enable still sends enabled
  // false. Numbers stay text, so "085" keeps its zero. In the case with every section, the answer
  // has webhook and smtp at true and snmp at the text "yes"; the message counts the booleans and
  // lists "smtp, webhook", whatever --snmp-enable asked for.
  const Case cases[] = {
      saved("an empty relay login is sent", {"--smtp-user", ""},
            {{"smtp", {{"username", ""}}}}),
      saved("an empty OID base is sent", {"--snmp-oid-base="}, {{"snmp", {{"oid_base", ""}}}}),
      saved("the first line of a password file, without its CRs, blanks kept",
            {"--smtp-password-file", dir / "password"}, {{"smtp", {{"password", "pa ss  "}}}}),
      saved("a dash clears the password", {"--smtp-password-file", dir / "dash"},
            {{"smtp", {{"password", "-"}}}}),
      saved("an empty secret file", {"--webhook-secret-file", dir / "empty"},
            {{"webhook", {{"secret", ""}}}}),
      saved("the CA file whole", {"--webhook-ca-file", dir / "ca.pem"},
            {{"webhook", {{"ca_pem", testing::ReadFile(dir / "ca.pem")}}}}),
      saved("the second switch of a pair wins, in either order",
            {"--smtp-disable", "--smtp-enable", "--webhook-insecure", "--webhook-verify",
             "--smtp-starttls"},
            {{"smtp", {{"enabled", false}, {"starttls", true}}},
             {"webhook", {{"insecure", false}}}}),
      saved("an event turned on and off ends off",
            {"--event-on", "export.ready", "--event-off", "export.ready", "--event-on",
             "hub.down"},
            {{"events", {{"export.ready", false}, {"hub.down", true}}}}),
      saved("numbers travel as the text typed",
            {"--lag", "1800", "--disk-warn", "085", "--smtp-port", "587"},
            {{"thresholds", {{"lag_s", "1800"}, {"disk_warn_pct", "085"}}},
             {"smtp", {{"port", "587"}}}}),
      saved("every section at once",
            {"--smtp-host", "smtp.example.test", "--snmp-version", "2c", "--snmp-community-file",
             dir / "community", "--webhook-url", "https://hooks.example.test", "--login-failures",
             "5", "--snmp-enable"},
            {{"smtp", {{"host", "smtp.example.test"}}},
             {"snmp", {{"version", "2c"}, {"community", "public"}, {"enabled", true}}},
             {"webhook", {{"url", "https://hooks.example.test"}}},
             {"thresholds", {{"login_failures", "5"}}}},
            {{"webhook", {{"enabled", true}}}, {"snmp", {{"enabled", "yes"}}},
             {"smtp", {{"enabled", true}}}},
            "smtp, webhook"),
      {"json prints the answer",
       setWith({"--lag", "0", "-o", "json"}),
       {{"PUT", kAlerts, JsonReply(200, {{"thresholds", {{"lag_s", 0}}}})}},
       {{"PUT", kAlerts, R"({"thresholds":{"lag_s":"0"}})"}},
       0,
       "{\n  \"thresholds\": {\n    \"lag_s\": 0\n  }\n}\n"},
  };
  RunCases(cases);
}

// Each refusal has to end with code 2 and leave the control plane without a request, so no routes
// are set up.
TEST_F(AdminAlertsTest, SetRefusesBeforeAnyRequest) {
  testing::TempDir dir;
  testing::WriteFile(dir / "community", "public\n");
  const std::string missing = dir / "missing";
  // message is the start of the error text without the program prefix. The rows about files stop
  // after the colon because a reason that the test does not pin down follows it.
  struct Row {
    std::string label;
    testing::Args args;
    std::string message;
  };
  // An empty --smtp-host is dropped, unlike an empty --smtp-user, so alone it changes nothing. In
  // the row on order, --webhook-secret-file is typed first, yet the privacy password file is the
  // one reported; the readable community file there does not stop the command.
  const Row rows[] = {
      {"an empty host alone", setWith({"--smtp-host", ""}),
       "nothing to change: pass at least one flag"},
      {"no flag", setWith({}), "nothing to change: pass at least one flag"},
      {"an unreadable community file",
       setWith({"--snmp-community-file", missing}),
       "cannot read the community file " + missing + ": "},
      {"the first unreadable file in the table's order",
       setWith({"--webhook-secret-file", missing, "--snmp-v3-priv-password-file", missing,
                "--snmp-community-file", dir / "community"}),
       "cannot read the v3 privacy password file " + missing + ": "},
      {"an unreadable CA file", setWith({"--webhook-ca-file", missing}),
       "cannot read " + missing + ": "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    testing::Outcome o = Run(r.args);
    EXPECT_EQ(o.code, 2);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(o.err.rfind(W("velx: ") + r.message, 0), 0u) << o.err;
    EXPECT_TRUE(cp().Requests().empty());
  }
}

// Without a saved token: "nothing to change" needs none, a change does.
class AdminAlertsSignedOutTest : public testing::CommandTest {
 public:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "");
  }
};

// The two exit codes show the order of the checks: an empty host is refused with 2 before the
// token matters, while --lag 5 gets past that check and stops at the missing sign-in with 3.
TEST_F(AdminAlertsSignedOutTest, NothingToChangeComesBeforeTheSignIn) {
  testing::Outcome nothing = Run(setWith({"--smtp-host", ""}));
  EXPECT_EQ(nothing.code, 2);
  EXPECT_EQ(nothing.err, W("velx: nothing to change: pass at least one flag\n"));
  EXPECT_EQ(Run(setWith({"--lag", "5"})).code, 3);
  EXPECT_TRUE(cp().Requests().empty());
}

// The answer mixes the shapes the printout has to take: a port as text, a fractional percentage,
// an empty username, events as booleans and a null section.
TEST_F(AdminAlertsTest, ShowInThreeFormats) {
  cp().Route("GET", kAlerts, JsonReply(200, Json::parse(R"({
    "webhook": {"url": "https://hooks.example.test", "enabled": false, "insecure": false},
    "smtp": {"to": "ops@example.test,it@example.test", "host": "smtp.example.test",
             "port": "587", "enabled": true, "username": ""},
    "thresholds": {"lag_s": 1800, "disk_warn_pct": 85, "disk_crit_pct": 95.5},
    "events": {"hub.down": true, "export.ready": false},
    "snmp": null,
    "updated_at": "2026-03-01T10:00:00Z", "updated_by": "op@example.test"})")));
  for (const char* format : {"table", "plain", "json"}) {
    SCOPED_TRACE(format);
    testing::Outcome o = Run({"admin", "alerts", "show", "-o", format});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(testing::MatchesGolden(std::string("admin_alerts/show.") + format, o.out));
  }
}

TEST_F(AdminAlertsTest, TestReportsEachSink) {
  const Route allOk{"POST", kAlerts + "/test",
                    JsonReply(200, Json::parse(R"({"sent": [
                      {"sink": "smtp", "ok": true, "detail": "250 queued"},
                      {"sink": "webhook", "ok": true, "detail": "204"}]})"))};
  // ok is the text "true" for snmp, not the boolean. It counts as a failure, so the command ends
  // with 1, and the cell shows the text itself where a boolean true shows yes.
  const Route oneFails{"POST", kAlerts + "/test",
                       JsonReply(200, Json::parse(R"({"sent": [
                         {"sink": "smtp", "ok": true, "detail": "250 queued"},
                         {"sink": "snmp", "ok": "true", "detail": "no answer"}]})"))};
  // Without --sink the body asks for "all". A failure does not cut the table short: the rows go to
  // stdout in full and the count to stderr.
  const Case cases[] = {
      {"every sink ok",
       {"admin", "alerts", "test"},
       {allOk},
       {{"POST", kAlerts + "/test", R"({"sink":"all"})"}},
       0,
       "SINK     OK   DETAIL\n"
       "smtp     yes  250 queued\n"
       "webhook  yes  204\n"},
      {"one sink fails: every row, then the count",
       {"admin", "alerts", "test", "--sink", "snmp"},
       {oneFails},
       {{"POST", kAlerts + "/test", R"({"sink":"snmp"})"}},
       1,
       "SINK  OK    DETAIL\n"
       "smtp  yes   250 queued\n"
       "snmp  true  no answer\n",
       "",
       W("velx: 1 sink(s) failed\n")},
  };
  RunCases(cases);
}

TEST_F(AdminAlertsTest, Events) {
  // Results are joined with "; ": a delivered sink is its name alone, a failed one adds FAILED and
  // the detail, giving "smtp; webhook FAILED: timeout". The second event has an empty results list
  // and reads pending.
  const Route some{"GET", kAlerts + "/events", JsonReply(200, Json::parse(R"({"events": [
    {"at": "2026-03-01T10:00:00Z", "event": "hub.down", "severity": "critical",
     "subject": "hub-fra1 is down", "results": [{"sink": "smtp", "ok": true},
     {"sink": "webhook", "ok": false, "detail": "timeout"}]},
    {"at": "2026-03-01T09:00:00Z", "event": "export.ready", "severity": "info",
     "subject": "export 12 is ready", "results": []}]})"))};
  const Route none{"GET", kAlerts + "/events", JsonReply(200, {{"events", Json::array()}})};
  // The request when no --limit is given: the default is 50. Routes name the path without the
  // query, the expected requests include it.
  const Want fifty{"GET", kAlerts + "/events?limit=50"};
  // The sentence for an empty list appears in table format without -q; quiet and plain print
  // nothing and still end with 0.
  const Case cases[] = {
      {"the deliveries",
       {"admin", "alerts", "events", "--limit", "20"},
       {some},
       {{"GET", kAlerts + "/events?limit=20"}},
       0,
       "AT                    EVENT         SEVERITY  SUBJECT             DELIVERY\n"
       "2026-03-01T10:00:00Z  hub.down      critical  hub-fra1 is down    smtp; webhook FAILED: "
       "timeout\n"
       "2026-03-01T09:00:00Z  export.ready  info      export 12 is ready  pending\n"},
      {"none raised", {"admin", "alerts", "events"}, {none}, {fifty}, 0, "nothing raised yet\n"},
      {"none raised, quiet", {"admin", "alerts", "events", "-q"}, {none}, {fifty}, 0, ""},
      {"none raised, plain", {"admin", "alerts", "events", "-o", "plain"}, {none}, {fifty}, 0, ""},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd
