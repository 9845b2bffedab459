#include "agent/engine_services.h"

#include "agent/rpc.h"

namespace velx::agent {
namespace {

class unbuiltEngine final : public EngineServices {
 public:
  base::OrderedJson vmStop(const base::Context&, bool, bool) override {
    throw localError("stopping the engine: not available in this build yet");
  }
  void ForwardPorts(const base::Context&) override {
    throw localError("forwarding the appliances' ports: not available in this build yet");
  }
};

}  // namespace

std::shared_ptr<EngineServices> NewEngineServices() { return std::make_shared<unbuiltEngine>(); }

}  // namespace velx::agent
