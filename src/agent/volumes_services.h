// What the agent core uses of the volumes attached to this computer (drives and disks served by
// the appliances, and the mounts the user wants back after a restart). The subsystem that owns
// them implements this; tests give a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace velx::agent {

// A remembered mount of mounts.json.
struct wantedMount {
  std::int64_t VolumeID = 0;  // volume_id
  std::string Name;           // name

  bool operator==(const wantedMount&) const = default;
};

// {"volume_id": ..., "name": ...}, as reports show the remembered mounts.
void to_json(base::Json& out, const wantedMount& m);

class VolumesServices {
 public:
  virtual ~VolumesServices() = default;

  // This computer's volume mounts, a JSON list of rows {source, mountpoint, fstype ("smb",
  // "nfs" or "iscsi"), name (the volume's or view's name)}; iSCSI rows also carry device, disk
  // and letters. An empty list when there are none. Never fails and changes nothing.
  virtual base::Json mountState() = 0;

  // The remembered mounts; a missing or unreadable file gives an empty list.
  virtual std::vector<wantedMount> readWantedMounts() = 0;
};

}  // namespace velx::agent
