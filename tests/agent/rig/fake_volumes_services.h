// A fake of the volumes subsystem: answers what the test put in its fields (mounts, remembered
// mounts, resizes) and records what the agent asked it to forget and detach, and the background
// task's calls in log. Everything else is VolumesServices' default (volumes_services.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/server/rpc.h"
#include "agent/volumes/volumes_services.h"
#include "call_log.h"

namespace velx::agent::testing {

class FakeVolumesServices : public VolumesServices {
 public:
  base::Json mountState() override {
    std::lock_guard lock(mu);
    return mounts;
  }
  std::vector<wantedMount> readWantedMounts() override {
    std::lock_guard lock(mu);
    return wanted;
  }
  void forgetMount(std::int64_t volumeID, const std::string& name) override {
    std::lock_guard lock(mu);
    forgotten.emplace_back(volumeID, name);
  }
  // Answers {detached: name}; a name in detachFails is refused as a declined step would be.
  base::OrderedJson mountDetach(const base::Context&, const base::Json& params) override {
    std::lock_guard lock(mu);
    detached.push_back(params);
    const std::string name = base::JsonText(params, "name");
    if (detachFails.contains(name)) throw localError("the drive is in use");
    return {{"detached", name}};
  }

  // Records the params; the first attachFailures attaches fail, and every one when
  // attachDeclined is set, as a declined administrator step.
  base::OrderedJson mountAttach(const base::Context&, const base::Json& params) override {
    std::lock_guard lock(mu);
    attached.push_back(params);
    if (attachDeclined) throw adminStepError(std::make_exception_ptr(paramError("not approved")));
    if (attachFailures > 0) {
      --attachFailures;
      throw localError("the appliance does not answer yet");
    }
    return {{"attached", base::JsonInt(params, "volume_id")}};
  }

  std::string accountBucket(const base::Context&) override {
    std::lock_guard lock(mu);
    return bucket;
  }
  bool ownedBy(const base::Context&, const std::string& container,
               const std::string& b) override {
    std::lock_guard lock(mu);
    return !b.empty() && owned.contains(container);
  }

  void retiredSweep(const base::Context& ctx) override { log->add("retiredSweep", ctx); }
  void forgetDeadDrives(const base::Context& ctx) override { log->add("forgetDeadDrives", ctx); }
  void restoreMounts(const base::Context& ctx) override { log->add("restoreMounts", ctx); }

  std::shared_ptr<callLog> log = std::make_shared<callLog>();

  // The scripted step of a container's resize; "" for a container not in resizing.
  std::string resizeNow(const base::Context&, const std::string& container) override {
    std::lock_guard lock(mu);
    auto it = resizing.find(container);
    return it == resizing.end() ? "" : it->second;
  }

  std::mutex mu;  // guards the fields below; tests set them before the agent runs, or under it
  base::Json mounts = base::Json::array();
  std::vector<wantedMount> wanted;
  std::set<std::string> detachFails;
  std::vector<std::pair<std::int64_t, std::string>> forgotten;
  std::vector<base::Json> detached;  // the params of each mountDetach
  std::vector<base::Json> attached;  // the params of each mountAttach
  int attachFailures = 0;
  bool attachDeclined = false;
  std::map<std::string, std::string> resizing;
  std::string bucket;                // the account's bucket
  std::set<std::string> owned;       // the containers of that account
};

}  // namespace velx::agent::testing
