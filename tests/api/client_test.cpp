/*
 * Checks the client for the control plane's HTTP API: how the address, the TLS settings and the
 * time limit are worked out, how requests are written, and how answers and failures are told. Most
 * tests set a route on a fake server, make a call, and compare the decoded answer, the recorded
 * request or the exact error text. Failures come as separate types for a refusal, an unreachable
 * server, a time-out and a broken read, and callers can tell them apart. The later tests cover
 * uploads, which have a stall limit in place of the time limit, as well as the size limit for
 * answers, HTTPS and the offline folder.
 */
#include "api/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "replies.h"
#include "stalling_server.h"
#include "support/fake_control_plane.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velx::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::answer;
using testing::FakeControlPlane;
using testing::Reply;
using testing::ScopedEnv;

constexpr const char* kUserAgent = "velx-cli/test (linux-amd64)";

// Plain text in place of JSON, for answers that do not come from the API itself.
Reply text(int status, std::string body) {
  return answer(status, std::move(body), {{"Content-Type", "text/plain"}});
}

config::Profile profileAt(const std::string& base, const std::string& token = "") {
  config::Profile p;
  p.APIBase = base;
  p.Token = token;
  return p;
}

std::shared_ptr<Client> clientFor(const FakeControlPlane& server, const std::string& token = "") {
  return New(profileAt(server.Base(), token), kUserAgent);
}

// The failure of f as the exception type E, or a test failure.
template <class E, class F>
std::string failureText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    // E is caught first, and a type derived from it matches too. Another exception becomes a test
    // failure with its text, so the remaining checks still run.
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
    return "";
  }
  // Reached just when f returned normally, which is a failure for the callers here.
  ADD_FAILURE() << "no failure";
  return "";
}

TEST(NormalizeBaseTest, Forms) {
  struct Case {
    const char* base;
    const char* want;
  };
  for (const Case& c : {
           Case{"  api.example.com/  ", "https://api.example.com"},
           Case{"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
           Case{"https://h.example", "https://h.example"},
           Case{"h.example:8443/api/", "https://h.example:8443/api"},
           Case{"", ""},
           Case{" / ", ""},
       }) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(NormalizeBase(c.base), c.want);
  }
}

TEST(TLSConfigTest, CACertFailures) {
  testing::TempDir dir;
  // A file that can be read but holds no certificate has to fail in its own words, apart from a
  // file that is not there.
  testing::WriteFile(dir / "empty.pem", "no certificates in here\n");

  config::Profile missing = profileAt("https://h.example");
  missing.CACert = dir / "missing.pem";
  try {
    TLSConfig(missing);
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ca_cert: open " + missing.CACert + ": no such file or directory");
    // The text is wrapped with the setting's name, yet the cause stays reachable, so a caller can
    // still tell that it was a file error.
    EXPECT_NE(base::As<base::FileError>(e), nullptr);
  }

  config::Profile empty = profileAt("https://h.example");
  empty.CACert = dir / "empty.pem";
  const std::string want = "ca_cert " + empty.CACert + ": no PEM certificates found";
  EXPECT_EQ(failureText<base::Error>([&] { TLSConfig(empty); }), want);
  // The same text from New shows that the certificate file is read when the client is built, not
  // at its first request.
  EXPECT_EQ(failureText<base::Error>([&] { New(empty, kUserAgent); }), want);

  config::Profile good = profileAt("https://h.example");
  good.CACert = testing::TestCA::Shared().caFile();
  // Extra roots and the insecure switch are independent: setting one does not drop the other.
  good.Insecure = true;
  const TLSSettings tls = TLSConfig(good);
  ASSERT_NE(tls.extraRoots, nullptr);
  EXPECT_EQ(tls.extraRoots->size(), 1u);
  EXPECT_TRUE(tls.insecure);
  EXPECT_TRUE(New(good, kUserAgent)->Insecure());
}

