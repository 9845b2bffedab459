// What the agent core uses of the volumes attached to this computer (drives and disks served by
// the appliances, and the mounts the user wants back after a restart). The subsystem that owns
// them implements this; tests give a fake. The default bodies, all in volumes_services.cpp, are
// for the tests' fakes, which override only what they use: they remember nothing, and the local
// methods fail, as the volumes are not part of this agent. The key-file check's default is the real
// one. What every fake overrides is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/rpc.h"
#include "base/context.h"
#include "base/json.h"

namespace velx::agent {

struct Session;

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

  // Lookups in a fresh mountState by mount name (letter case ignored), first row that matches:
  // its mountpoint, or "" when none matches; its fstype ("mounted" when the row has none), or ""
  // when none matches.
  std::string mountpointOf(const std::string& name);
  std::string mountedFstype(const std::string& name);

  // The remembered mounts; a missing or unreadable file gives an empty list.
  virtual std::vector<wantedMount> readWantedMounts() = 0;
  // Adds the pair to the remembered mounts unless that volume is there already; nothing without
  // an id above 0 and a name.
  virtual void rememberMount(std::int64_t volumeID, const std::string& name);
  // Drops every remembered mount of the volume (an id of 1 or more) or of the name (when not
  // empty).
  virtual void forgetMount(std::int64_t volumeID, const std::string& name) = 0;

  // For an appliance container ("velx-..."), what its running resize is at: "step 2 of 5, grow",
  // or "running" when the step is not recorded; "" when no resize runs, for another name, or when
  // the appliance cannot be asked.
  virtual std::string resizeNow(const base::Context& ctx, const std::string& container) = 0;
  // The resize guard: the refusal of an action that would interrupt a running resize of the
  // volume (displayName, else container, names it; status is the caller's status answer, or
  // null, else resizeNow of the container tells); nullopt when no resize runs or params carry
  // force true. The action "mount" has a text of its own.
  virtual std::optional<localError> resizeRefusal(const base::Context& ctx,
                                                  const base::Json& params,
                                                  const std::string& displayName,
                                                  const std::string& container,
                                                  const base::Json* status,
                                                  const std::string& action);

  // The local methods of the volumes on this computer; parameters and results are the local
  // method table's.
  virtual base::OrderedJson mountAttach(const base::Context& ctx, const base::Json& params) = 0;
  virtual base::OrderedJson mountDetach(const base::Context& ctx, const base::Json& params) = 0;
  virtual base::OrderedJson volumesFreeSpace(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson applianceRestart(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson volumesResize(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson viewsOpen(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson volumesIscsiLocal(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson volumesRemove(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson applianceOrphans(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson viewsClose(const base::Context& ctx, const base::Json& params);

  // Volume key files (key_files.cpp, agent/volumes/key_files.h).
  //
  // Before an appliance of the volume is deployed here (moving false; not for a rebuild) or moved
  // here (moving true), given the volume's appliance record: throws the -32003 error of a key file
  // that is missing or that the key check refuses. An unprotected volume, a protected one's first
  // deployment and a file name the key folder cannot hold need no key; a key check that cannot be
  // had lets the key count as present. In the self-hosted edition a missing key file that the old
  // folder holds and the check accepts is carried over first.
  virtual void keyNeeded(const base::Context& ctx, const Session& s, std::int64_t volumeID,
                         const base::Json& appliance, bool moving);
  // key.status: whether the volume's key file is on this computer and, when the key check can
  // tell, whether it holds the volume's key.
  virtual base::OrderedJson keyStatus(const base::Context& ctx, const base::Json& params);
  // key.put: keeps a pasted key as the volume's key file once the key check accepts it (or when
  // the volume has none), setting a different earlier file aside. A failure leaves the key folder
  // as it was, but for a folder made and an old file set aside when the final write fails.
  virtual base::OrderedJson keyPut(const base::Context& ctx, const base::Json& params);

  // The signed-in account's storage bucket (`bucket` of GET /v1/account); "" when not signed
  // in, when the call fails or when the answer has none.
  virtual std::string accountBucket(const base::Context& ctx) = 0;
  // Whether the appliance container belongs to the account of bucket; false when either is
  // empty.
  virtual bool ownedBy(const base::Context& ctx, const std::string& container,
                       const std::string& bucket) = 0;

  // The volumes' part of the background task. Failures are logged, never thrown.
  //
  // On every main tick (at most once a minute, while the engine runs): stops and removes or
  // records the first appliance that moved to another computer, and announces it.
  virtual void retiredSweep(const base::Context& ctx) = 0;
  // At agent start: removes the saved drive mappings of this product's loopback shares that no
  // longer connect.
  virtual void forgetDeadDrives(const base::Context& ctx) = 0;
  // Mounts the wanted drives again, after an engine start; on the task remountLater starts.
  virtual void restoreMounts(const base::Context& ctx) = 0;
};

}  // namespace velx::agent
