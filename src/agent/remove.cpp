// Volume removal, appliance restart and orphaned appliances, and the ownership test they share
// with the engine's appliance work. Until the volumes subsystem carries the three methods, each
// one's stand-in says it is not built.
#include "agent/agent.h"
#include "agent/engine.h"
#include "agent/local.h"
#include "agent/volumes.h"
#include "api/client.h"
#include "base/strings.h"

namespace velx::agent {

base::OrderedJson VolumesServices::volumesRemove(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::applianceRestart(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::applianceOrphans(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

std::string Volumes::accountBucket(const base::Context&) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s || !s->Client) return "";
  try {
    return base::JsonText(s->Client->Get("/v1/account"), "bucket");
  } catch (const std::exception&) {
    return "";
  }
}

bool Volumes::ownedBy(const base::Context& ctx, const std::string& container,
                      const std::string& bucket) {
  if (bucket.empty() || !isApplianceName(container)) return false;
  try {
    const std::string label(base::TrimSpace(a.engine->limactl(
        ctx, shellCall({"docker", "inspect", "-f", R"({{index .Config.Labels "io.vellumix.bucket"}})",
                          container}))));
    if (!label.empty() && label != "<no value>") return label == bucket;
  } catch (const std::exception&) {
  }
  // Without the label, the appliance's own enrolment names its bucket.
  try {
    const base::Json enrolment = base::ParseJSON(a.engine->limactl(
        ctx, shellCall({"docker", "exec", container, "cat", "/var/lib/velx/enrolment.json"})));
    if (!enrolment.is_object() || !enrolment.contains("storage")) return false;
    return base::TrimSpace(base::JsonText(enrolment["storage"], "bucket")) == bucket;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velx::agent
