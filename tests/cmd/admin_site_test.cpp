#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using testing::Args;
using testing::Case;
using testing::JsonReply;
using testing::Reply;
using testing::Route;
using testing::W;
using testing::Want;
using Json = base::Json;

const std::string kNoToken = W("velx: not logged in: run `velx auth login` first\n");

class SiteTest : public testing::CommandTest {
 public:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "tok_op", true, "op@example.test");
  }

  // A file in the test's folder holding text; its path.
  std::string File(const std::string& name, const std::string& text) {
    testing::WriteFile(tmp / name, text);
    return tmp / name;
  }
};

TEST_F(SiteTest, Settings) {
  const Json listed = Json::parse(R"({"settings": [
      {"key": "session_idle_minutes_default", "value": 60, "default": 60, "minimum": 0,
       "maximum": 1440, "readonly": false, "updated_at": "2026-01-02T03:04:05Z"},
      {"key": "max_volumes_per_tenant", "value": 0, "default": 0, "minimum": 0},
      {"key": "site_name", "value": "Acme", "readonly": true}]})");
  const Route list{"GET", "/v1/admin/settings", JsonReply(200, listed)};
  const Json one = Json::parse(R"({"zeta": 1, "updated_by": "op@example.test", "value": 60,
      "key": "session_idle_minutes_default", "maximum": 1440, "minimum": 0, "default": 60,
      "readonly": false, "updated_at": null})");
  const Case cases[] = {
      {"every setting; one without limits shows -", {"admin", "settings", "get"}, {list},
       {{"GET", "/v1/admin/settings"}}, 0,
       "KEY                           VALUE  DEFAULT  RANGE   READONLY  UPDATED\n"
       "session_idle_minutes_default  60     60       0-1440  no        2026-01-02T03:04:05Z\n"
       "max_volumes_per_tenant        0      0        0-                \n"
       "site_name                     Acme            -       yes       \n"},
      {"an empty list prints the heads", {"admin", "settings", "get"},
       {{"GET", "/v1/admin/settings", JsonReply(200, {{"settings", Json::array()}})}},
       {{"GET", "/v1/admin/settings"}}, 0, "KEY  VALUE  DEFAULT  RANGE  READONLY  UPDATED\n"},
      {"one setting, its keys in order", {"admin", "settings", "get", "session_idle_minutes_default"},
       {{"GET", "/v1/admin/settings/session_idle_minutes_default", JsonReply(200, one)}},
       {{"GET", "/v1/admin/settings/session_idle_minutes_default"}}, 0,
       "key:        session_idle_minutes_default\nvalue:      60\ndefault:    60\nminimum:    0\n"
       "maximum:    1440\nreadonly:   no\nupdated_at: \nupdated_by: op@example.test\n"
       "zeta:       1\n"},
      {"a key stays one path segment", {"admin", "settings", "get", "../users"},
       {{"GET", "/v1/admin/settings/*", JsonReply(200, {{"key", "x"}})}},
       {{"GET", "/v1/admin/settings/..%2Fusers"}}, 0, "key: x\n"},
      {"two keys", {"admin", "settings", "get", "a", "b"}, {}, {}, 2, "", "",
       W("velx: accepts at most 1 arg(s), received 2\n") + testing::UsageHint()},
      {"set with one word", {"admin", "settings", "set", "a"}, {}, {}, 2, "", "",
       W("velx: accepts 2 arg(s), received 1\n") + testing::UsageHint()},
  };
  RunCases(cases);

  struct Value {
    std::string typed;
    std::string sent;
  };
  const Value values[] = {
      {"120", "120"},
      {"0", "0"},
      {"007", "7"},
      {"+5", "5"},
      {"-3", "-3"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "\"9223372036854775808\""},
      {"1.5", "\"1.5\""},
      {"on", "\"on\""},
      {"120 ", "\"120 \""},
      {"+", "\"+\""},
      {"", "\"\""},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.typed);
    const Json echoed = Json::parse("{\"key\": \"k\", \"value\": " + v.sent + "}");
    const Case set{"set",
                   {"admin", "settings", "set", "--", "max_volumes_per_tenant", v.typed},
                   {{"PUT", "/v1/admin/settings/max_volumes_per_tenant", JsonReply(200, echoed)}},
                   {{"PUT", "/v1/admin/settings/max_volumes_per_tenant",
                     "{\"value\":" + v.sent + "}"}},
                   0,
                   "max_volumes_per_tenant = " + output::Str(echoed["value"]) + "\n"};
    RunCase(set);
  }
}