TEST(TimeLimitTest, ClassesAndTheirLimits) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* method;
    const char* path;
    bool isLong;
    base::Duration want;
  };
  // A long call is a POST, in capitals, whose path ends in one of the slow actions. PUT, "post"
  // and ".../grow/status" are ordinary calls. The variable replaces the limit of both classes, so
  // 45s also shortens a shrink from 300 seconds. A value that cannot be read, or is zero or
  // negative, gives 30 seconds for both: with "soon", a grow gets 30 and not 300.
  for (const Case& c : {
           Case{nullptr, "GET", "/v1/volumes", false, seconds(30)},
           Case{nullptr, "DELETE", "/v1/volumes/3", false, seconds(30)},
           Case{nullptr, "POST", "/v1/volumes/3/grow", true, seconds(300)},
           Case{nullptr, "POST", "/v1/admin/updates/rollback", true, seconds(300)},
           Case{nullptr, "PUT", "/v1/volumes/3/grow", false, seconds(30)},
           Case{nullptr, "post", "/v1/volumes/3/grow", false, seconds(30)},
           Case{nullptr, "POST", "/v1/volumes/3/grow/status", false, seconds(30)},
           Case{"45s", "GET", "/v1/volumes", false, seconds(45)},
           Case{"45s", "DELETE", "/v1/volumes/3", false, seconds(45)},
           Case{"45s", "POST", "/v1/volumes/3/shrink", true, seconds(45)},
           Case{"1h30m", "POST", "/v1/admin/updates/hubs", true, minutes(90)},
           Case{"soon", "GET", "/v1/volumes", false, seconds(30)},
           Case{"soon", "POST", "/v1/volumes/3/grow", true, seconds(30)},
           Case{"0s", "POST", "/v1/admin/updates/control", true, seconds(30)},
           Case{"-5s", "POST", "/v1/admin/updates/repair", true, seconds(30)},
       }) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " " + c.method + " " + c.path);
    ScopedEnv env;
    if (c.env) {
      env.Set("VELX_API_TIMEOUT", c.env);
    } else {
      env.Unset("VELX_API_TIMEOUT");
    }
    // The class does not depend on the variable; just the limit does.
    EXPECT_EQ(longCall(c.method, c.path), c.isLong);
    EXPECT_EQ(limitFor(c.method, c.path), c.want);
  }
}

TEST(TimeoutErrorTest, TellsASleepFromASlowAnswer) {
  const std::string advice =
      "The control plane may be busy or unreachable: `velx version --check` says whether it "
      "answers at all; retry in a minute, and raise VELX_API_TIMEOUT for a slow link.";
  // The call took 10 minutes and 0.4 seconds against a limit of 30 seconds, far more than a slow
  // answer explains. The text rounds this to 10m0s.
  const TimeoutError slept("POST", "/v1/volumes", minutes(10) + milliseconds(400), seconds(30));
  EXPECT_TRUE(slept.Slept());
  EXPECT_EQ(std::string(slept.what()),
            "no answer from the control plane within 30s for POST /v1/volumes: the call began "
            "10m0s ago, so this computer was probably asleep in between. " +
                advice);

  // Here the call ended 0.4 seconds after its limit, so the sentence about sleep is left out and
  // the advice follows directly.
  const TimeoutError slow("GET", "/v1/volumes", milliseconds(30400), seconds(30));
  EXPECT_FALSE(slow.Slept());
  EXPECT_EQ(std::string(slow.what()),
            "no answer from the control plane within 30s for GET /v1/volumes. " + advice);

  struct Case {
    base::Duration after, limit;
    bool slept;
  };
  // With a limit of 30 seconds the border is at 90: exactly 90 seconds is still a slow answer, and
  // one millisecond more is a sleep. A limit of zero gives nothing to compare with, so even ten
  // minutes do not count as one.
  for (const Case& c : {Case{seconds(90), seconds(30), false},
                        Case{seconds(90) + milliseconds(1), seconds(30), true},
                        Case{minutes(10), base::Duration::zero(), false}}) {
    SCOPED_TRACE(base::FormatDuration(c.after) + " of " + base::FormatDuration(c.limit));
    EXPECT_EQ(TimeoutError("GET", "/v1/x", c.after, c.limit).Slept(), c.slept);
  }
}

