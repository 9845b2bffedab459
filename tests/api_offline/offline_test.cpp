#include "api/offline.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/client.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"
#include "support/fake_control_plane.h"
#include "support/temp_dir.h"

namespace velx::api {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeControlPlane;
using testing::JsonReply;
using testing::ReadFile;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;

const base::Json kAccount = {{"email", "a@b.example"}, {"id", 7}};

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

config::Profile profileAt(const std::string& base) {
  config::Profile p;
  p.APIBase = base;
  return p;
}

// The address of a control plane that is down: a port that was just given up.
std::string downBase() {
  FakeControlPlane gone;
  return gone.Base();
}

// The HTTP status of the refusal that f throws; 0 for anything else.
int refusalStatus(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Status;
  } catch (const std::exception&) {
  }
  return 0;
}

base::Json marked(base::Json answer, const std::string& savedAt) {
  answer["served_offline"] = true;
  answer["served_offline_saved_at"] = savedAt;
  return answer;
}

// Answers one route only once the test lets it, so the test can act while the request is out.
class HeldRoute {
 public:
  HeldRoute() : m_released(m_release.get_future().share()) {}
  ~HeldRoute() { Release(); }
  void Release() {
    if (!m_done) m_release.set_value();
    m_done = true;
  }
  testing::RouteHandler Handler(Reply reply) {
    return [released = m_released, reply](const RecordedRequest&) {
      released.wait();
      return reply;
    };
  }

 private:
  std::promise<void> m_release;
  std::shared_future<void> m_released;
  bool m_done = false;
};

// An agent-side client of a live fake control plane, with a clock the test moves and an offline
// folder of its own. Going "down" points the client at a port where nothing listens; the kept
// files do not depend on the address.
class OfflineTest : public ::testing::Test {
 protected:
  OfflineTest() : clock(base::TimePoint(seconds(1704164645)) + milliseconds(250)) {
    client = New(profileAt(server.Base()), "velx-agent/test", clock);
    client->OfflineDir = (fs::path(tmp.path()) / "offline" / "0123456789abcdef").native();
    server.Route("GET", "/v1/account", JsonReply(200, kAccount));
  }

  void down() { client->Base = downBase(); }
  void up() { client->Base = server.Base(); }
  std::size_t requests() const { return server.Requests().size(); }
  fs::path fileOf(std::string_view path, const Query& query = {}) const {
    return fs::path(client->OfflineDir) / offlineFile(path, query);
  }

  TempDir tmp;
  base::FakeClock clock;
  FakeControlPlane server;
  std::shared_ptr<Client> client;
};

