// A fake of the Windows computer the volumes are attached to: its drive letters (each with the
// remote name its connection query answers, that query's result code and its DOS device), the
// user's persistent mappings under the Network key, the system folder with or without the NFS
// client's tools, and the physical disks with their partitions. It is the agent's
// platform::Drives, and it answers a FakeRunner's net.exe, mount.exe, umount.exe and
// powershell.exe from the same model, which each run changes as Windows would.
//
// Command lines match by their exact argument texts, as the agent writes them; any other fails
// the test through the FakeRunner.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "support/fake_runner.h"

namespace velx::testing {

// One drive letter.
struct FakeDrive {
  std::string remote;                          // the connection's remote name
  int code = platform::kDriveConnected;        // the connection query's result
  std::string dosDevice;                       // the first DOS device name
};

// One partition of a disk: its drive letter ("E", or "" for none), offset and size in bytes.
struct FakePartition {
  std::string letter;
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

struct FakeDisk {
  int index = 0;
  std::string serial;
  std::vector<FakePartition> partitions;
};

// The listing script of the mount state, as the agent runs it.
extern const char* const kDiskListScript;

// One outcome of an administrator step (the elevation): the script runs and writes its result,
// with or without a byte-order mark (an attach or detach as the model allows, or the failure
// `error`); the user declines the consent prompt; the script writes junk; or the step outlasts
// the agent's limit after printing `printed`.
struct FakeElevation {
  enum class Outcome { reports, fails, declines, junk, hangs };
  Outcome outcome = Outcome::reports;
  bool bom = false;
  std::string error;    // fails
  std::string printed;  // hangs

  static FakeElevation Reports(bool bom = false) { return {Outcome::reports, bom, "", ""}; }
  static FakeElevation Fails(std::string error, bool bom = false) {
    return {Outcome::fails, bom, std::move(error), ""};
  }
  static FakeElevation Declines() { return {Outcome::declines, false, "", ""}; }
  static FakeElevation Junk() { return {Outcome::junk, false, "", ""}; }
  static FakeElevation Hangs(std::string printed) {
    return {Outcome::hangs, false, "", std::move(printed)};
  }
};

// An elevated script as the fake found it: its path, its bytes and its file mode.
struct FakeElevatedScript {
  std::string path;
  std::string bytes;
  unsigned mode = 0;
};

// What an elevated attach of an iSCSI target connects: the disk, its size and partition style.
struct FakeTarget {
  FakeDisk disk;
  std::int64_t size = 0;
  std::string partitionStyle = "GPT";
};

class FakeWindowsHost : public platform::Drives {
 public:
  // Answers runner's net.exe, mount.exe, umount.exe and powershell.exe from now on.
  explicit FakeWindowsHost(FakeRunner& runner);

  // The model. Set it before the code under test runs, or hold mu while changing it.
  std::mutex mu;
  // By upper-case letter. An SMB drive connects (code 0, its UNC path as remote name); an NFS
  // drive's connection query fails and its DOS device names the NFS redirector's path.
  std::map<char, FakeDrive> drives;
  // Letters in use that are not network drives (C: and the like), for the drive mask.
  std::string localLetters = "C";
  // The Network key's sub-keys, by name as Windows keeps them; nullopt: a sub-key that cannot be
  // opened. networkListable false: the key itself cannot be listed.
  std::map<std::string, std::optional<platform::DriveMapping>> network;
  bool networkListable = true;
  // The system folder (empty: none). The NFS client's tools are files in it.
  std::filesystem::path systemDir;
  std::vector<FakeDisk> disks;

  // Scripted failures. A net.exe use that maps a drive takes the next entry of netUseFailures
  // (its output, exit 2); mount.exe the next of mountFailures (exit 1). A delete of a letter in
  // deleteFailures fails with that output. diskListFails makes the listing fail.
  std::deque<std::string> netUseFailures;
  std::deque<std::string> mountFailures;
  std::map<char, std::string> deleteFailures;
  bool diskListFails = false;
  int diskListings = 0;  // the listing script's runs

  // The elevation. Each outer Start-Process -Verb RunAs command takes the next of elevations
  // (none left: reports), after keeping a copy of its script in elevatedScripts. A reporting
  // attach of an iSCSI target in iscsiTargets adds its disk to disks and the target to
  // iscsiSessions (a target it does not hold fails the attach); a reporting detach takes both
  // away. partitionQueryFails makes the query of a disk's partition reach fail; otherwise it is
  // answered from the partitions of disks.
  std::deque<FakeElevation> elevations;
  std::vector<FakeElevatedScript> elevatedScripts;
  std::map<std::string, FakeTarget> iscsiTargets;
  std::set<std::string> iscsiSessions;
  bool partitionQueryFails = false;

  // platform::Drives, over the model.
  std::uint32_t LogicalDrives() override;
  platform::DriveConnection Connection(std::string_view drive) override;
  std::string DosDevice(std::string_view drive) override;
  std::optional<std::vector<std::string>> NetworkKeys() override;
  std::optional<platform::DriveMapping> NetworkKey(std::string_view name) override;
  std::filesystem::path SystemDir() override;

  // An SMB drive of \\server\share on the letter.
  void MapSMB(char letter, const std::string& server, const std::string& share);
  // An NFS drive of \\address\path on the letter.
  void MapNFS(char letter, const std::string& address, const std::string& path);

 private:
  std::optional<platform::ProcessResult> net(const std::vector<std::string>& args);
  std::optional<platform::ProcessResult> mount(const std::vector<std::string>& args);
  std::optional<platform::ProcessResult> umount(const std::vector<std::string>& args);
  std::optional<platform::ProcessResult> powershell(const std::vector<std::string>& args);
  std::string diskListing();
  // The elevation: nullopt unless args are the outer command of an administrator step.
  std::optional<platform::ProcessResult> elevated(const base::Context& ctx,
                                                  const std::vector<std::string>& args);
  // The result an elevated script writes when it reports, from the model (mu held).
  std::string elevatedResult(const std::string& script);
  std::optional<platform::ProcessResult> partitionReach(const std::string& script);
};

}  // namespace velx::testing