TEST_F(SiteTest, Certificate) {
  const std::string key = File("velx.key", "-----BEGIN PRIVATE KEY-----\nAAA\n");
  const std::string chain = File("chain.pem", "-----BEGIN CERTIFICATE-----\nBBB\n");
  const std::string missing = tmp / "nope.pem";
  const Json served = {{"fingerprint_sha256", "ab:cd"}};
  const Json shown = Json::parse(R"({"source": "self-signed", "issuer": "Velx", "zeta": true,
      "sans": ["velx.example.com", "192.0.2.10"], "subject": "CN=velx", "has_previous": false,
      "not_after": "2027-01-01", "not_before": "2026-01-01", "fingerprint_sha256": "ab:cd"})");
  const Case cases[] = {
      {"show", {"admin", "cert", "show", "x"},
       {{"GET", "/v1/admin/certificate", JsonReply(200, shown)}}, {{"GET", "/v1/admin/certificate"}},
       0,
       "subject:            CN=velx\nsans:               velx.example.com,192.0.2.10\n"
       "not_before:         2026-01-01\nnot_after:          2027-01-01\nissuer:             Velx\n"
       "fingerprint_sha256: ab:cd\nsource:             self-signed\nhas_previous:       no\n"
       "zeta:               yes\n"},
      {"reissue for two names in order", {"admin", "certificate", "reissue", "b.example", "a.example"},
       {{"POST", "/v1/admin/certificate/reissue", JsonReply(200, served)}},
       {{"POST", "/v1/admin/certificate/reissue", R"({"sans":["b.example","a.example"]})"}}, 0,
       "new self-signed certificate; fingerprint ab:cd\n"},
      {"reissue alone, json", {"admin", "certificate", "reissue", "-o", "json"},
       {{"POST", "/v1/admin/certificate/reissue", JsonReply(200, served)}},
       {{"POST", "/v1/admin/certificate/reissue", "{}"}}, 0,
       "{\n  \"fingerprint_sha256\": \"ab:cd\"\n}\n"},
      {"upload sends both texts unchanged", {"admin", "certificate", "upload", "--key", key,
       "--chain", chain},
       {{"POST", "/v1/admin/certificate", JsonReply(200, served)}},
       {{"POST", "/v1/admin/certificate",
         R"({"chain":"-----BEGIN CERTIFICATE-----\nBBB\n","key":"-----BEGIN PRIVATE KEY-----\nAAA\n"})"}},
       0, "certificate installed; fingerprint ab:cd\n"},
      {"upload, json", {"admin", "certificate", "upload", "--key", key, "--chain", chain, "-o",
       "json"},
       {{"POST", "/v1/admin/certificate", JsonReply(200, served)}},
       {{"POST", "/v1/admin/certificate",
         R"({"chain":"-----BEGIN CERTIFICATE-----\nBBB\n","key":"-----BEGIN PRIVATE KEY-----\nAAA\n"})"}},
       0, "{\n  \"fingerprint_sha256\": \"ab:cd\"\n}\n"},
      {"an unreadable chain", {"admin", "certificate", "upload", "--key", key, "--chain", missing},
       {}, {}, 2, "", "",
       W("velx: cannot read ") + missing + ": no such file\n"},
      {"rollback", {"admin", "certificate", "rollback"},
       {{"POST", "/v1/admin/certificate/rollback", JsonReply(200, served)}},
       {{"POST", "/v1/admin/certificate/rollback", "{}"}}, 0,
       "previous certificate restored; fingerprint ab:cd\n"},
      {"rollback, json", {"admin", "certificate", "rollback", "-o", "json"},
       {{"POST", "/v1/admin/certificate/rollback", JsonReply(200, served)}},
       {{"POST", "/v1/admin/certificate/rollback", "{}"}}, 0,
       "{\n  \"fingerprint_sha256\": \"ab:cd\"\n}\n"},
  };
  RunCases(cases);

  // Without a token: the flags, then both files, are checked before the sign-in.
  SaveProfile("default", "", true, "op@example.test");
  const Case tokenless[] = {
      {"--key alone", {"admin", "certificate", "upload", "--key", key}, {}, {}, 2, "", "",
       W("velx: --key and --chain are required\n")},
      {"both files read, then no token", {"admin", "certificate", "upload", "--key", key,
       "--chain", chain}, {}, {}, 3, "", "", kNoToken},
      {"the chain is read before the token", {"admin", "certificate", "upload", "--key", key,
       "--chain", missing}, {}, {}, 2, "", "",
       W("velx: cannot read ") + missing + ": no such file\n"},
  };
  RunCases(tokenless);
}