TEST(OfflineKept, OnlyTheListedPathsExactly) {
  struct Case {
    const char* path;
    bool want;
  };
  for (const Case& c :
       {Case{"/v1/account", true}, Case{"/v1/volumes", true}, Case{"/v1/volumes/12/status", true},
        Case{"/v1/volumes/12/appliance", true}, Case{"/v1/volumes/0/mount", true},
        Case{"/v1/volumes/abc/status", false}, Case{"/v1/volumes/12/status/", false},
        Case{"/v1/volumes/", false}, Case{"/v1/account/", false}, Case{"/v1/accounts", false},
        Case{"/v1/volumes/12", false}, Case{"/v1/volumes/12/logs", false},
        Case{"/v1/volumes//status", false}, Case{"/x/v1/account", false},
        Case{"/v1/account\n", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OfflineKept(c.path), c.want);
  }
}

TEST(OfflineFile, HashOfPathQuestionMarkAndSortedQuery) {
  EXPECT_EQ(offlineFile("/v1/account", {}), "7b6fda7ea617222604ed63f24b0d43c5.json");
  EXPECT_EQ(offlineFile("/v1/volumes", {}), "c4915c97dd8849480e3129864f6a8670.json");
  EXPECT_EQ(offlineFile("/v1/volumes", {{"limit", {"5"}}, {"a", {"b"}}}),
            "cb20225b4f06a7423017f14017b6b64f.json");
}

TEST_F(OfflineTest, AnAccountIsServedFromItsKeptCopyWhileTheControlPlaneIsDown) {
  EXPECT_EQ(client->Get("/v1/account"), kAccount);
  const fs::path file = fileOf("/v1/account");
  EXPECT_EQ(ReadFile(file), R"({"path":"/v1/account","saved_at":"2024-01-02T03:04:05.25Z",)"
                            R"("answer":{"email":"a@b.example","id":7}})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(client->OfflineDir), 0700u);

  clock.Advance(std::chrono::minutes(5));
  down();
  EXPECT_EQ(client->Get("/v1/account"), marked(kAccount, "2024-01-02T03:04:05Z"));
}

TEST_F(OfflineTest, AKeptPathsAnswerThatIsNotJSONSaysSoAsEveryPathDoes) {
  server.Route("GET", "/v1/account", Reply{200, "<html>hello</html>", {{"Content-Type", "text/html"}}, {}});
  for (auto call : {+[](const Client& c) { c.Get("/v1/account"); },
                    +[](const Client& c) { c.DoText("GET", "/v1/account"); }}) {
    try {
      call(*client);
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "GET /v1/account: answer is not JSON: invalid JSON at offset 0");
    }
  }
  EXPECT_FALSE(fs::exists(fileOf("/v1/account")));
}

TEST_F(OfflineTest, TheWindowServesKeptAnswersWithoutAskingForTwentySeconds) {
  client->Get("/v1/account");
  down();
  client->Get("/v1/account");  // opens the window
  up();
  server.ClearRequests();

  clock.Advance(seconds(19));
  EXPECT_EQ(client->Get("/v1/account"), marked(kAccount, "2024-01-02T03:04:05Z"));
  EXPECT_EQ(requests(), 0u);
  // Other requests of the client are not held back by the window.
  server.Route("POST", "/v1/volumes", JsonReply(200, {{"id", 3}}));
  EXPECT_EQ(client->Post("/v1/volumes", base::Json{{"name", "v"}}), (base::Json{{"id", 3}}));
  EXPECT_EQ(requests(), 1u);

  // At 20 s the window has closed: the control plane is asked and its answer replaces the file.
  clock.Advance(seconds(1));
  const base::Json renamed = {{"email", "new@b.example"}, {"id", 7}};
  server.Route("GET", "/v1/account", JsonReply(200, renamed));
  EXPECT_EQ(client->Get("/v1/account"), renamed);
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(base::ParseJSON(ReadFile(fileOf("/v1/account")))["answer"], renamed);
  EXPECT_EQ(client->Get("/v1/account"), renamed);  // closed again by the success
  EXPECT_EQ(requests(), 3u);
}

TEST_F(OfflineTest, RefusalsNeitherOpenNorCloseTheWindow) {
  client->Get("/v1/account");

  // Window closed: a 401 is returned, opens nothing and keeps the kept copy.
  server.Route("GET", "/v1/account", JsonReply(401, {{"detail", "token expired"}}));
  EXPECT_EQ(refusalStatus([&] { client->Get("/v1/account"); }), 401);
  server.ClearRequests();
  EXPECT_THROW(client->Get("/v1/account"), Error);
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(base::ParseJSON(ReadFile(fileOf("/v1/account")))["answer"], kAccount);

  // Window open: a 404 of a path with nothing kept is returned and leaves the window open.
  down();
  client->Get("/v1/account");
  up();
  server.Route("GET", "/v1/volumes/12/status", JsonReply(404, {{"detail", "no such volume"}}));
  EXPECT_EQ(refusalStatus([&] { client->Get("/v1/volumes/12/status"); }), 404);
  server.ClearRequests();
  EXPECT_EQ(client->Get("/v1/account"), marked(kAccount, "2024-01-02T03:04:05Z"));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(OfflineTest, WithNothingKeptTheFailureIsReturnedAndTheNetworkTriedAgain) {
  down();
  EXPECT_THROW(client->Get("/v1/volumes"), ConnectError);
  EXPECT_FALSE(fs::exists(client->OfflineDir));

  // Inside the window a path without a file still goes to the control plane.
  up();
  server.Route("GET", "/v1/volumes", JsonReply(200, base::Json::array({{{"id", 1}}})));
  EXPECT_EQ(client->Get("/v1/volumes"), base::Json::array({{{"id", 1}}}));
  EXPECT_EQ(requests(), 1u);

  // A path that is not kept is never saved; its failure is returned.
  server.Route("GET", "/v1/volumes/12/status/", JsonReply(200, {{"state", "ok"}}));
  client->Get("/v1/volumes/12/status/");
  EXPECT_FALSE(fs::exists(fileOf("/v1/volumes/12/status/")));
  down();
  EXPECT_THROW(client->Get("/v1/volumes/12/status/"), ConnectError);
}

TEST_F(OfflineTest, ListsAreServedWithoutMarksAndEachQueryHasItsOwnFile) {
  const base::Json all = base::Json::array({{{"id", 1}}, {{"id", 2}}});
  const base::Json some = base::Json::array({{{"id", 2}}});
  server.Route("GET", "/v1/volumes", [&](const RecordedRequest& r) {
    return JsonReply(200, r.Query("limit").empty() ? all : some);
  });
  const Query limited = {{"limit", {"1"}}};
  client->Get("/v1/volumes");
  client->Get("/v1/volumes", limited);
  EXPECT_NE(fileOf("/v1/volumes"), fileOf("/v1/volumes", limited));
  EXPECT_TRUE(fs::exists(fileOf("/v1/volumes", limited)));

  down();
  EXPECT_EQ(client->Get("/v1/volumes"), all);
  EXPECT_EQ(client->Get("/v1/volumes", limited), some);
}

TEST_F(OfflineTest, AKeptFileThatDoesNotReadWholeIsNoKeptAnswer) {
  for (const char* content :
       {"not json", R"({"path":"/v1/account","saved_at":"2024-01-02T03:04:05Z"})",
        R"({"path":"/v1/account","saved_at":"yesterday","answer":{"id":7}})",
        R"(["/v1/account","2024-01-02T03:04:05Z",{"id":7}])"}) {
    SCOPED_TRACE(content);
    fs::create_directories(client->OfflineDir);
    testing::WriteFile(fileOf("/v1/account"), content);
    down();
    EXPECT_THROW(client->Get("/v1/account"), ConnectError);
  }
}

// Not on the fixture: the time limit is read from the environment, which must be set before the
// fake control plane starts its threads.
TEST(OfflineTimeoutTest, ASlowAnswerOpensTheWindowLikeAnUnreachableControlPlane) {
  ScopedEnv env;
  env.Set("VELX_API_TIMEOUT", "200ms");
  TempDir tmp;
  base::FakeClock clock;
  FakeControlPlane server;
  auto client = New(profileAt(server.Base()), "velx-agent/test", clock);
  client->OfflineDir = tmp / "offline";
  server.Route("GET", "/v1/account", JsonReply(200, kAccount));
  client->Get("/v1/account");

  HeldRoute held;
  server.Route("GET", "/v1/account", held.Handler(JsonReply(200, kAccount)));
  EXPECT_EQ(client->Get("/v1/account"), marked(kAccount, "2024-01-02T03:04:05Z"));
  held.Release();
  server.ClearRequests();
  EXPECT_EQ(client->Get("/v1/account"), marked(kAccount, "2024-01-02T03:04:05Z"));
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(OfflineTest, AForgetDuringASlowSaveLeavesNoFile) {
  client->Get("/v1/account");
  ASSERT_TRUE(fs::exists(fileOf("/v1/account")));

  HeldRoute held;
  server.Route("GET", "/v1/volumes", held.Handler(JsonReply(200, base::Json::array({1}))));
  server.ClearRequests();
  base::Json got;
  std::thread asking([&] { got = client->Get("/v1/volumes"); });
  ASSERT_TRUE(server.WaitForRequests(1));
  client->OfflineForget();
  EXPECT_FALSE(fs::exists(client->OfflineDir));
  held.Release();
  asking.join();

  EXPECT_EQ(got, base::Json::array({1}));
  EXPECT_FALSE(fs::exists(client->OfflineDir));

  // Requests sent after the forget keep their answers again.
  client->Get("/v1/account");
  EXPECT_TRUE(fs::exists(fileOf("/v1/account")));
}

}  // namespace
}  // namespace velx::api
