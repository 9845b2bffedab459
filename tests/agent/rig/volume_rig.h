// The rig of the NFS and iSCSI attach tests: an EngineAgent signed in to the fake control plane,
// whose volume 7, "photos", has the appliance velx-photos in the fake engine, with the port wait
// replaced by a recorder; the attach and detach called directly, a failure as its RPC answer.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "engine_agent.h"
#include "port_waits.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"

namespace velx::agent::testing {

class VolumeRig : public EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    env.Set("LOCALAPPDATA", tmp / "local");
    {
      std::lock_guard lock(fakeEngine.mu);
      fakeEngine.containers = {velx::testing::ApplianceContainer("velx-photos", "")};
    }
  }
  // A fresh agent signed in, its port waits recorded.
  void start() {
    makeAgent();
    signIn();
    waits.emplace(*volumes);
  }
  // The volume's status answer with this presentation type.
  void presentedAs(const std::string& type) {
    cp.Route("GET", "/v1/volumes/7/status",
             velx::testing::JsonReply(200, {{"volume", {{"name", "photos"},
                                                        {"presentation_type", type},
                                                        {"appliance", {{"container", "velx-photos"}}}}}}));
  }
  // The appliance record's identity.
  void identity(const base::Json& id) {
    cp.Route("GET", "/v1/volumes/7/appliance", velx::testing::JsonReply(200, {{"identity", id}}));
  }

  base::Json attach(const base::Json& params = {{"volume_id", 7}}) {
    return base::Json::parse(volumes->mountAttach(base::Context::Background(), params).dump());
  }
  base::Json detach(const base::Json& params) {
    return base::Json::parse(volumes->mountDetach(base::Context::Background(), params).dump());
  }
  // What the call throws as its RPC answer {code, message}; null when it succeeds.
  template <class Call>
  base::Json failure(Call call) {
    try {
      call();
    } catch (const std::exception&) {
      const RPCError r = toRPCError(std::current_exception());
      return {{"code", r.Code}, {"message", r.what()}};
    }
    return nullptr;
  }
  base::Json attachFailure(const base::Json& params = {{"volume_id", 7}}) {
    return failure([&] { attach(params); });
  }

  // The files under the agent's per-user folder (the elevated steps' tmp folder is there).
  std::vector<std::string> localFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp / "local", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path().filename().string());
    }
    return out;
  }

  std::optional<portWaits> waits;
};

}  // namespace velx::agent::testing