TEST_F(SiteTest, DirectorySet) {
  const std::string ca = File("ca.pem", "-----BEGIN CERTIFICATE-----\r\nCCC\n\n");
  const std::string pw = File("pw.txt", "s3cret \r\nline two\n");
  const Route saved{"PUT", "/v1/admin/directory", JsonReply(200, {{"enabled", true}})};
  auto put = [](const std::string& body) {
    return std::vector<Want>{{"PUT", "/v1/admin/directory", body}};
  };
  const std::string done = "directory settings saved (enabled: yes)\n";
  const Args set = {"admin", "directory", "set"};
  auto with = [&set](std::initializer_list<std::string> more) {
    Args args = set;
    args.insert(args.end(), more);
    return args;
  };
  const Case cases[] = {
      {"the negative switch wins", with({"--disable", "--enable", "--starttls", "--no-starttls",
       "--no-auto-create", "--auto-create"}), {saved},
       put(R"({"auto_create":false,"enabled":false,"starttls":false})"), 0, done},
      {"an empty group is sent", with({"--group-dn", ""}), {saved}, put(R"({"group_dn":""})"), 0,
       done},
      {"an empty user filter alone is a change", with({"--user-filter="}), {saved},
       put(R"({"user_filter":""})"), 0, done},
      {"an empty bind DN is none", with({"--bind-dn", ""}), {}, {}, 2, "", "",
       W("velx: nothing to change: pass at least one flag\n")},
      {"no flag", with({"stray"}), {}, {}, 2, "", "",
       W("velx: nothing to change: pass at least one flag\n")},
      {"every text flag, the CA whole, the password's first line",
       with({"--url", "ldaps://dc1.corp.example.com:636", "--ca-file", ca, "--bind-dn", "CN=svc",
             "--bind-password-file", pw, "--base-dn", "DC=corp", "--user-attr", "uid",
             "--display-attr", "cn"}),
       {saved},
       put(R"({"bind_dn":"CN=svc","bind_password":"s3cret ","ca_pem":"-----BEGIN CERTIFICATE-----\r\nCCC\n\n","display_attr":"cn","url":"ldaps://dc1.corp.example.com:636","user_attr":"uid","user_base_dn":"DC=corp"})"),
       0, done},
      {"json prints the answer", with({"--enable", "-o", "json"}), {saved},
       put(R"({"enabled":true})"), 0, "{\n  \"enabled\": true\n}\n"},
      {"an unreadable CA file", with({"--ca-file", tmp / "nope.pem", "--enable"}), {}, {}, 2, "",
       "",
       W("velx: cannot read ") + std::string(tmp / "nope.pem") + ": no such file\n"},
  };
  RunCases(cases);

  SaveProfile("default", "", true, "op@example.test");
  const Case tokenless[] = {
      {"the files are read before the token", with({"--ca-file", ca, "--bind-password-file", pw}),
       {}, {}, 3, "", "", kNoToken},
  };
  RunCases(tokenless);
}

TEST_F(SiteTest, DirectoryShowAndTest) {
  const Json directory = Json::parse(R"({"url": "ldaps://dc1:636", "enabled": true,
      "bind_password_set": true, "bind_dn": "CN=svc", "starttls": false, "zeta": 1})");
  const Json learnt = Json::parse(R"({"groups": ["staff", "velx"], "dn": "CN=Ann", "ok": true,
      "login": "ann", "display": "Ann A", "extra": "x"})");
  const Route tested{"POST", "/v1/admin/directory/test", JsonReply(200, learnt)};
  const std::string record = "ok:      yes\nlogin:   ann\ndisplay: Ann A\ndn:      CN=Ann\n"
                             "groups:  staff,velx\nextra:   x\n";
  const std::vector<Want> sent = {
      {"POST", "/v1/admin/directory/test", R"({"login":"ann","password":"pw 1"})"}};
  const Case cases[] = {
      {"show: a password is never a key of the record", {"admin", "ldap", "show"},
       {{"GET", "/v1/admin/directory", JsonReply(200, directory)}},
       {{"GET", "/v1/admin/directory"}}, 0,
       "enabled:           yes\nurl:               ldaps://dc1:636\nstarttls:          no\n"
       "bind_dn:           CN=svc\nbind_password_set: yes\nzeta:              1\n"},
      {"test asks once at a terminal", {"admin", "ad", "test", "ann"}, {tested}, sent, 0, record,
       "", "Password for ann (hidden): \n", "pw 1\n", true},
      {"test reads one line without a terminal", {"admin", "directory", "test", "ann"}, {tested},
       sent, 0, record, "", "", " pw 1 \nmore\n"},
      {"test from a file, json", {"admin", "directory", "test", "ann", "--password-file",
       File("p.txt", "pw 1\r\n"), "-o", "json"}, {tested}, sent, 0, learnt.dump(2) + "\n"},
      {"no password given", {"admin", "directory", "test", "ann"}, {}, {}, 2, "", "",
       W("velx: no password given (pass --password-file or pipe it on stdin)\n")},
  };
  RunCases(cases);

  // The password is asked before the token is looked at.
  SaveProfile("default", "", true, "op@example.test");
  const Case tokenless[] = {
      {"asked, then no token", {"admin", "directory", "test", "ann"}, {}, {}, 3, "", "",
       "Password for ann (hidden): \n" + kNoToken, "pw\n", true},
  };
  RunCases(tokenless);
}

