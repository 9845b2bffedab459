// A stand-in for the volumes subsystem: answers what the test put in its fields.
#pragma once

#include <mutex>
#include <vector>

#include "agent/volumes_services.h"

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

  std::mutex mu;  // guards the fields below; tests set them before the agent runs, or under it
  base::Json mounts = base::Json::array();
  std::vector<wantedMount> wanted;
};

}  // namespace velx::agent::testing
