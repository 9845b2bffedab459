/*
 * Exercises the agent's local methods: which names exist, what their handlers pass to the engine
 * and volumes services, and how they stand beside the rows that go out to the control plane. The
 * first tests call the helper functions directly, with lambdas that log what they were given. The
 * fixture tests build a whole agent and send requests through Handle, then compare the encoded
 * reply as a client would read it. The fixture and the agent share the fake services, so a test
 * can script an answer before a call and read the record after it.
 */
#include "agent/core/local.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/agent.h"
#include "agent/core/passthrough.h"
#include "agent/server/rpc.h"
#include "rig/agent_home.h"
#include "rig/fake_volumes_services.h"
#include "support/fake_control_plane.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

using base::Json;
using base::OrderedJson;

TEST(MethodsList, RowsFirstThenLocalNames) {
  // The local names are an argument, so two of them are enough here: the list has rows + 2 entries
  // and index rows is the first local one.
  const OrderedJson list = methodsList({"agent.version", "ui.settings"});
  const std::size_t rows = restRows().size();
  ASSERT_EQ(list.size(), rows + 2);
  // Compared as text because the order of the members counts too, which OrderedJson keeps as
  // inserted.
  EXPECT_EQ(list[0].dump(),
            R"({"name":"admin.exports.delete","http":"DELETE","path":"/v1/admin/exports/{job_id}",)"
            R"("params":["job_id"],"admin":true})");
  // A row without path parameters still has a list.
  EXPECT_EQ(list[7].dump(),
            R"({"name":"recoveries.list","http":"GET","path":"/v1/recoveries","params":[],)"
            R"("admin":false})");
  EXPECT_EQ(list[rows - 1]["params"], OrderedJson({"volume_id", "name"}));
  EXPECT_EQ(list[rows].dump(), R"({"name":"agent.version","local":true})");
  EXPECT_EQ(list[rows + 1].dump(), R"({"name":"ui.settings","local":true})");
}

// What the remember or forget step was given.
struct Noted {
  std::vector<std::pair<std::int64_t, std::string>> calls;
  // The lambda holds a pointer to this object, so the Noted must outlive it and stay where it is.
  auto fn() {
    return [this](std::int64_t id, const std::string& name) { calls.emplace_back(id, name); };
  }
};