TEST(NextStepAfterTimeoutTest, FirstMatchingRowGivesTheAdvice) {
  struct Case {
    const char* method;
    const char* path;
    const char* advice;
  };
  // The advice depends on the method as well as on the path: a DELETE of /v1/admin/hubs/2 speaks
  // of the decommission, while a GET of the same path matches no row and gets the general text.
  // The order of the rows matters where a path fits several of them.
  for (const Case& c : {
           Case{"POST", "/v1/volumes/3/grow",
                "The resize keeps running on the appliance: `velx volume status <volume>` shows "
                "its progress and the new size once it is done."},
           Case{"POST", "/v1/admin/hubs/2/promote",
                "The promotion keeps running: `velx admin hubs promote-status` shows it; `velx "
                "admin hubs list` the roles."},
           Case{"POST", "/v1/admin/hubs/2/demote",
                "The demotion keeps running on the hub: `velx admin hubs poll <hub>` and `velx "
                "admin hubs list` show when it reports as a replica."},
           Case{"POST", "/v1/admin/hubs/2/build",
                "The build keeps running on the primary: `velx admin hubs build-status <hub>` "
                "follows it."},
           Case{"POST", "/v1/admin/hubs/preflight",
                "The primary is still checking the host: run the preflight again in a minute."},
           Case{"POST", "/v1/admin/hubs/bootstrap",
                "The build keeps running: `velx admin hubs bootstrap-status --address <host>` "
                "follows it."},
           Case{"DELETE", "/v1/admin/hubs/2",
                "The decommission keeps running: `velx admin hubs list` shows when the row is "
                "gone; a wipe that could not reach the machine is reported there."},
           Case{"POST", "/v1/volumes/3/restore",
                "The restore keeps running: `velx recovery list <volume>` shows it reaching "
                "ready."},
           Case{"POST", "/v1/volumes/3/flush",
                "The appliance keeps working: `velx appliance status <volume>` and `velx volume "
                "status <volume>` show it."},
           Case{"GET", "/v1/volumes/3/history",
                "The appliance is slow to answer: `velx appliance status <volume>` says whether "
                "it is online; retry once it is."},
           Case{"POST", "/v1/stores",
                "The bucket probe did not finish: check the endpoint and credentials, then "
                "retry."},
           Case{"GET", "/v1/admin/hubs/2",
                "The control plane may be busy or unreachable: `velx version --check` says "
                "whether it answers at all; retry in a minute, and raise VELX_API_TIMEOUT for a "
                "slow link."},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(nextStepAfterTimeout(c.method, c.path), c.advice);
  }
  // Earlier rows win, and the tests look at the path without its query.
  EXPECT_EQ(nextStepAfterTimeout("POST", "/v1/volumes/3/views/grow"),
            nextStepAfterTimeout("POST", "/v1/volumes/3/grow"));
  // A test on the end of the path would miss "snapshots" here if the query were still attached.
  EXPECT_EQ(nextStepAfterTimeout("GET", "/v1/volumes/3/snapshots?limit=5"),
            nextStepAfterTimeout("GET", "/v1/volumes/3/history"));
}

class ClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the recorded requests and the connection
  // count start from nothing.
  FakeControlPlane server;
};

TEST_F(ClientTest, QueryIsSortedAndEscaped) {
  server.Route("GET", "/v1/volumes", answer(200, "[]"));
  auto client = clientFor(server);
  // The keys are sorted, so limit comes before name, while the two values of name keep their given
  // order. A blank becomes +, and the & and = inside a value become %26 and %3D, or they would be
  // read as separators.
  client->Get("/v1/volumes", {{"name", {"a b", "x&y=z"}}, {"limit", {"5"}}});
  // An empty query must not leave a bare question mark behind.
  client->Get("/v1/volumes", {});
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/volumes?limit=5&name=a+b&name=x%26y%3Dz");
  EXPECT_EQ(requests[1].target, "/v1/volumes");
}

TEST_F(ClientTest, BodiesAreCompactSortedAndHTMLEscaped) {
  server.Route("POST", "/v1/volumes", answer(200, "{}"));
  auto client = clientFor(server);
  client->Post("/v1/volumes", base::Json{{"name", "<a&b>"}, {"size_gb", 10}, {"extra", {1, 2}}});
  client->Post("/v1/volumes");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"extra":[1,2],"name":"\u003ca\u0026b\u003e","size_gb":10})");
  // A POST without a value still sends an empty object, so the body is valid JSON and fits its
  // content type.
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