TEST_F(SiteTest, Audit) {
  const Json events = Json::parse(R"({"events": [
      {"at": "2026-01-02T03:04:05Z", "actor": "ann", "action": "login.failed", "target": "ann",
       "ip": "192.0.2.7", "detail": {"reason": "bad password", "count": 3}},
      {"at": "2026-01-02T03:00:00Z", "actor": "op", "action": "settings.changed",
       "target": "max_volumes_per_tenant", "ip": "192.0.2.1", "detail": {}},
      {"at": "2026-01-01T00:00:00Z", "actor": "op", "action": "cert", "detail": "text"}]})");
  const Route trail{"GET", "/v1/admin/audit", JsonReply(200, events)};
  const Route none{"GET", "/v1/admin/audit", JsonReply(200, {{"events", Json::array()}})};
  const Case cases[] = {
      {"the trail; only a filled detail object shows", {"admin", "audit"}, {trail},
       {{"GET", "/v1/admin/audit?limit=200"}}, 0,
       "AT                    WHO  ACTION            TARGET                  FROM       DETAIL\n"
       "2026-01-02T03:04:05Z  ann  login.failed      ann                     192.0.2.7  "
       "{\"count\":3,\"reason\":\"bad password\"}\n"
       "2026-01-02T03:00:00Z  op   settings.changed  max_volumes_per_tenant  192.0.2.1  \n"
       "2026-01-01T00:00:00Z  op   cert                                                 \n"},
      {"filters, and a limit of 0 is sent",
       {"admin", "audit", "--action", "login.ok", "--user", "ann", "--limit", "0"}, {none},
       {{"GET", "/v1/admin/audit?action=login.ok&limit=0&user=ann"}}, 0, "nothing recorded\n"},
      {"nothing, plain", {"admin", "audit", "-o", "plain"}, {none},
       {{"GET", "/v1/admin/audit?limit=200"}}, 0, ""},
      {"nothing, quiet", {"-q", "admin", "audit"}, {none}, {{"GET", "/v1/admin/audit?limit=200"}},
       0, ""},
  };
  RunCases(cases);
}

