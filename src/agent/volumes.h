// The volumes subsystem of the agent it serves: the VolumesServices the agent uses unless a test
// gives another. Methods whose work is not built yet keep the base's stand-ins.
#pragma once

#include <memory>
#include <string>

#include "agent/volumes_services.h"
#include "base/context.h"

namespace velx::agent {

class Agent;

class Volumes : public VolumesServices {
 public:
  explicit Volumes(Agent& agent) : a(agent) {}

  // Container ownership (remove.cpp).
  //
  // GET /v1/account's bucket through the signed-in client.
  std::string accountBucket(const base::Context& ctx) override;
  // By the container's label io.vellumix.bucket; when it has none (or cannot be inspected), by
  // storage.bucket of /var/lib/velx/enrolment.json inside it; false when neither can be read and
  // for a name that is not an appliance's.
  bool ownedBy(const base::Context& ctx, const std::string& container,
               const std::string& bucket) override;

 protected:
  Agent& a;
};

// The volumes for New.
std::shared_ptr<VolumesServices> NewVolumes(Agent& a);

}  // namespace velx::agent