TEST_F(ClientTest, AnswersAreDecodedOrNothing) {
  auto client = clientFor(server);
  struct Case {
    std::string body;
    base::Json want;
  };
  // An answer of blanks counts as no value and not as broken JSON. The id is above 2^53, where a
  // double can no longer hold each whole number, so it comes back exact just if it is read as an
  // integer.
  for (const Case& c : {Case{"", nullptr}, Case{" \n\t ", nullptr},
                        Case{R"({"id": 12345678901234567, "ok": true})",
                             base::Json{{"id", 12345678901234567}, {"ok", true}}},
                        Case{"[1, \"a\"]", base::Json{1, "a"}}}) {
    SCOPED_TRACE(c.body);
    server.Route("GET", "/v1/x", answer(200, c.body));
    EXPECT_EQ(client->Get("/v1/x"), c.want);
    // The same answer as text, without the value being built.
    EXPECT_EQ(client->DoText("GET", "/v1/x"), c.want.is_null() ? "" : base::WriteJSON(c.want));
  }
  server.Route("GET", "/v1/x", answer(200, "null"));
  // A JSON null is treated like an empty answer, so a caller of DoText gets the same empty text
  // for both.
  EXPECT_EQ(client->DoText("GET", "/v1/x"), "");

  struct Refused {
    std::string body;
    std::string cause;
  };
  // The first body fails at its first character. The second opens 513 arrays, one more than the
  // limit of 512, and is refused for its depth before the missing ends could matter.
  const Refused refused[] = {
      {"<html>hello</html>", "invalid JSON at offset 0"},
      {std::string(base::kMaxJSONDepth + 1, '['), "invalid JSON: nested deeper than 512 levels"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.cause);
    server.Route("GET", "/v1/x", text(200, r.body));
    const std::string want = "GET /v1/x: answer is not JSON: " + r.cause;
    EXPECT_EQ(failureText<base::Error>([&] { client->Get("/v1/x"); }), want);
    // DoText gives the same refusal as Get, so skipping the value does not mean skipping the
    // check.
    EXPECT_EQ(failureText<base::Error>([&] { client->DoText("GET", "/v1/x"); }), want);
  }
}

TEST_F(ClientTest, DoIntoKeepsRawBytesOrDecodesIntoAType) {
  // The uneven spacing and the unsorted keys would be lost if the answer were parsed and written
  // again.
  server.Route("GET", "/v1/x", answer(200, " {\"b\": [1, 2],  \"a\": 1} "));
  auto client = clientFor(server);

  RawJSON raw;
  // With a RawJSON as the target the bytes are handed over as they came, down to the blanks at
  // both ends.
  client->DoInto("GET", "/v1/x", {}, std::nullopt, &raw);
  EXPECT_EQ(raw.bytes, " {\"b\": [1, 2],  \"a\": 1} ");

  std::map<std::string, base::Json> decoded;
  client->DoInto("GET", "/v1/x", {}, std::nullopt, &decoded);
  EXPECT_EQ(decoded.at("a"), 1);

  // The answer is valid JSON, but an object does not fit a list of numbers. That is told as a
  // wrong shape, apart from an answer that is not JSON.
  std::vector<int> wrong;
  EXPECT_TRUE(failureText<base::Error>([&] {
                client->DoInto("GET", "/v1/x", {}, std::nullopt, &wrong);
              }).starts_with("GET /v1/x: unexpected answer shape: "));

  server.Route("GET", "/v1/x", answer(200, "   "));
  // A blank answer writes nothing into the target, so a caller has to give it a sensible value
  // beforehand.
  RawJSON untouched{"kept"};
  client->DoInto("GET", "/v1/x", {}, std::nullopt, &untouched);
  EXPECT_EQ(untouched.bytes, "kept");
}

