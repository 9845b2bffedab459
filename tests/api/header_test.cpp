// Built into one test binary per edition; VELX_TEST_EDITION names the edition linked in.
#include <gtest/gtest.h>

#include "api/client.h"
#include "support/fake_control_plane.h"

namespace velx::api {
namespace {

using testing::FakeControlPlane;

// Sends three requests through two clients, one without and one with a token, then reads them back
// from the server's record in sending order, so index 0 is the anonymous GET.
TEST(ClientHeaderTest, StandardHeadersOnEveryRequest) {
  FakeControlPlane server;
  testing::Reply ok;
  ok.body = "{}";
  server.Route("*", "/v1/**", ok);

  config::Profile anonymous;
  anonymous.APIBase = server.Base();
  // The client is a temporary that lives until the end of this statement, which is long enough for
  // the request to be finished and recorded.
  New(anonymous, "velx-cli/1.2.3 (linux-amd64)")->Get("/v1/version");

  config::Profile signedIn = anonymous;
  signedIn.Token = "secret-token";
  auto client = New(signedIn, "velx-agent/1.2.3");
  client->Post("/v1/volumes", base::Json{{"name", "v"}});
  client->Delete("/v1/volumes/3");

  auto requests = server.Requests();
  // Has to be an ASSERT: the checks below index requests 0 to 2 and would read past the end of a
  // shorter list.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("X-Velx-Edition"), VELX_TEST_EDITION);
    EXPECT_EQ(r.headers.count("X-Velx-Edition"), 1u);
  }
  EXPECT_EQ(requests[0].Header("User-Agent"), "velx-cli/1.2.3 (linux-amd64)");
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));

  EXPECT_EQ(requests[1].Header("User-Agent"), "velx-agent/1.2.3");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"name":"v"})");

  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer secret-token");
  // Content-Type goes with a body: the POST has one, while the GET and this DELETE send none.
  EXPECT_FALSE(requests[2].HasHeader("Content-Type"));
  EXPECT_TRUE(requests[2].body.empty());
}

}  // namespace
}  // namespace velx::api
