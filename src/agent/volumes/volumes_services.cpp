#include "agent/volumes/volumes_services.h"

#include "agent/core/local.h"
#include "agent/volumes/key_files.h"
#include "base/strings.h"

namespace velx::agent {

void to_json(base::Json& out, const wantedMount& m) {
  out = base::Json{{"volume_id", m.VolumeID}, {"name", m.Name}};
}

// The default bodies of VolumesServices, for a service that is not the volumes subsystem (the
// tests' fakes derive from it and override what they script): nothing is attached, wanted or
// resizing; work that needs the volumes fails as a local method this agent cannot carry out
// (unbuiltError, agent/core/local.h). mountpointOf and mountedFstype read whatever mountState
// answers, for every service.

// The key-file check itself, without the carry-over's log line, so that a deploy or move made
// with a test's volumes still meets the key folder.
void VolumesServices::keyNeeded(const base::Context&, const Session& s, std::int64_t volumeID,
                                const base::Json& appliance, bool moving) {
  keyNeededFor(Logger(), s, volumeID, appliance, moving);
}

base::OrderedJson VolumesServices::keyStatus(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::keyPut(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::volumesIscsiLocal(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

std::vector<wantedMount> VolumesServices::readWantedMounts() { return {}; }

void VolumesServices::rememberMount(std::int64_t, const std::string&) { throw unbuiltError(); }

void VolumesServices::forgetMount(std::int64_t, const std::string&) { throw unbuiltError(); }

// No appliance can be asked, so none is resizing.
std::string VolumesServices::resizeNow(const base::Context&, const std::string&) { return ""; }

base::OrderedJson VolumesServices::volumesResize(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::volumesFreeSpace(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::viewsOpen(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::viewsClose(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::Json VolumesServices::mountState() { return base::Json::array(); }

std::string VolumesServices::mountpointOf(const std::string& name) {
  for (const base::Json& row : mountState()) {
    if (base::EqualFold(base::JsonText(row, "name"), name)) return base::JsonText(row, "mountpoint");
  }
  return "";
}

std::string VolumesServices::mountedFstype(const std::string& name) {
  for (const base::Json& row : mountState()) {
    if (!base::EqualFold(base::JsonText(row, "name"), name)) continue;
    const std::string fstype = base::JsonText(row, "fstype");
    return fstype.empty() ? "mounted" : fstype;
  }
  return "";
}

base::OrderedJson VolumesServices::mountAttach(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::mountDetach(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::volumesRemove(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::applianceRestart(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::applianceOrphans(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
