/*
 * Drives a fake HTTP server with real httplib clients and checks both the replies and the server's
 * own record. Routes are set first; a request is matched by method and path pattern, recorded, and
 * answered from a fixed reply or a handler. A request that no route matches is recorded as well,
 * but fails the running test. Connections are counted apart from requests, and the TLS form
 * presents a certificate that clients accept through the shared test CA.
 */
#include "support/fake_control_plane.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_ca.h"

namespace velx::testing {
namespace {

TEST(PathMatches, SegmentsAndWildcards) {
  // A * stands for exactly one non-empty segment, and ** for any number of them, none included. A
  // trailing slash counts, so /v1/volumes does not match /v1/volumes/.
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/v1/volumes", "/v1/volumes", true},
      {"/v1/volumes", "/v1/volumes/", false},
      {"/v1/volumes", "/v1/volume", false},
      {"/v1/volumes/*", "/v1/volumes/abc", true},
      {"/v1/volumes/*", "/v1/volumes/", false},
      {"/v1/volumes/*", "/v1/volumes/abc/points", false},
      {"/v1/volumes/*/points", "/v1/volumes/abc/points", true},
      {"/v1/**", "/v1", true},
      {"/v1/**", "/v1/a/b/c", true},
      {"/v1/**", "/v2/a", false},
      {"/**", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(PathMatches(c.pattern, c.path), c.match);
  }
}

TEST(FakeControlPlane, AnswersRoutesAndRecordsRequests) {
  FakeControlPlane cp;
  cp.Route("GET", "/v1/volumes", JsonReply(200, {{"volumes", nlohmann::json::array()}}));
  // The same method and pattern again replaces the earlier route, so the client sees 203 and not
  // 200.
  cp.Route("GET", "/v1/volumes", Reply{203, "{\"replaced\":true}", {{"X-Trace", "t1"}}, {}});
  cp.Route("POST", "/v1/volumes/*/points", [](const RecordedRequest& r) {
    return Reply{201, r.Json().at("name").get<std::string>(), {{"Content-Type", "text/plain"}}, {}};
  });
  cp.Route("DELETE", "/v1/volumes/*", Reply{204, "", {}, {}});

  httplib::Client client(cp.Base());
  auto got = client.Get("/v1/volumes?state=ready&q=a%20b", {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 203);
  EXPECT_EQ(got->body, "{\"replaced\":true}");
  EXPECT_EQ(got->get_header_value("X-Trace"), "t1");
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");

  // The route matches the path while it is still encoded: v%2F1 is one segment for the *, whereas
  // the decoded /v1/volumes/v/1/points has two there and would not match. The record keeps the
  // decoded form in path and the raw one in target.
  auto posted = client.Post("/v1/volumes/v%2F1/points", "{\"name\":\"p1\"}", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "p1");
  EXPECT_EQ(posted->get_header_value("Content-Type"), "text/plain");

  auto deleted = client.Delete("/v1/volumes/v1");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);

  auto all = cp.Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path, "/v1/volumes");
  EXPECT_EQ(all[0].target, "/v1/volumes?state=ready&q=a%20b");
  EXPECT_EQ(all[0].Query("state"), "ready");
  EXPECT_EQ(all[0].Query("q"), "a b");
  EXPECT_EQ(all[0].Header("authorization"), "Bearer tok");
  // httplib adds REMOTE_ADDR to a request's headers on the server side; the record must leave it
  // out, as the client never sent it.
  EXPECT_FALSE(all[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(all[1].path, "/v1/volumes/v/1/points");
  EXPECT_EQ(all[1].target, "/v1/volumes/v%2F1/points");
  EXPECT_EQ(all[1].body, "{\"name\":\"p1\"}");
  EXPECT_EQ(all[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(cp.Requests("DELETE", "/v1/volumes/*").size(), 1u);
  EXPECT_EQ(cp.Requests("*", "/v1/**").size(), 3u);
  EXPECT_TRUE(cp.WaitForRequests(3, std::chrono::milliseconds(0)));
}

TEST(FakeControlPlane, UnmodelledRequestFailsTheTest) {
  FakeControlPlane cp;
  httplib::Client client(cp.Base());
  int status = 0;
  // The failure may be raised on a server thread, which the plain form of the macro would not
  // catch.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        auto res = client.Get("/v1/nothing?x=1");
        if (res) status = res->status;
      },
      "no route models GET /v1/nothing");
  EXPECT_EQ(status, 599);
  EXPECT_EQ(cp.Requests().size(), 1u);
}

TEST(FakeControlPlane, CountsConnections) {
  FakeControlPlane cp;
  cp.Route("GET", "/ping", Reply{200, "pong", {}, {}});
  {
    httplib::Client client(cp.Base());
    client.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get("/ping"));
  }
  // Keep-alive carries the three requests over one connection; the two clients below open one
  // each, which makes 3.
  EXPECT_EQ(cp.Connections(), 1u);
  for (int i = 0; i < 2; ++i) {
    httplib::Client client(cp.Base());
    ASSERT_TRUE(client.Get("/ping"));
  }
  EXPECT_EQ(cp.Connections(), 3u);
}

TEST(FakeControlPlane, ServesTlsToClientsThatTrustTheTestCA) {
  FakeControlPlane cp(FakeControlPlane::Scheme::kHttps);
  cp.Route("GET", "/health", Reply{200, "ok", {}, {}});
  ASSERT_EQ(cp.Base().rfind("https://127.0.0.1:", 0), 0u);
  const TestCA& ca = TestCA::Shared();

  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    httplib::SSLClient trusting(host, cp.Port());
    trusting.set_ca_cert_path(ca.caFile().c_str());
    trusting.enable_server_certificate_verification(true);
    auto res = trusting.Get("/health");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "ok");
  }

  // Trusting a certificate that is no authority, or only the system's roots, is refused.
  for (const std::string& caFile : {ca.leafFile(), std::string()}) {
    SCOPED_TRACE(caFile);
    httplib::SSLClient refusing("127.0.0.1", cp.Port());
    if (!caFile.empty()) refusing.set_ca_cert_path(caFile.c_str());
    refusing.enable_server_certificate_verification(true);
    auto res = refusing.Get("/health");
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
  }
  // The two refused handshakes ended before a request was sent, so only the trusting clients' two
  // are recorded.
  EXPECT_EQ(cp.Requests().size(), 2u);
}

}  // namespace
}  // namespace velx::testing