// attachRemembering runs the attach step, hands its result back unchanged, and decides from the
// parameters whether the remember step is called.
TEST(AttachRemembering, RemembersOnlyAVolumesSuccessfulAttach) {
  struct Case {
    Json params;
    OrderedJson result;
    std::vector<std::pair<std::int64_t, std::string>> want;
  };
  const OrderedJson attached = {{"volume_id", 5}, {"name", "photos"}, {"mountpoint", "P:"}};
  // The id comes from the parameters and the name from the result: the last case, whose result is
  // only the string "P:", still gives 5. A fractional id is cut, not rounded, so 5.9 gives 5. A
  // view that is not a string, such as 3, still counts as a view.
  const Case cases[] = {
      {{{"volume_id", 5}}, attached, {{5, "photos"}}},
      {{{"volume_id", 5.9}}, attached, {{5, "photos"}}},
      // A view's mount is never remembered.
      {{{"volume_id", 5}, {"view", "2025-01-01"}}, attached, {}},
      {{{"volume_id", 5}, {"view", 3}}, attached, {}},
      // An empty view counts as none; a result that is not an object gives an empty name.
      {{{"volume_id", 5}, {"view", ""}}, attached, {{5, "photos"}}},
      {{{"volume_id", 5}}, "P:", {{5, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump() + " " + c.result.dump());
    // A new log for each case, so that an empty want proves the remember step was not called.
    Noted noted;
    EXPECT_EQ(attachRemembering(
                  c.params, [&] { return c.result; }, noted.fn()),
              c.result);
    EXPECT_EQ(noted.calls, c.want);
  }

  Noted noted;
  // A failed attach reaches the caller as the same exception, and the remember step is skipped.
  EXPECT_THROW(attachRemembering(
                   {{"volume_id", 5}},
                   []() -> OrderedJson { throw localError("no drive letter free"); }, noted.fn()),
               localError);
  EXPECT_TRUE(noted.calls.empty());
}

// Here the name comes from the parameters, not from the result, which says "photos" both times.
// Whichever of the two is absent gets a neutral value: a name alone gives {0, "photos"}, and
// volume_id 4 alone gives {4, ""}.
TEST(DetachForgetting, ForgetsWhatTheParametersNameAfterSuccess) {
  Noted noted;
  const OrderedJson done = {{"detached", "photos"}};
  EXPECT_EQ(detachForgetting(
                {{"name", "photos"}}, [&] { return done; }, noted.fn()),
            done);
  EXPECT_EQ(detachForgetting(
                {{"volume_id", 4}}, [&] { return done; }, noted.fn()),
            done);
  EXPECT_EQ(noted.calls,
            (std::vector<std::pair<std::int64_t, std::string>>{{0, "photos"}, {4, ""}}));

  EXPECT_THROW(
      detachForgetting(
          {{"name", "photos"}}, []() -> Json { throw localError("declined"); }, noted.fn()),
      localError);
  // Still the two calls from above; the declined detach added none.
  EXPECT_EQ(noted.calls.size(), 2u);
}

// The engine's side of the stop and start methods, as the table calls it.
class recordingEngine : public EngineServices {
 public:
  // The pair is logged as (safely, remember), the order that the expected pairs in the tests
  // follow.
  OrderedJson vmStop(const base::Context&, bool safely, bool remember) override {
    std::lock_guard lock(mu);
    stops.emplace_back(safely, remember);
    return {{"exists", true}, {"status", "Stopped"}};
  }
  void ForwardPorts(const base::Context&) override {}
  // Both vm.start and vm.prepare end up here, so prepares holds the parameters of the two methods
  // in call order.
  OrderedJson vmPrepare(const base::Context&, const Json& params) override {
    std::lock_guard lock(mu);
    prepares.push_back(params);
    return {{"exists", true}, {"status", "Running"}};
  }

  std::mutex mu;  // guards the records below
  std::vector<std::pair<bool, bool>> stops;
  std::vector<Json> prepares;
};

// The volumes' side of mount.attach, with scripted answers; detach and forget are the fake's.
class scriptedVolumes : public testing::FakeVolumesServices {
 public:
  // The flag is read on each call, so a test can turn success into failure without making a new
  // agent. The answer is volume 5, "photos", whatever volume was asked for.
  OrderedJson mountAttach(const base::Context&, const Json&) override {
    if (attachFails) throw localError("no drive letter is free");
    return {{"volume_id", 5}, {"name", "photos"}, {"mountpoint", "P:"}, {"protocol", "smb"}};
  }
  // Overrides the fake's step so that tests can see which mounts the mount.attach handler chose to
  // remember.
  void rememberMount(std::int64_t id, const std::string& name) override {
    remembered.emplace_back(id, name);
  }

  bool attachFails = false;
  std::vector<std::pair<std::int64_t, std::string>> remembered;
};

// An agent made with the test's engine and volumes, called without a socket; a fake control plane
// stands ready for a sign-in.
class LocalTable : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    // This catch-all answers every request with {"ok":true}. Tests add narrower routes later and
    // rely on those being used instead, as with the empty 204 for volumes.flush.
    server.Route("*", "/**", velx::testing::JsonReply(200, {{"ok", true}}));
    agent = makeAgent();
  }

  // Can be called again within a test for a second agent on the same folders. The token store is
  // new each time, so a sign-in does not carry over, while the fakes and the server are the same
  // ones.
  std::unique_ptr<Agent> makeAgent() {
    Environment environment;
    if (withFakes) {
      environment.engine = engine;
      environment.volumes = volumes;
    }
    Options opts;
    opts.APIBase = server.Base();
    return New(std::make_shared<memoryStore>(), Logger(), opts, environment);
  }

  // Sets the session directly instead of enrolling, so the server has seen no request until a
  // pass-through call is made. Tests that count requests depend on that.
  void signIn(bool isAdmin) {
    agent->setSession({"tok", 5, "ann@example.com", "acme", isAdmin, server.Base(), "", ""});
  }

  // The reply line to one request, decoded.
  Json call(std::string method, Json params = Json::object()) {
    // The id is fixed at 1 because error() and result() put that id in the replies they build.
    // Change one and the others must follow.
    Request req{"2.0", 1, std::move(method), std::move(params)};
    return base::ParseJSON(
        encodeResponse(agent->Handle(base::Context::Background(), nullptr, req)));
  }

  // Keeps the saved sign-in in memory.
  struct memoryStore : TokenStore {
    // Assigning a default token makes Load answer after Clear as it did before the first Save.
    void Clear() override { saved = {}; }
    SavedToken Load() override { return saved; }
    void Save(const SavedToken& t) override { saved = t; }
    SavedToken saved;
  };

  // Builds the complete reply, not just the error part, so that a comparison also fails on a
  // member too many or too few.
  static Json error(int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", message}}}};
  }
  static Json result(const Json& value) {
    return {{"jsonrpc", "2.0"}, {"id", 1}, {"result", value}};
  }

  bool withFakes = true;  // false: the agent's own engine and volumes
  velx::testing::FakeControlPlane server;
  std::shared_ptr<recordingEngine> engine = std::make_shared<recordingEngine>();
  std::shared_ptr<scriptedVolumes> volumes = std::make_shared<scriptedVolumes>();
  // Declared last and so destroyed first, while the server and the fakes it works with still
  // exist.
  std::unique_ptr<Agent> agent;
};