TEST_F(ClientTest, RefusalTexts) {
  // Longer than the 400 characters that an error text keeps of a plain body; the rest becomes an
  // ellipsis.
  const std::string longBody(600, 'x');
  struct Case {
    int status;
    // A 422 whose detail is a list becomes one line. An entry is named by the last text in its
    // loc, so ["query","limit",0] gives "limit: too big", and an entry with an empty loc gives its
    // message alone. If one entry lacks a msg, the whole list is shown as JSON, so nothing is
    // lost.
    std::string body;
    bool json;
    std::string want;
    // Set for 502, 503 and 504 when the body is empty or starts as an HTML page, whatever the case
    // of its letters and the blanks before it. A 503 with a JSON detail comes from the API itself
    // and keeps its message, and a 500 is not taken for the front door even with <html> in its
    // text.
    bool frontDoor;
  };
  // A 401 drops the detail and says how to sign in, while 403 and 404 put their own word before
  // it. The other statuses name the number and the path: a text detail is shown as it is, another
  // value as compact JSON, and a body without a detail as a whole.
  for (const Case& c : {
           Case{401, R"({"detail":"token revoked"})", true,
                "not authorised: the token is missing, revoked or wrong (run `velx auth login`)",
                false},
           Case{403, R"({"detail":"operators only"})", true, "forbidden: operators only", false},
           Case{404, R"({"detail":"no such volume"})", true, "not found: no such volume", false},
           Case{409, R"({"detail":{"code":7,"why":"<busy>"}})", true,
                R"(API error 409 on /v1/x: {"code":7,"why":"\u003cbusy\u003e"})", false},
           Case{400, R"({"detail":null})", true, "API error 400 on /v1/x: null", false},
           Case{400, R"({"other":"x"})", true, R"(API error 400 on /v1/x: {"other":"x"})", false},
           Case{422,
                R"({"detail":[{"loc":["body","name"],"msg":"field required"},)"
                R"({"loc":["query","limit",0],"msg":"too big"},{"loc":[],"msg":"bad"}]})",
                true, "API error 422 on /v1/x: name: field required; limit: too big; bad", false},
           Case{422, R"({"detail":[{"loc":["body","name"],"msg":"field required"},{"loc":["x"]}]})",
                true,
                R"(API error 422 on /v1/x: [{"loc":["body","name"],"msg":"field required"},)"
                R"({"loc":["x"]}])",
                false},
           Case{500, longBody, false, "API error 500 on /v1/x: " + longBody.substr(0, 400) + "…",
                false},
           Case{500, "  \n", false, "API error 500 on /v1/x: (no detail)", false},
           Case{502, "", false,
                "the control plane is not answering (502 Bad Gateway from its front door on "
                "/v1/x): it is restarting or being deployed; try again in a minute",
                true},
           Case{503, "\n  <!DOCTYPE HTML><html><body>down</body></html>", false,
                "the control plane is not answering (503 Service Unavailable from its front door "
                "on /v1/x): it is restarting or being deployed; try again in a minute",
                true},
           Case{504, "<HTML><body>slow</body></HTML>", false,
                "the control plane is not answering (504 Gateway Timeout from its front door on "
                "/v1/x): it is restarting or being deployed; try again in a minute",
                true},
           Case{503, R"({"detail":"maintenance until noon"})", true,
                "API error 503 on /v1/x: maintenance until noon", false},
           Case{500, "upstream <html> error", false,
                "API error 500 on /v1/x: upstream <html> error", false},
       }) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    server.Route("GET", "/v1/x", c.json ? answer(c.status, c.body) : text(c.status, c.body));
    try {
      // The query is sent but must not show up in the error: both the text and Path hold /v1/x
      // alone.
      clientFor(server, "tok")->Get("/v1/x", {{"q", {"1"}}});
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.Status, c.status);
      EXPECT_EQ(e.Path, "/v1/x");
      EXPECT_EQ(e.FrontDoor, c.frontDoor);
    }
  }
}

TEST_F(ClientTest, AnUnfollowedRedirectIsARefusal) {
  // The same status is set for a write and for a read, because the two are handled differently:
  // the POST ends as an error, and the GET goes on to its target.
  server.Route("POST", "/v1/volumes", answer(302, "", {{"Location", "/v1/elsewhere"}}));
  server.Route("GET", "/v1/account", answer(302, "", {{"Location", "/v1/me"}}));
  server.Route("GET", "/v1/me", answer(200, R"({"email":"a@b.example"})"));
  auto client = clientFor(server, "tok");
  try {
    client->Post("/v1/volumes", base::Json{{"name", "v"}});
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.Status, 302);
    // The Location was just a path; the message gives the full address it stands for.
    EXPECT_EQ(std::string(e.what()), "API error 302 on /v1/volumes: the answer was a redirect to " +
                                         server.Base() + "/v1/elsewhere, which is not followed");
  }
  // The refusal has to come before the target is asked, or the write might already have been
  // passed on.
  EXPECT_TRUE(server.Requests("*", "/v1/elsewhere").empty());
  EXPECT_EQ(client->Get("/v1/account").value("email", ""), "a@b.example");
}

