/*
 * Supplies an engine whose operations defined here throw unbuiltError() whatever the arguments, so
 * a caller gets an exception and not a status record.
 */
#include "agent/engine_services.h"

#include "agent/local.h"

namespace velx::agent {
namespace {

class unbuiltEngine final : public EngineServices {
 public:
  base::OrderedJson vmStop(const base::Context&, bool, bool) override { throw unbuiltError(); }
  void ForwardPorts(const base::Context&) override { throw unbuiltError(); }
};

}  // namespace

std::shared_ptr<EngineServices> NewEngineServices() { return std::make_shared<unbuiltEngine>(); }

}  // namespace velx::agent
