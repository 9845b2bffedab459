// The deploy's fixture: an agent serving its socket over the fake engine, signed in to a fake
// control plane that answers what a deploy of volume 5 ("photos", container velx-photos) asks
// (the account, the appliance record, the volume, its status and the token with its run
// block), from fields a test changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rig.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"

namespace velx::agent::testing {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::ApplianceContainer;
using velx::testing::FakeContainer;
using velx::testing::FakePort;
using velx::testing::JsonReply;

inline constexpr const char* kName = "velx-photos";

class Deploy : public EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    env.Unset("VELLUMIX_SKIP_HARDWARE_CHECK");
    environment.settings.applianceWatch = 300ms;
    environment.settings.appliancePoll = 1ms;
    environment.settings.portRecheckWait = 1ms;
    fakeEngine.instance.status = "Running";
    volumes->bucket = "bkt-1";
    cp.Route("GET", "/v1/account", [this](const auto&) { return JsonReply(200, account); });
    cp.Route("GET", "/v1/volumes/5/appliance", [this](const auto&) {
      return record ? JsonReply(200, *record) : JsonReply(404, {{"detail", "no appliance"}});
    });
    cp.Route("GET", "/v1/volumes/5", [this](const auto&) {
      return JsonReply(200, {{"id", 5}, {"name", "photos"}, {"size_bytes", sizeBytes}});
    });
    cp.Route("GET", "/v1/volumes/5/status", [this](const auto&) {
      return JsonReply(200, {{"volume", {{"presentation_type", presentation}}}});
    });
    cp.Route("POST", "/v1/volumes/5/appliance/token",
             [this](const auto&) { return JsonReply(200, token); });
  }

  // Serves, signed in to the fake control plane, with no listener's owner asked of Windows.
  void serveSignedIn() {
    serve();
    agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
    engine->portOwner = [](const base::Context&, int) { return std::string(); };
  }

  Json deploy(const Json& params = {{"volume_id", 5}}) {
    const Json reply = call("appliance.deploy", params);
    progress();
    return reply;
  }
  static std::string error(const Json& reply) {
    return reply.contains("error") ? std::to_string(reply["error"]["code"].get<int>()) + " " +
                                         reply["error"]["message"].get<std::string>()
                                   : "no error: " + reply.dump();
  }

  // The token requests' bodies.
  std::vector<Json> tokenBodies() {
    std::vector<Json> out;
    for (const auto& r : cp.Requests("POST", "/v1/volumes/5/appliance/token")) {
      out.push_back(r.Json());
    }
    return out;
  }
  // The messages of the appliance.progress events of the last deploy.
  Lines applianceProgress() {
    Lines out;
    for (const Json& e : received) {
      if (e["event"] == "appliance.progress") {
        EXPECT_EQ(e["result"]["volume_id"], 5);
        out.push_back(e["result"]["message"]);
      }
    }
    return out;
  }
  // The run block's docker run lines, as the runner got them.
  Lines dockerRuns() { return runs("shell --workdir / velx docker run"); }

  // This volume's container as the record names it: running, owned, on 127.0.0.1:1447.
  FakeContainer photos() {
    FakeContainer c = ApplianceContainer(kName, kMyURL);
    c.ports = {FakePort{"127.0.0.1", 1447, 445, "tcp"}};
    return c;
  }
  static Json identity(int smbPort = 1447) {
    return {{"container", kName}, {"state_volume", "velx-photos-state"}, {"smb_port", smbPort}};
  }
  static std::string block(int smbPort = 1447) {
    return "limactl shell --workdir / velx docker run -d --name velx-photos -p 127.0.0.1:" +
           std::to_string(smbPort) +
           ":445 -v velx-photos-state:/var/lib/velx vellumix/appliance:1";
  }

  velx::testing::FakeControlPlane cp;
  Json account = {{"bucket", "bkt-1"}, {"storage_registered", true}};
  std::optional<Json> record = Json{{"identity", Json::object()}};
  Json token = {{"identity", identity()},
                {"run_command", block()},
                {"mount", {{"smb", "\\\\127.0.0.1@1447\\photos"}}}};
  std::int64_t sizeBytes = 10'000'000'000;
  std::string presentation = "smb";
};

}  // namespace velx::agent::testing
