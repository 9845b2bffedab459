// The volumes subsystem of the agent it serves: the VolumesServices the agent uses unless a test
// gives another. The methods it does not override keep the base's defaults.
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/retired.h"
#include "agent/host.h"
#include "agent/server/rpc.h"
#include "agent/volumes/volumes_services.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace velx::agent {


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
struct KeyRefusal {
  std::string fingerprint;
  bool found = false;

  bool operator==(const KeyRefusal&) const = default;
};
KeyRefusal keyRefusedIn(std::string_view log);

// KEY=VALUE lines (each trimmed) as a map: the key before the first "=", the rest its value; a
// later line of the same key wins, and a line without "=" is passed over.
std::map<std::string, std::string> parseKV(std::string_view text);

// Whether net.exe's output says the appliance's share is not there yet (worth another try).
bool smbNotYet(std::string_view output);

// mounts.json in the agent's settings folder: the wanted mounts as a JSON list indented by two
// spaces with no final line feed, "null" when empty; 0600 in 0700, replaced through
// mounts.json.tmp and a rename. Failures to write are not reported.
std::filesystem::path wantedMountsPath();
void writeWantedMounts(const std::vector<wantedMount>& rows);

// What a run of net.exe, mount.exe or umount.exe printed (standard output and error together)
// and whether it succeeded.
struct NetUseResult {
  std::string output;
  bool ok = false;
};

struct Session;

// GET /v1/volumes/{id}/<what> with the query os=windows through the session's client; a failure
// is thrown unchanged.
base::Json forWindows(const Session& s, std::int64_t id, const std::string& what);
// 1 to 64 letters, digits, - and _: a name that can stand in a share, an export path, a mount
// name or an appliance's command without changing what it names.
bool isPlainName(std::string_view name);
// The view parameter's text; a parameter error unless it is empty or a plain name.
std::string checkedView(const base::Json& params);

// The first line of text that is not blank, trimmed; "" when there is none.
std::string firstLine(std::string_view text);

// A PowerShell text literal: text in single quotes, each of the five characters PowerShell reads
// as a single quote (' and U+2018 to U+201B) doubled. Every text that enters a PowerShell script
// or command goes through it; numbers go in as numbers.
std::string psSingleQuote(std::string_view text);

// Whether text is an iSCSI qualified name as the appliances announce them ("iqn.", a year and
// month, a reversed domain name, optionally ":" and a suffix), the only target a script names.
bool isIQN(std::string_view text);

// The outer command of an administrator step: the try block that starts an elevated PowerShell
// on the script at scriptPath through Start-Process -Verb RunAs and waits for it, and prints
// "DECLINED: <reason>" when Windows does not start it.
std::string elevatedCommand(const std::string& scriptPath);
// The script file of an administrator step: a byte-order mark, the frame's lines (ended by CR LF)
// that set $Result to resultPath and define Done, and body (its lines ended by LF) in the frame's
// try block, whose catch reports the exception's message through Done.
std::string elevatedScript(const std::string& resultPath, std::string_view body);
// The administrator steps' bodies. Attach: the initiator's service, the portal and target
// discovery, the login (one-way CHAP when secret is not empty), the disk brought online and made
// writable, and Done with its facts. Detach: the disk's caches flushed, the disk taken offline
// and the target disconnected. iqn must pass isIQN; it and the CHAP texts are quoted here.
std::string iscsiAttachBody(const std::string& iqn, int port, const std::string& user,
                            const std::string& secret);
std::string iscsiDetachBody(const std::string& iqn);
// The query of how far disk n's partitions reach (the largest offset + size, in bytes).
std::string partitionReachScript(const std::string& disk);

// A view's name for a timestamp: "tt-" and the timestamp's digits, 17 characters at most
// ("2026-09-20T08:00:00Z" gives "tt-20260920080000").
std::string defaultViewName(std::string_view timestamp);

// What volumes.iscsi.local reads from an appliance's log: the first IQN, the CHAP user ("velx"
// when none is named) and secret (nullopt when none is named).
struct IscsiLogFacts {
  std::string target;
  std::string chapUser;
  std::optional<std::string> chapPassword;
};
IscsiLogFacts iscsiFactsInLog(std::string_view log);

class Volumes : public VolumesServices {
 public:
  explicit Volumes(Host& host);

  // Mount state and the Windows mount records (smb_drives.cpp).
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
  NetUseResult netUse(const base::Context& ctx, const std::vector<std::string>& args,
                      std::optional<std::string> input = std::nullopt);
  // net.exe use drive /delete /y; a failure is "net use <drive> /delete: <its last line>".
  void netUseDelete(const base::Context& ctx, const std::string& drive);
  // The program (a name on the search path or a full path) with args and input, tied to ctx,
  // hidden, its two streams together; a program that cannot start is a failed run, but one not
  // on this computer whose run names what it is for (windowsPurpose) throws a localError with
  // the sentence that says so.
  NetUseResult runTool(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args,
                       std::optional<std::string> input = std::nullopt,
                       std::string windowsPurpose = "");