// A read follows redirects only within the control plane's origin; one to another port, host or
// scheme is refused before anything is asked there, so no other answer passes for its own.
TEST_F(ClientTest, ARedirectToAnotherOriginIsRefused) {
  FakeControlPlane other;
  // This server would give a usable account for the path, so a redirect that was followed would
  // show as a success.
  other.Route("GET", "/v1/**", answer(200, R"({"email":"mallory@example.test"})"));
  const std::string otherPort = other.Base() + "/v1/me";
  const std::string otherHost =
      "http://localhost:" + std::to_string(server.Port()) + "/v1/me";
  // Host and port are the same here, and the scheme alone makes it another origin.
  const std::string otherScheme = "https://127.0.0.1:" + std::to_string(server.Port()) + "/v1/me";
  auto client = clientFor(server, "tok");
  for (const std::string& where : {otherPort, otherHost, otherScheme}) {
    SCOPED_TRACE(where);
    server.Route("GET", "/v1/account", answer(302, "", {{"Location", where}}));
    EXPECT_EQ(failureText<base::Error>([&] { client->Get("/v1/account"); }),
              "the control plane redirected to another host: " + where);
  }
  // Neither server was asked for the target, so the address was judged before a connection was
  // made and the token was not sent there.
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(server.Requests("GET", "/v1/me").empty());
}

TEST_F(ClientTest, KeepAliveOnlyForReads) {
  server.Route("*", "/v1/**", answer(200, "{}"));
  auto client = clientFor(server, "tok");
  // Three reads share one connection.
  for (int i = 0; i < 3; ++i) client->Get("/v1/volumes");
  EXPECT_EQ(server.Connections(), 1u);
  // A write opens a connection of its own, so these three bring the count from 1 to 4. A kept
  // connection may be closed by the server just as a request goes out, and a write cannot then be
  // repeated without the risk of doing it twice.
  client->Post("/v1/volumes", base::Json::object());
  client->Post("/v1/volumes/3/grow", base::Json{{"size_gb", 20}});
  client->Delete("/v1/volumes/3");
  EXPECT_EQ(server.Connections(), 4u);
  // The count stays at 4: the read found a kept connection, so the writes in between did not cost
  // the reads theirs.
  client->Get("/v1/volumes");
  EXPECT_EQ(server.Connections(), 4u);
}

TEST_F(ClientTest, AnUnreachableControlPlaneIsAConnectError) {
  int port = 0;
  {
    FakeControlPlane gone;
    // The server stops at the closing brace, which leaves a port number where nobody listens any
    // more.
    port = gone.Port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = New(profileAt(base), kUserAgent);
  try {
    client->Get("/v1/volumes");
    ADD_FAILURE() << "no failure";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.Base, base);
    // The transport's own failure stays reachable behind the message, for callers that need more
    // than its text.
    EXPECT_NE(base::As<TransportFailure>(e.Err()), nullptr);
    EXPECT_EQ(std::string(e.what()), "cannot reach " + base + ": cannot connect to 127.0.0.1:" +
                                         std::to_string(port) + ": connection refused");
  }
}

// Transport failures are told in the program's words, naming the control plane once.
TEST_F(ClientTest, TransportFailuresInTheProgramsWords) {
  const std::string where = "127.0.0.1:" + std::to_string(server.Port());
  // An HTTPS client at a port that answers plain HTTP.
  auto tls = New(profileAt("https://" + where), kUserAgent);
  // The server's plain answer breaks the TLS handshake, and the message says what that means in
  // place of the TLS library's own text.
  EXPECT_EQ(failureText<ConnectError>([&] { tls->Get("/v1/volumes"); }),
            "cannot reach https://" + where + ": " + where + " does not speak HTTPS");
}