TEST_F(LocalTable, HoldsTheLocalNamesAndListsBothTables) {
  const std::vector<std::string> names = agent->localNames();
  // localNames gives the names sorted, so a new method belongs at its alphabetical place here. It
  // also changes the count of 46 that dispatch_test.cpp expects.
  const std::vector<std::string> want = {
      "account.close", "agent.busy", "agent.version", "appliance.deploy", "appliance.image.check",
      "appliance.list", "appliance.logs", "appliance.move", "appliance.orphans", "appliance.remove",
      "appliance.restart", "appliance.stop", "appliance.update", "auth.enroll", "auth.signout",
      "auth.status", "diagnostics.redact", "diagnostics.save", "diagnostics.send",
      "diagnostics.settings", "engine.stop_safely", "events.subscribe", "hw.status", "key.put",
      "key.status", "methods.list", "mount.attach", "mount.detach", "mount.state", "preflight.run",
      "ui.settings", "update.check", "update.download", "views.close", "views.open",
      "vm.engine_dir", "vm.move_dir", "vm.prepare", "vm.set_size", "vm.start", "vm.status",
      "vm.stop", "volumes.free_space", "volumes.iscsi.local", "volumes.remove", "volumes.resize"};
  EXPECT_EQ(names, want);
  // A name in both tables is listed twice by methods.list, once as a row with its path and once as
  // local. Only account.close may be such a name, so an accidental overlap fails here.
  std::vector<std::string> inBoth;
  for (const std::string& name : names) {
    if (findRestRow(name)) inBoth.push_back(name);
  }
  EXPECT_EQ(inBoth, std::vector<std::string>{"account.close"});

  // methods.list: every pass-through row in table order, then every local name.
  const Json list = call("methods.list")["result"];
  std::vector<std::string> listed;
  for (const Json& entry : list) listed.push_back(entry["name"].get<std::string>());
  std::vector<std::string> wantListed;
  for (const RestRow& row : restRows()) wantListed.push_back(std::string(row.name));
  wantListed.insert(wantListed.end(), names.begin(), names.end());
  EXPECT_EQ(listed, wantListed);
  // The index pins the row's place in the table; a row inserted before it shifts this number.
  EXPECT_EQ(list[52], Json({{"name", "account.close"},
                            {"http", "POST"},
                            {"path", "/v1/account/close"},
                            {"params", Json::array()},
                            {"admin", false}}));
  for (std::size_t i = restRows().size(); i < list.size(); ++i) EXPECT_EQ(list[i]["local"], true);
}

