#include "agent/volumes/volumes_services.h"

#include "agent/volumes/key_files.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

[[noreturn]] void noVolumes() { throw localError("the volumes are not part of this agent"); }

}  // namespace

void to_json(base::Json& out, const wantedMount& m) {
  out = base::Json{{"volume_id", m.VolumeID}, {"name", m.Name}};
}

// mountpointOf and mountedFstype read whatever mountState answers, for every service.

std::string VolumesServices::mountpointOf(const std::string& name) {
  for (const base::Json& row : mountState()) {
    if (base::EqualFold(base::JsonText(row, "name"), name))
      return base::JsonText(row, "mountpoint");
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

// The default bodies of VolumesServices, for the tests' fakes: a fake overrides what it scripts
// and leaves the rest here. A mount is not remembered; the local methods fail, as the volumes are
// not part of this agent.

void VolumesServices::rememberMount(std::int64_t, const std::string&) {}

// The key-file check itself, without the carry-over's log line, so that a deploy or move made
// with a test's volumes still meets the key folder.
void VolumesServices::keyNeeded(const base::Context&, const Session& s, std::int64_t volumeID,
                                const base::Json& appliance, bool moving) {
  keyNeededFor(Logger(), s, volumeID, appliance, moving);
}

base::OrderedJson VolumesServices::keyStatus(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::keyPut(const base::Context&, const base::Json&) { noVolumes(); }

base::OrderedJson VolumesServices::volumesFreeSpace(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::applianceRestart(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::volumesResize(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::viewsOpen(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::volumesIscsiLocal(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::volumesRemove(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::applianceOrphans(const base::Context&, const base::Json&) {
  noVolumes();
}

base::OrderedJson VolumesServices::viewsClose(const base::Context&, const base::Json&) {
  noVolumes();
}

}  // namespace velx::agent