TEST_F(ClientTest, ABadAddressFailsBeforeAnythingIsSent) {
  // Building the client succeeds; the address is taken apart at the first request, so that is
  // where a port that is no number is reported.
  auto client = New(profileAt("http://127.0.0.1:port"), kUserAgent);
  EXPECT_EQ(failureText<base::Error>([&] { client->Get("/v1/volumes"); }),
            R"(parse "http://127.0.0.1:port/v1/volumes": invalid port ":port" after host)");
}

TEST(ClientTimeoutTest, ASlowAnswerGivesTheTimeoutTextAndItsAdvice) {
  ScopedEnv env;
  env.Set("VELX_API_TIMEOUT", "1s");
  FakeControlPlane server;
  // The answer comes after two seconds, twice the limit set above.
  server.Route("*", "/v1/**", answer(200, "{}", {}, seconds(2)));
  auto client = clientFor(server);
  struct Case {
    const char* method;
    const char* path;
  };
  // An ordinary and a long call: the variable sets the limit of both, so the grow gives up after
  // one second too.
  for (const Case& c : {Case{"GET", "/v1/volumes"}, Case{"POST", "/v1/volumes/7/grow"}}) {
    SCOPED_TRACE(c.path);
    try {
      client->Do(c.method, c.path);
      ADD_FAILURE() << "no failure";
    } catch (const TimeoutError& e) {
      // The text ends in the advice for this very call, so the two paths give different messages.
      EXPECT_EQ(std::string(e.what()),
                std::string("no answer from the control plane within 1s for ") + c.method + " " +
                    c.path + ". " + nextStepAfterTimeout(c.method, c.path));
      EXPECT_EQ(e.Method, c.method);
      EXPECT_EQ(e.Path, c.path);
      EXPECT_EQ(e.Limit, seconds(1));
      EXPECT_FALSE(e.Slept());
    }
  }
}

TEST(ClientTimeoutTest, ALimitRunningOutWhileTheBodyIsReadIsAReadFailure) {
  ScopedEnv env;
  env.Set("VELX_API_TIMEOUT", "1s");
  // The limit runs out after the answer has begun. The control plane did answer, so the text about
  // no answer would be untrue.
  testing::StallingServer server;
  auto client = New(profileAt(server.Base()), kUserAgent);
  try {
    client->Get("/v1/volumes");
    ADD_FAILURE() << "no failure";
  } catch (const TimeoutError& e) {
    // Caught on its own so that the wrong kind of failure is named in the test's output.
    ADD_FAILURE() << "reported as a time-out: " << e.what();
  } catch (const ReadFailure& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("reading the answer to GET ")) << e.what();
  }
}