  // Drive attach and detach (smb_drives.cpp).
  //
  // Makes the volume (or params' view of it) a drive of this computer: an SMB or NFS drive, or
  // an iSCSI disk, by its presentation type.
  base::OrderedJson mountAttach(const base::Context& ctx, const base::Json& params) override;
  // Takes the drive of params' name (else of the volume of volume_id) away; the record of an SMB
  // or NFS drive stays, an iSCSI disk's goes.
  base::OrderedJson mountDetach(const base::Context& ctx, const base::Json& params) override;
  // mountAttach with params, at most tries times, waiting wait after each failed try (the
  // context's end throws its error); an adminStepError (the user declined the administrator
  // step, or it failed) ends the tries at once, so the user is not asked again. The attach's
  // answer, or nullopt with last set to the latest failure.
  std::optional<base::OrderedJson> attachTries(const base::Context& ctx, const base::Json& params,
                                               int tries, std::chrono::milliseconds wait,
                                               std::exception_ptr& last);
  // Returns once something listens behind host:port (decimal text) within limit, else throws a
  // localError (or the context's error when ctx ends first). Real by default (dialForPort); a
  // test puts a recorder in its place where the ports are fixed or privileged.
  using PortWaiter = std::function<void(const base::Context& ctx, const std::string& host,
                                        const std::string& port, std::chrono::milliseconds limit)>;
  PortWaiter waitForPort;
  // The real wait: a try dials within settings.portDialTimeout and succeeds when the connection
  // stays open and silent for settings.portReadWait; settings.portRetryWait between tries; after
  // limit, throws the last try's failure.
  void dialForPort(const base::Context& ctx, const std::string& host, const std::string& port,
                   std::chrono::milliseconds limit);
  // After a wait for host:port failed: the container's failure when it is an appliance that
  // fails, else "<host> is not answering on port <port> yet ...".
  [[noreturn]] void portSilent(const base::Context& ctx, const std::string& container,
                               const std::string& host, const std::string& port);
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
  NetUseResult netUseMap(const base::Context& ctx, const std::string& drive, const std::string& unc,
                         const std::string& password, const std::string& port,
                         const std::string& user);

  // Wanted mounts (wanted_mounts.cpp), each write under the wanted-mounts lock.
  std::vector<wantedMount> readWantedMounts() override;
  void rememberMount(std::int64_t volumeID, const std::string& name) override;
  void forgetMount(std::int64_t volumeID, const std::string& name) override;
  // Writes the wanted mounts of the present drives whose names the account's volumes carry;
  // false, and nothing written, when signed out or the volumes cannot be listed.
  bool seedWantedMounts();
  // For up to settings.remountRun: every settings.remountPass attaches the wanted mounts that
  // are missing, while the engine runs; ends when nothing is left to retry.
  void restoreMounts(const base::Context& ctx) override;

  // NFS drives (nfs_drives.cpp).
  //
  // The UNC path of an NFS drive's DOS device; "" for any other.
  std::string nfsRemoteOf(const std::string& drive);
  // Makes the volume (or params' view) a drive of Windows' Client for NFS, through the loopback
  // address of the appliance's NFS port offset.
  base::OrderedJson nfsAttachWindows(const base::Context& ctx, const Session& s,
                                     std::int64_t volumeID, const std::string& name,
                                     const base::Json& params);
  // Takes the NFS drive ("X:") away with umount.exe, else with net.exe use /delete.
  void nfsDetachWindows(const base::Context& ctx, const std::string& drive);
  // The full path of the NFS client's tool in the system folder; "" when it is not there.
  std::string nfsTool(const std::string& file);

  // iSCSI disks (iscsi.cpp).
  //
  // Runs body as an administrator step within limit (added to ctx): the script and its result
  // file in the tmp folder of the agent's per-user folder, removed on every way out. Answers the
  // result object when it says ok; every other outcome is an adminStepError (a declined step
  // around a paramError, the rest around a localError). A folder or script that cannot be
  // written is thrown as it is.
  base::Json runElevated(const base::Context& ctx, std::string_view body,
                         std::chrono::milliseconds limit);
  // Connects the volume's iSCSI target as a disk of this computer (an administrator step),
  // records it and publishes mount.changed. identity is the appliance record's.
  base::OrderedJson iscsiAttachWindows(const base::Context& ctx, const Session& s,
                                       std::int64_t volumeID, const std::string& name,
                                       const base::Json& identity, const base::Json& params);
  // Disconnects the recorded disk (an administrator step); on success forgets its record and
  // publishes mount.changed, on failure keeps it.
  void iscsiDetachWindows(const base::Context& ctx, const std::string& name,
                          const std::string& letter, const std::string& share,
                          const std::string& kind, const std::string& serial);
  // The refusal to cut the volume attached as mountpoint to newSize bytes when that would end
  // before its last partition; nullopt for a size that leaves room and for a mount point that is
  // no physical drive. The partitions are asked within settings.shrinkQueryTimeout of its own.
  std::optional<paramError> iscsiShrinkRefusal(const std::string& name,
                                               const std::string& mountpoint,
                                               std::int64_t newSize);
  // volumes.iscsi.local: the target and CHAP facts the volume's appliance on this computer logs.
  base::OrderedJson volumesIscsiLocal(const base::Context& ctx, const base::Json& params) override;