TEST_F(SiteTest, DiagnosticsList) {
  const std::string m80(80, 'a');
  const std::string m81 = std::string(76, 'b') + "ézzz";  // byte 77 is é's first byte
  const Json reports = {{"reports",
                         {{{"id", 12}, {"received_at", "2026-01-02"}, {"user_email", "ann@x.example"},
                           {"tenant", "acme"}, {"app", "velx-agent"}, {"version", "1.2.3"},
                           {"where", "mount.attach"}, {"message", m80}},
                          {{"id", 11}, {"tenant", "nord"}, {"user_email", ""}, {"message", m81}},
                          {{"id", 10}, {"message", std::string(81, 'c')}}}}};
  const Route list{"GET", "/v1/admin/diagnostics", JsonReply(200, reports)};
  const Route none{"GET", "/v1/admin/diagnostics", JsonReply(200, {{"reports", Json::array()}})};
  const std::vector<Want> sent = {{"GET", "/v1/admin/diagnostics"}};
  const Case cases[] = {
      {"cut by bytes; the account falls back to the tenant",
       {"admin", "reports", "list", "-o", "plain"}, {list}, sent, 0,
       "12\t2026-01-02\tann@x.example\tvelx-agent 1.2.3\tmount.attach\t" + m80 + "\n" +
           "11\t\tnord\t \t\t" + std::string(76, 'b') + "\xc3..." + "\n" + "10\t\t\t \t\t" +
           std::string(77, 'c') + "...\n"},
      {"none", {"admin", "diagnostics", "list"}, {none}, sent, 0, "no error reports\n"},
      {"none, plain", {"admin", "diagnostics", "list", "-o", "plain"}, {none}, sent, 0, ""},
      {"none, json", {"admin", "errors", "list", "-o", "json"}, {none}, sent, 0,
       "{\n  \"reports\": []\n}\n"},
  };
  RunCases(cases);
}

TEST_F(SiteTest, DiagnosticsShowAndDelete) {
  const Json report = Json::parse(R"({"id": 12, "app": "velx-agent", "version": "1.2.3",
      "os": "windows", "arch": "amd64", "user_email": "ann@x.example", "tenant": "acme",
      "where": "mount.attach", "message": "net use failed", "occurred_at": "2026-01-02T03:04:05Z",
      "received_at": "2026-01-02T03:04:07Z",
      "context": {"free_bytes": 1000000, "ratio": 0.000015, "letter": null, "ok": true,
                  "drive": {"z": 1, "a": "x"}, "tries": [1, "two"], "name": "Z:"},
      "trace": "at mount\nat attach"})");
  const Route shown{"GET", "/v1/admin/diagnostics/12", JsonReply(200, report)};
  const std::vector<Want> sent = {{"GET", "/v1/admin/diagnostics/12"}};
  const std::string printed = base::WriteJSON(report, {.indent = 2, .finalNewline = true});
  const Json bare = {{"id", 13}, {"context", Json::object()}, {"trace", "t"}};
  const Case cases[] = {
      {"the report as a block, also under --quiet", {"-q", "admin", "diagnostics", "show", "12"},
       {shown}, sent, 0, "", "admin/diagnostics_show"},
      {"plain prints the JSON", {"admin", "diagnostics", "show", "12", "-o", "plain"}, {shown},
       sent, 0, printed},
      {"json", {"admin", "diagnostics", "show", "12", "-o", "json"}, {shown}, sent, 0, printed},
      {"an empty context", {"admin", "diagnostics", "show", "13"},
       {{"GET", "/v1/admin/diagnostics/13", JsonReply(200, bare)}},
       {{"GET", "/v1/admin/diagnostics/13"}}, 0,
       "#13      \naccount:  \nwhere:   \nmessage: \noccurred:   received: \n\nt\n"},
      {"show 012", {"admin", "diagnostics", "show", "012"}, {}, {}, 2, "", "",
       W("velx: velx admin diagnostics show wants a numeric id, not \"012\" (list them first)\n")},
      {"delete 012", {"admin", "diagnostics", "delete", "012", "--yes"}, {}, {}, 2, "", "",
       W("velx: velx admin diagnostics delete wants a numeric id, not \"012\" (list them "
         "first)\n")},
      {"delete asks", {"admin", "diagnostics", "delete", "12"},
       {{"DELETE", "/v1/admin/diagnostics/12", JsonReply(200, {{"ok", true}})}},
       {{"DELETE", "/v1/admin/diagnostics/12"}}, 0, "deleted\n", "", "Delete report 12? [y/N] ",
       "y\n", true},
      {"delete, json prints nothing", {"admin", "diagnostics", "delete", "12", "-o", "json",
       "--yes"}, {{"DELETE", "/v1/admin/diagnostics/12", JsonReply(200, {{"ok", true}})}},
       {{"DELETE", "/v1/admin/diagnostics/12"}}, 0, ""},
      {"delete without a terminal", {"admin", "diagnostics", "delete", "12"}, {}, {}, 5, "", "",
       W("velx: Delete report 12? (add --yes to confirm non-interactively)\n")},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd
