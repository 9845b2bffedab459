// The volumes subsystem of the agent it serves: the VolumesServices the agent uses unless a test
// gives another. Methods whose work is not built yet keep the base's stand-ins.
//
// Windows itself is the truth about what is attached: nothing here keeps a list of attached
// volumes in memory. Each look reads the drive letters back (platform::Drives), keeps the
// loopback SMB and NFS drives, adds the iSCSI disks whose serial numbers were recorded, and names
// each from the records of windows-mounts.json.
//
// Lock order: the windows-mounts lock (process-wide, around each record write, from its read to
// its rename) and the disk-list cache lock (diskMu, held across one disk listing) are each held
// alone; no program runs under the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rpc.h"
#include "agent/volumes_services.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace velx::agent {

class Agent;

// One record of windows-mounts.json: which mount name went to which letter, share or disk.
struct winMount {
  std::string Name;    // name: the mount name
  std::string Letter;  // letter: "X:" for SMB and NFS, the device path for iSCSI
  std::string Share;   // share: SMB's share, NFS's whole UNC path, iSCSI's target
  std::string Kind;    // kind: "nfs", "iscsi", or "" for SMB (left out when empty)
  std::string Serial;  // serial: the iSCSI disk's serial number (left out when empty)

  bool operator==(const winMount&) const = default;
};

// windows-mounts.json in the agent's settings folder: the JSON list of records indented by two
// spaces with a final line feed, "null" and a line feed when empty; 0600 in 0700, replaced
// through windows-mounts.json.tmp and a rename. A missing, unreadable or undecodable file holds
// no record.
std::filesystem::path winMountsPath();
std::vector<winMount> readWinMounts();

// One physical disk: its number and the letters of its partitions ("E:").
struct winDisk {
  std::int64_t index = 0;
  std::vector<std::string> letters;

  bool operator==(const winDisk&) const = default;
};

// The disks by serial number, from the output of the disk-listing script ("D|<index>|<serial>"
// and "P|<disk>|<letter>" lines); disks without a serial are left out.
std::map<std::string, winDisk> parseWinDisks(std::string_view output);

// A UNC path's server (cut before an "@" or ":" after its first character) and share, and
// whether the server is this computer (localhost, 127.*, *.localhost).
struct uncShare {
  std::string server;
  std::string share;
  bool loopback = false;
};
uncShare loopbackShare(std::string_view path);

// A mount row's name, or the last part of its mountpoint when it has none.
std::string mountName(const base::Json& row);

// The step text of the resize marker test's output: "step 2 of 5, copying blocks", "running",
// or "" unless its first line is RESIZING.
std::string resizeStep(std::string_view output);
// The step the control plane's status answer gives while a resize runs (its resize object's
// short, else phase, else "running"); "" when it gives none.
std::string resizeShort(const base::Json& status);

// Whether an appliance's log shows its volume key refused, and the key's fingerprint when the
// log names it: the last key line decides ("NOT the key volume" or "encryption key verified").
struct keyRefusal {
  std::string fingerprint;
  bool found = false;

  bool operator==(const keyRefusal&) const = default;
};
keyRefusal keyRefusedIn(std::string_view log);

// Whether net.exe's output says the appliance's share is not there yet (worth another try).
bool smbNotYet(std::string_view output);

// mounts.json in the agent's settings folder: the wanted mounts as a JSON list indented by two
// spaces with no final line feed, "null" when empty; 0600 in 0700, replaced through
// mounts.json.tmp and a rename. Failures to write are not reported.
std::filesystem::path wantedMountsPath();
void writeWantedMounts(const std::vector<wantedMount>& rows);

// What a run of net.exe printed (standard output and error together) and whether it succeeded.
struct netUseResult {
  std::string output;
  bool ok = false;
};

class Volumes : public VolumesServices {
 public:
  explicit Volumes(Agent& agent) : a(agent) {}