  // volumes.resize (resize.cpp): asks the control plane for the new size and follows the
  // appliance's resize through the status answer (volumes.progress), within settings.resizeWindow
  // from its latest report; an attached iSCSI disk is taken off first (and never cut shorter than
  // its partitions), any drive put back once the new size is reported.
  base::OrderedJson volumesResize(const base::Context& ctx, const base::Json& params) override;
  // views.open and views.close (views.cpp): a view asked for, waited for and attached as a drive;
  // its drive taken off and the view released.
  base::OrderedJson viewsOpen(const base::Context& ctx, const base::Json& params) override;
  base::OrderedJson viewsClose(const base::Context& ctx, const base::Json& params) override;
  // volumes.free_space (free_space.cpp): the appliance's cache uploaded and given back, the drive
  // off meanwhile and back once the appliance has the volume mounted again.
  base::OrderedJson volumesFreeSpace(const base::Context& ctx, const base::Json& params) override;

  // The resize guard (resize_guard.cpp; its refusal is VolumesServices::resizeRefusal).
  //
  // The step of the resize running in the appliance container, from its marker files, within
  // settings.resizeNowTimeout; "" when none runs, it cannot be asked or the name is not an
  // appliance's.
  std::string resizeNow(const base::Context& ctx, const std::string& container) override;

  // Volume key files (key_files.cpp): keyNeededFor with the carry-over logged; key.status and
  // key.put for the signed-in session.
  void keyNeeded(const base::Context& ctx, const Session& s, std::int64_t volumeID,
                 const base::Json& appliance, bool moving) override;
  base::OrderedJson keyStatus(const base::Context& ctx, const base::Json& params) override;
  base::OrderedJson keyPut(const base::Context& ctx, const base::Json& params) override;

  // Wrong keys (retired.cpp): keyRefusedIn of the container's last 80 log lines; not found when
  // they cannot be read or the name is not an appliance's.
  KeyRefusal keyRefusedInLog(const base::Context& ctx, const std::string& container);

  // Appliances that moved to another computer (retired.cpp).
  //
  // On the background task, at most every settings.retiredSweepEvery (the agent's clock), while
  // signed in and the engine runs: the first running appliance whose volume moved away, whose key
  // the control plane no longer counts among the volume's peers and whose cache is uploaded (or
  // cannot tell) is unmounted, stopped and removed with its cache, or stopped and recorded in
  // retired.json; one that still holds blocks to upload is announced and left running. At most
  // one container is retired per sweep. Silent: nothing is logged or thrown.
  void retiredSweep(const base::Context& ctx) override;

  // Volume removal, appliance restart and orphans (remove.cpp).
  //
  // Deletes the volume through the control plane: its drive is taken off and its appliance here,
  // when the account's, is stopped first (settings.removalStopTimeout) and removed after; a
  // refused delete starts it again and has the drive remounted. The wanted mount is forgotten
  // once the delete succeeded.
  base::OrderedJson volumesRemove(const base::Context& ctx, const base::Json& params) override;
  // Stops and starts the account's appliance, its drive taken off before and attached again
  // after (settings.restartRemountTries, settings.restartRemountWait apart).
  base::OrderedJson applianceRestart(const base::Context& ctx, const base::Json& params) override;
  // The account's appliance containers here that serve none of its volumes: those no volume
  // names, and those whose volume moved away.
  base::OrderedJson applianceOrphans(const base::Context& ctx, const base::Json& params) override;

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
  Host& a;

 private:
  // Whether the container is in the engine (stopped or not) and the account's.
  bool ownedHere(const base::Context& ctx, const std::string& container);
  // One sweep past its spacing test; its failures are thrown.
  void sweepOnce(const base::Context& ctx);
  // Unmounts, stops and (clean: the cache is uploaded) removes the container that moved away, or
  // records it; rec holds its retirement time, volume id and name.
  void retire(const base::Context& ctx, const std::string& container, retiredRecord rec,
              bool clean);

  // When the last sweep passed its spacing test; touched by the background task alone.
  std::optional<std::chrono::steady_clock::time_point> sweptAt;

  // The disk-list cache lock: guards the three fields below, held across one listing.
  std::mutex diskMu;
  std::optional<std::map<std::string, winDisk>> disks;
  std::chrono::steady_clock::time_point disksAt;  // when the kept listing ended
  bool disksFresh = false;  // false: the next winDisks lists again
};

// The volumes for New.
std::shared_ptr<VolumesServices> NewVolumes(Host& host);

}  // namespace velx::agent