TEST_F(LocalTable, AMethodWithoutAHandlerStopsTheStart) {
  std::vector<std::string> names = agent->localNames();
  // The full set has to pass first, so that each refusal below is due to the names taken out.
  EXPECT_NO_THROW(mustHandleEveryLocalMethod(names));
  struct Case {
    std::vector<std::string> gone;
    const char* want;
  };
  // The wording follows the count: one missing name gives "method", two give "methods" and a comma
  // between them.
  const Case cases[] = {
      {{"key.put"}, "the agent cannot start: no handler for the local method key.put"},
      // Named in table order, whatever order the registered names are in.
      {{"key.put", "vm.status"},
       "the agent cannot start: no handler for the local methods vm.status, key.put"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> left = names;
    for (const std::string& name : c.gone) std::erase(left, name);
    // Caught by hand rather than with EXPECT_THROW because the text of the message is compared as
    // well.
    try {
      mustHandleEveryLocalMethod(left);
      ADD_FAILURE() << "no refusal";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  // Names beyond the table, as a test registers, are no fault.
  names.push_back("test.extra");
  EXPECT_NO_THROW(mustHandleEveryLocalMethod(names));
}

TEST_F(LocalTable, PassThroughRowsGoOutOnlyUnderTheRightSignIn) {
  const char* notSignedIn = "this computer is not signed in (auth.enroll first)";
  // The refusals come in steps: without a session -32001, for an operator row under a customer's
  // account -32601, and for missing or unusable parameters -32602. A local method such as
  // agent.version needs no session.
  EXPECT_EQ(call("volumes.status", {{"volume_id", 3}}), error(-32001, notSignedIn));
  EXPECT_EQ(call("admin.hubs.list"), error(-32001, notSignedIn));
  EXPECT_TRUE(call("agent.version").contains("result"));

  signIn(false);
  EXPECT_EQ(call("admin.hubs.list"),
            error(-32601, "operator commands are not available to this account"));
  EXPECT_EQ(call("volumes.status"), error(-32602, "volumes.status needs volume_id"));
  // The name becomes part of the request path, where a ".." segment would mean the parent and so
  // lead to a different resource.
  EXPECT_EQ(call("views.forget", {{"volume_id", 3}, {"name", ".."}}),
            error(-32602, "views.forget: name cannot be \"..\""));
  // None of the refusals so far may have cost a request. The three sent further down are therefore
  // the status, the flush and the operator's hub list, in that order.
  EXPECT_TRUE(server.Requests().empty());

  // A number this long shows that the id is written into the path as plain digits, without an
  // exponent or separators; the target is checked below.
  EXPECT_EQ(call("volumes.status", {{"volume_id", 1234567}}), result({{"ok", true}}));
  server.Route("POST", "/v1/volumes/*/flush", velx::testing::Reply{204, "", {}, {}});
  // An empty answer: neither a result nor an error.
  EXPECT_EQ(call("volumes.flush", {{"volume_id", 3}}), Json({{"jsonrpc", "2.0"}, {"id", 1}}));

  signIn(true);
  EXPECT_EQ(call("admin.hubs.list"), result({{"ok", true}}));
  const auto sent = server.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v1/volumes/1234567/status");
  EXPECT_EQ(sent[2].target, "/v1/admin/hubs");
}

TEST_F(LocalTable, StopsAndStartsTheEngineAsAsked) {
  const Json stopped = {{"exists", true}, {"status", "Stopped"}};
  struct Case {
    const char* method;
    Json params;
    std::pair<bool, bool> want;  // safely, remember
  };
  // vm.stop has fixed flags: even with remember false it passes (false, true). engine.stop_safely
  // passes safely as true and takes only remember from the parameters.
  const Case cases[] = {
      {"vm.stop", Json::object(), {false, true}},
      {"vm.stop", {{"remember", false}}, {false, true}},
      // Only the JSON value false leaves the stop unremembered.
      {"engine.stop_safely", {{"remember", false}}, {true, false}},
      {"engine.stop_safely", {{"remember", true}}, {true, true}},
      {"engine.stop_safely", {{"remember", "false"}}, {true, true}},
      {"engine.stop_safely", {{"remember", 0}}, {true, true}},
      {"engine.stop_safely", {{"remember", nullptr}}, {true, true}},
      {"engine.stop_safely", Json::object(), {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    // The same engine serves every case, so its record is emptied for want to be the only stop in
    // it.
    engine->stops.clear();
    EXPECT_EQ(call(c.method, c.params), result(stopped));
    EXPECT_EQ(engine->stops, (std::vector<std::pair<bool, bool>>{c.want}));
  }

  EXPECT_EQ(call("vm.start", {{"yaml", "other.yaml"}})["result"]["status"], "Running");
  EXPECT_EQ(call("vm.prepare", {{"yaml", "other.yaml"}})["result"]["status"], "Running");
  // vm.start drops its parameters, so its record is an empty object although a yaml was sent;
  // vm.prepare hands its own on unchanged.
  EXPECT_EQ(engine->prepares, (std::vector<Json>{Json::object(), {{"yaml", "other.yaml"}}}));
}

TEST_F(LocalTable, RemembersAttachedVolumesButNotViews) {
  call("mount.attach", {{"volume_id", 5}, {"view", "2025-06-01T10:00:00Z"}});
  EXPECT_TRUE(volumes->remembered.empty());
  // The 5.0 is a floating-point value in the JSON and must still be taken as volume 5.
  EXPECT_EQ(call("mount.attach", {{"volume_id", 5.0}})["result"]["mountpoint"], "P:");
  EXPECT_EQ(volumes->remembered,
            (std::vector<std::pair<std::int64_t, std::string>>{{5, "photos"}}));

  // From here the attach throws. Its sentence comes back under -32002, and the size staying at 1
  // shows that volume 6 was not remembered.
  volumes->attachFails = true;
  EXPECT_EQ(call("mount.attach", {{"volume_id", 6}}), error(-32002, "no drive letter is free"));
  EXPECT_EQ(volumes->remembered.size(), 1u);

  EXPECT_EQ(call("mount.detach", {{"name", "photos"}}), result({{"detached", "photos"}}));
  EXPECT_EQ(volumes->forgotten, (std::vector<std::pair<std::int64_t, std::string>>{{0, "photos"}}));
}

TEST_F(LocalTable, DiagnosticsRedactHidesTheNamesThisComputerKnows) {
  // Each name is known from a different source: photos from a mount, music from the wanted mounts,
  // and taxes from the request itself. Nothing names docs yet, so both it and velx-docs stay as
  // they are in the first answer.
  volumes->mounts = {{{"name", "photos"}, {"source", "//127.0.0.1/velx-photos"}}};
  volumes->wanted = {{4, "music"}};
  const Json params = {{"text", "photos music docs taxes velx-docs"}, {"names", {"taxes"}}};
  // Signed out: no volume list is asked for.
  EXPECT_EQ(call("diagnostics.redact", params),
            result({{"text", "volume-1 volume-2 docs volume-3 velx-docs"}}));
  EXPECT_TRUE(server.Requests().empty());

  signIn(false);
  server.Route(
      "GET", "/v1/volumes",
      velx::testing::JsonReply(200, Json::array({{{"name", "docs"},
                                                  {"key_volume", ""},
                                                  {"appliance", {{"container", "velx-docs"}}}}})));
  // With the list read, docs becomes volume-3 and taxes moves from volume-3 to volume-4. The
  // container's name gets the number of its volume, so velx-docs turns into velx-volume-3.
  EXPECT_EQ(call("diagnostics.redact", params),
            result({{"text", "volume-1 volume-2 volume-3 volume-4 velx-volume-3"}}));

  // A failed list only leaves its names out.
  server.Route("GET", "/v1/volumes", velx::testing::JsonReply(500, {{"detail", "down"}}));
  // The answer is the signed-out one again, with taxes back at volume-3: a 500 from the control
  // plane does not fail the redaction.
  EXPECT_EQ(call("diagnostics.redact", params),
            result({{"text", "volume-1 volume-2 docs volume-3 velx-docs"}}));
  // Null in place of the parameter object is accepted and gives an empty text, not an error.
  EXPECT_EQ(call("diagnostics.redact", nullptr), result({{"text", ""}}));
}

TEST_F(LocalTable, UISettingsOutliveTheAgent) {
  EXPECT_EQ(call("ui.settings", {{"help", true}})["result"]["help"], true);
  // The first agent is gone before the second is made, and the token store is a new one, so the
  // setting can only have come from ui.json in the state folder.
  agent.reset();
  agent = makeAgent();
  EXPECT_EQ(call("ui.settings"),
            result({{"help", true}, {"path", (stateDir() / "ui.json").string()}}));
}

// The agent's own engine and volumes on a computer without the engine.
class LocalOwnServices : public LocalTable {
 protected:
  void SetUp() override {
    // Must come before LocalTable::SetUp, which makes the agent and reads the flag while doing so.
    withFakes = false;
    LocalTable::SetUp();
  }
};

// For these two methods a missing engine is an ordinary state: they answer with empty arrays,
// neither null nor an error.
TEST_F(LocalOwnServices, NothingIsAttachedNorBusy) {
  // Nothing can have been attached, nor be resizing in an engine.
  EXPECT_EQ(call("mount.state"), result(Json::array()));
  EXPECT_EQ(call("agent.busy"), result({{"busy", false}, {"what", Json::array()}}));
}

}  // namespace
}  // namespace velx::agent