  // Mount state and the Windows mount records (mount_windows.cpp).
  //
  // The SMB and NFS drives D: to Z: by letter, then the iSCSI disks in record order.
  base::Json mountState() override;
  // The drive's remote path: the connection's remote name, else the NFS path of its DOS device.
  std::string remoteOf(const std::string& drive);
  // Replace the records of the name or the letter (letter case ignored) by one record.
  void recordWinMountKind(const std::string& name, const std::string& letter,
                          const std::string& share, const std::string& kind);
  // Replace the records of the name by the iSCSI disk's, then list the disks afresh next time.
  void recordWinISCSI(const std::string& name, const std::string& device,
                      const std::string& target, const std::string& serial);
  // Drop the records of the name, then list the disks afresh next time.
  void forgetWinMount(const std::string& name);
  // The disks by serial: listed at most every settings.diskCacheAge (the agent's clock), within
  // settings.diskListTimeout of its own; a failed listing gives the earlier map.
  std::map<std::string, winDisk> winDisks();
  // The next winDisks lists again.
  void forgetWinDisks();
  // Removes the saved mappings of this product's loopback shares that no longer connect.
  void forgetDeadDrives(const base::Context& ctx) override;
  // The sub-key names of the Network key; nullopt when it cannot be listed.
  std::optional<std::vector<std::string>> registryNetworkLetters();
  // net.exe with args (and input on its standard input, else none), tied to ctx.
  netUseResult netUse(const base::Context& ctx, const std::vector<std::string>& args,
                      std::optional<std::string> input = std::nullopt);

  // Drive attach and detach (mount_windows.cpp).
  //
  // Makes the volume (or params' view of it) a drive: SMB here; NFS and iSCSI are not built yet.
  base::OrderedJson mountAttach(const base::Context& ctx, const base::Json& params) override;
  // Takes the drive of params' name (else of the volume of volume_id) away; its record stays.
  base::OrderedJson mountDetach(const base::Context& ctx, const base::Json& params) override;
  // Returns once something listens behind host:port (a connection stays open and silent for
  // settings.portReadWait); after limit, throws the last try's failure.
  void waitForPort(const base::Context& ctx, const std::string& host, const std::string& port,
                   std::chrono::milliseconds limit);
  // The loopback server name for a new SMB drive: 127.0.0.1, else localhost; a parameter error
  // when both are drives already.
  std::string smbServerName();
  // A free drive letter ("X:") for the mount name: its recorded one when free, else the first
  // free from Z down to D.
  std::string freeLetter(const std::string& name);
  // Whether Windows holds the letter for a network drive (connected, remembered or mapped).
  bool letterRemembered(char letter);
  // net.exe use drive unc * /TCPPORT:port /user:user /persistent:no, the password and a line
  // feed on its standard input: the one run that maps an SMB drive.
  netUseResult netUseMap(const base::Context& ctx, const std::string& drive,
                         const std::string& unc, const std::string& password,
                         const std::string& port, const std::string& user);

  // Wanted mounts (mount_persist.cpp), each write under the wanted-mounts lock.
  std::vector<wantedMount> readWantedMounts() override;
  void rememberMount(std::int64_t volumeID, const std::string& name) override;
  void forgetMount(std::int64_t volumeID, const std::string& name) override;
  // Writes the wanted mounts of the present drives whose names the account's volumes carry;
  // false, and nothing written, when signed out or the volumes cannot be listed.
  bool seedWantedMounts();
  // For up to settings.remountRun: every settings.remountPass attaches the wanted mounts that
  // are missing, while the engine runs; ends when nothing is left to retry.
  void restoreMounts(const base::Context& ctx) override;

  // NFS drives (nfs_windows.cpp): the UNC path of an NFS drive's DOS device; "" for any other.
  std::string nfsRemoteOf(const std::string& drive);

  // The resize guard (resizeguard.cpp).
  //
  // The refusal of an action that would interrupt a running resize of the volume (displayName,
  // else container, names it; status is the caller's status answer, or null); nullopt when no
  // resize runs or params carry force true. The action "mount" has a text of its own.
  std::optional<localError> resizeRefusal(const base::Context& ctx, const base::Json& params,
                                          const std::string& displayName,
                                          const std::string& container, const base::Json* status,
                                          const std::string& action);
  // The step of the resize running in the appliance container, from its marker files, within
  // settings.resizeNowTimeout; "" when none runs, it cannot be asked or the name is not an
  // appliance's.
  std::string resizeNow(const base::Context& ctx, const std::string& container) override;

  // Wrong keys (retired.cpp): keyRefusedIn of the container's last 80 log lines; not found when
  // they cannot be read or the name is not an appliance's.
  keyRefusal keyRefusedInLog(const base::Context& ctx, const std::string& container);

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

 private:
  // The disk-list cache lock: guards the three fields below, held across one listing.
  std::mutex diskMu;
  std::optional<std::map<std::string, winDisk>> disks;
  std::chrono::steady_clock::time_point disksAt;  // when the kept listing ended
  bool disksFresh = false;  // false: the next winDisks lists again
};

// The volumes for New.
std::shared_ptr<VolumesServices> NewVolumes(Agent& a);

}  // namespace velx::agent