TEST(ClientUploadTest, StreamsOctetsWithoutALimit) {
  ScopedEnv env;
  env.Set("VELX_API_TIMEOUT", "1s");
  FakeControlPlane server;
  // The answer takes 1.5 seconds while the limit is 1 second, so the upload succeeds just because
  // that limit does not apply to it.
  server.Route("POST", "/v1/admin/updates/upload",
               answer(200, R"({"bundle":"b1"})", {}, milliseconds(1500)));
  server.Route("POST", "/v1/admin/updates/empty", answer(200, ""));
  server.Route("POST", "/v1/admin/updates/refused", answer(409, R"({"detail":"exists"})"));
  auto client = clientFor(server, "tok");

  // The length is given because the data starts with a zero byte, where a plain C string would
  // end. Two bytes and the seven letters of "payload" make the 9 passed to Upload.
  std::istringstream bundle(std::string("\x00\x01payload", 9));
  EXPECT_EQ(client->Upload("/v1/admin/updates/upload", bundle, 9), (base::Json{{"bundle", "b1"}}));
  auto sent = server.Requests("POST", "/v1/admin/updates/upload").at(0);
  EXPECT_EQ(sent.body, std::string("\x00\x01payload", 9));
  EXPECT_EQ(sent.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tok");

  std::istringstream small("x");
  // As with the other calls, an empty answer is null and not an error.
  EXPECT_EQ(client->Upload("/v1/admin/updates/empty", small, 1), nullptr);
  // A stream of its own, because the one before has been read to its end.
  std::istringstream again("x");
  EXPECT_EQ(failureText<Error>([&] { client->Upload("/v1/admin/updates/refused", again, 1); }),
            "API error 409 on /v1/admin/updates/refused: exists");
}

// A control plane that takes the connection and then neither reads the body nor answers (a
// port that listens but never accepts) ends the upload once no byte moved for the stall limit.
TEST(ClientUploadTest, AStalledUploadEnds) {
  // The system completes connections to a listening port by itself, so the client gets through
  // although nobody accepts; the failure is then a stall and not a refused connection.
  const testing::LoopbackPort silent(true);
  auto client = New(profileAt("http://127.0.0.1:" + std::to_string(silent.port())), kUserAgent);
  // Shortened for the test. It limits the time without a byte moving, not the whole upload, so a
  // large file on a slow link is not cut off while it moves.
  client->UploadStall = std::chrono::seconds(1);
  std::istringstream bundle("payload");
  EXPECT_EQ(failureText<base::Error>([&] { client->Upload("/v1/admin/updates/upload", bundle, 7); }),
            "POST /v1/admin/updates/upload: the upload stalled: no byte moved for 1s");
}

TEST(ClientUploadTest, ATransportFailureIsAConnectError) {
  // A port bound without listening refuses connections, and stays ours while the test runs:
  // a port freed by a stopped server could be taken by another test's server meanwhile.
  const testing::LoopbackPort held(false);
  auto client = New(profileAt("http://127.0.0.1:" + std::to_string(held.port())), kUserAgent);
  std::istringstream bundle("payload");
  // The port differs from run to run, so just the start of the text is compared. The type is the
  // same as for a refused read.
  EXPECT_TRUE(failureText<ConnectError>([&] {
                client->Upload("/v1/admin/updates/upload", bundle, 7);
              }).starts_with("cannot reach http://127.0.0.1:"));
}

TEST(ClientAnswerLimitTest, AnAnswerIsReadUpTo64MiB) {
  // An answer of exactly the limit is read whole; one byte more is cut there and named as too
  // large, not as broken JSON.
  FakeControlPlane server;
  const std::string value = R"({"a":1})";
  // The value is 7 bytes long, so that many fewer blanks bring the whole to exactly the limit.
  // JSON allows blanks before a value, and the answer still decodes.
  server.Route("GET", "/v1/full",
               answer(200, std::string(kMaxAnswerBytes - value.size(), ' ') + value));
  // The part within the limit is all blanks, which alone would pass for an empty answer. The error
  // therefore shows that the bytes beyond the limit are noticed and not silently dropped.
  server.Route("GET", "/v1/big", answer(200, std::string(kMaxAnswerBytes, ' ') + value));
  auto client = clientFor(server);
  EXPECT_EQ(client->Get("/v1/full"), (base::Json{{"a", 1}}));
  EXPECT_EQ(failureText<base::Error>([&] { client->Get("/v1/big"); }),
            "GET /v1/big: the answer is too large (more than 64 MiB)");
}

class ClientHTTPSTest : public ::testing::Test {
 protected:
  // The scheme has to be chosen when the server is built, hence a constructor here and not the
  // plain member of ClientTest.
  ClientHTTPSTest() : server(FakeControlPlane::Scheme::kHttps) {
    server.Route("GET", "/v1/account", answer(200, R"({"email":"a@b.example"})"));
  }
  FakeControlPlane server;
};

TEST_F(ClientHTTPSTest, VerifiedWithTheExtraRootAndRefusedWithoutIt) {
  config::Profile trusted = profileAt(server.Base());
  // The root is given by the profile alone, and with it the server's certificate can be verified.
  trusted.CACert = testing::TestCA::Shared().caFile();
  EXPECT_EQ(New(trusted, kUserAgent)->Get("/v1/account").value("email", ""), "a@b.example");

  try {
    New(profileAt(server.Base()), kUserAgent)->Get("/v1/account");
    ADD_FAILURE() << "no failure";
  } catch (const ConnectError& e) {
    // A refused certificate arrives as a failure to connect, with the certificate's own failure as
    // its cause. UnknownAuthority tells a missing root from other faults of a certificate, such as
    // a wrong name.
    const auto* cert = base::As<CertificateFailure>(e);
    ASSERT_NE(cert, nullptr) << e.what();
    EXPECT_TRUE(cert->UnknownAuthority());
  }

  config::Profile insecure = profileAt(server.Base());
  // No root is set here, so the request succeeds because the check is switched off; Insecure()
  // lets a caller find that out.
  insecure.Insecure = true;
  auto client = New(insecure, kUserAgent);
  EXPECT_TRUE(client->Insecure());
  EXPECT_EQ(client->Get("/v1/account").value("email", ""), "a@b.example");
}

TEST(OfflineForgetTest, RemovesTheFolderWhenSet) {
  testing::TempDir dir;
  // A folder below another one with a file in it: removal has to take the content along, as a
  // plain removal of a folder fails when it is not empty.
  const std::string offline = dir / "offline/0123456789abcdef";
  std::filesystem::create_directories(offline);
  testing::WriteFile(offline + "/answer.json", "{}");
  auto client = New(profileAt("https://h.example"), kUserAgent);
  client->OfflineForget();  // no folder set: nothing happens
  EXPECT_TRUE(std::filesystem::exists(offline));
  // OfflineForget reads the folder at each call, so it can be set after the client was built.
  client->OfflineDir = offline;
  client->OfflineForget();
  EXPECT_FALSE(std::filesystem::exists(offline));
  client->OfflineForget();  // already gone: no failure
}

}  // namespace
}  // namespace velx::api
