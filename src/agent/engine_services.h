// What the agent core uses of the engine (the virtual machine that runs the appliances). The
// subsystem that owns the engine implements this; until it lands, the stand-in of NewEngineServices
// fails every operation with a failure on this computer saying so, never an invented success.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/json.h"

namespace velx::agent {

class EngineServices {
 public:
  virtual ~EngineServices() = default;

  // Stops the engine and answers its status record. Safely: every mount is taken away and each
  // of this edition's appliances stopped patiently first. Remember: the next agent start leaves
  // the engine off. An engine that is not running gives its status and no error.
  virtual base::OrderedJson vmStop(const base::Context& ctx, bool safely, bool remember) = 0;

  // Has the engine forward every host port that this computer's appliances publish; no monitor
  // socket means no work and no error.
  virtual void ForwardPorts(const base::Context& ctx) = 0;
};

// The engine of this build.
std::shared_ptr<EngineServices> NewEngineServices();

}  // namespace velx::agent
