// Drives and disks of this computer: the mount state read back from Windows, the records of
// windows-mounts.json, the disk listing with its short cache, and the clean-up of dead
// persistent mappings at start. Attach and detach say they are not built until the volumes
// subsystem carries them.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>

#include "agent/agent.h"
#include "agent/engine.h"
#include "agent/local.h"
#include "agent/volumes.h"
#include "base/files.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The record names a few drives; anything far larger is no record.
constexpr std::size_t kWinMountsLimit = 4 << 20;

// Lists the disks ("D|<index>|<serial>") and the letters of their partitions ("P|<disk>|<letter>").
constexpr std::string_view kDiskListScript =
    "Get-CimInstance Win32_DiskDrive | ForEach-Object { 'D|' + $_.Index + '|' + $_.SerialNumber "
    "}; Get-Partition -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter } | "
    "ForEach-Object { 'P|' + $_.DiskNumber + '|' + $_.DriveLetter }";

// The windows-mounts lock: one for the process, as the file is one per user.
std::mutex& winMountsLock() {
  // The static is built on first use, and the language makes that first use thread-safe.
  static std::mutex mu;
  return mu;
}

// Kind and serial are written only when set, so the record of a plain share has just name, letter
// and share.
base::OrderedJson recordJSON(const winMount& m) {
  base::OrderedJson j = {{"name", m.Name}, {"letter", m.Letter}, {"share", m.Share}};
  if (!m.Kind.empty()) j["kind"] = m.Kind;
  if (!m.Serial.empty()) j["serial"] = m.Serial;
  return j;
}

// Reads the records, lets change edit them and writes them back, all under the lock. A failure
// to write keeps the old file.
template <class Change>
void rewriteWinMounts(Change change) {
  // The lock spans the read, the change and the write, so two updates cannot start from the same
  // list and lose one of them. The mutex is not recursive: change must not call rewriteWinMounts
  // again.
  std::lock_guard lock(winMountsLock());
  std::vector<winMount> records = readWinMounts();
  change(records);
  try {
    base::MkdirAll(paths::ConfigDir(), 0700);
    // An empty list is stored as null, which readWinMounts takes as no array and reads back as no
    // records.
    std::string text = "null\n";
    if (!records.empty()) {
      base::OrderedJson list = base::OrderedJson::array();
      for (const winMount& m : records) list.push_back(recordJSON(m));
      text = base::WriteJSON(list, {.indent = 2, .finalNewline = true});
    }
    base::WriteFileThroughTmp(winMountsPath(), text, 0600);
  } catch (const std::exception&) {
  }
}

// Drops a record when either the name or the letter matches, ignoring case. For name "photos" and
// letter "X:" both "Photos" on "Y:" and "music" on "x:" go. An empty letter matches by name alone;
// otherwise it would drop each record without a letter.
void dropRecords(std::vector<winMount>& records, const std::string& name,
                 const std::string& letter) {
  std::erase_if(records, [&](const winMount& m) {
    return base::EqualFold(m.Name, name) || (!letter.empty() && base::EqualFold(m.Letter, letter));
  });
}

// The leading decimal digits of text as a number; 0 without any.
std::int64_t leadingNumber(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) {
    // The bound stops the loop before n * 10 + 9 could overflow, so an overlong number yields its
    // leading part. "12a" gives 12 and "a1" gives 0.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Takes the bare letter: "X" passes, "X:" does not. The cast matters because isalpha is undefined
// for a negative char.
bool isDriveLetter(std::string_view name) {
  return name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])) != 0;
}

}  // namespace

fs::path winMountsPath() { return paths::ConfigDir() / "windows-mounts.json"; }

// All or nothing: a file that is missing, too large or malformed reads as no records. It takes no
// lock itself, so rewriteWinMounts can call it while holding one.
std::vector<winMount> readWinMounts() {
  base::Json doc;
  try {
    doc = base::ParseJSON(base::ReadFileLimit(winMountsPath(), kWinMountsLimit));
  } catch (const std::exception&) {
    return {};
  }
  if (!doc.is_array()) return {};
  std::vector<winMount> out;
  for (const base::Json& r : doc) {
    // A typed reader refuses a list whose entries are not records.
    if (!r.is_object()) return {};
    out.push_back({base::JsonText(r, "name"), base::JsonText(r, "letter"),
                   base::JsonText(r, "share"), base::JsonText(r, "kind"),
                   base::JsonText(r, "serial")});
  }
  return out;
}

// Joins the two kinds of line by the disk number's text once all are read, so their order does not
// matter. "D|1|ABC" and "P|1|E" give serial ABC with index 1 and letters "E:". A disk without
// partitions keeps an empty letter list.
std::map<std::string, winDisk> parseWinDisks(std::string_view output) {
  std::map<std::string, std::string> numbers;                  // serial → disk number's text
  std::map<std::string, std::vector<std::string>> letters;     // disk number's text → letters
  for (const std::string& raw : base::Split(base::ReplaceAll(output, "\r", ""), "\n")) {
    const std::vector<std::string> f = base::SplitN(base::TrimSpace(raw), "|", 3);
    if (f.size() != 3 || f[0].size() != 1) continue;
    // Serials are trimmed here and again in mountState's lookup, so padding on either side cannot
    // prevent a match. If two disks report one serial, the later line wins.
    if (f[0] == "D") numbers[std::string(base::TrimSpace(f[2]))] = f[1];
    if (f[0] == "P") letters[f[1]].push_back(f[2] + ":");
  }
  std::map<std::string, winDisk> out;
  for (const auto& [serial, number] : numbers) {
    // Disks without a serial all share the empty key and cannot be told apart, so they are left
    // out.
    if (serial.empty()) continue;
    auto it = letters.find(number);
    out[serial] = {leadingNumber(number),
                   it == letters.end() ? std::vector<std::string>{} : it->second};
  }
  return out;
}

uncShare loopbackShare(std::string_view path) {
  if (!base::HasPrefix(path, "\\\\")) return {};
  const std::vector<std::string> parts = base::SplitN(path.substr(2), "\\", 3);
  if (parts.size() < 2 || parts[1].empty()) return {};
  std::string server = parts[0];
  // Cuts a port or similar suffix off the server. A separator in first place is left alone, as
  // cutting there would empty the name.
  if (const std::size_t cut = server.find_first_of("@:"); cut != std::string::npos && cut > 0) {
    server.resize(cut);
  }
  const std::string lower = base::ToLower(server);
  const bool loopback = lower == "localhost" || base::HasPrefix(lower, "127.") ||
                        base::HasSuffix(lower, ".localhost");
  return {server, parts[1], loopback};
}

// Falls back to the last part of the mountpoint: "/mnt/velx/photos" gives "photos", while "X:" has
// no slash and is returned whole.
std::string mountName(const base::Json& row) {
  if (std::string name = base::JsonText(row, "name"); !name.empty()) return name;
  const std::string point = base::JsonText(row, "mountpoint");
  const std::size_t slash = point.find_last_of("\\/");
  return slash == std::string::npos ? point : point.substr(slash + 1);
}

// With no rows, the two lookups below find nothing and return an empty string.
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
    // A matching row without a type still gives a non-empty answer, so an empty result means that
    // no row has the name.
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

// Asks the drive connection first and the NFS device only when that reports no connection. An
// empty result means neither knows the drive, which forgetDeadDrives takes as the sign of a dead
// mapping.
std::string Volumes::remoteOf(const std::string& drive) {
  const platform::DriveConnection c = a.drives->Connection(drive);
  if (c.code == platform::kDriveConnected) return c.remote;
  return nfsRemoteOf(drive);
}

// Drive rows come from the live letters, and the records only lend them names; iSCSI rows come
// from records whose disk is present now. A stale record therefore adds no row.
base::Json Volumes::mountState() {
  const std::vector<winMount> records = readWinMounts();
  base::Json rows = base::Json::array();
  for (char l = 'D'; l <= 'Z'; ++l) {
    const std::string drive = std::string(1, l) + ":";
    const std::string remote = remoteOf(drive);
    const uncShare unc = loopbackShare(remote);
    if (!unc.loopback) continue;
    const bool nfs = base::HasPrefix(unc.server, "127.20.49.");
    std::string name = nfs ? remote.substr(remote.rfind('\\') + 1) : unc.share;
    for (const winMount& m : records) {
      if (!base::EqualFold(m.Letter, drive)) continue;
      // The letter alone is not enough, as it may since have been given to another share. NFS
      // records hold the whole network path, the others just the share name.
      if (nfs ? m.Kind == "nfs" && base::EqualFold(m.Share, remote)
              : base::EqualFold(m.Share, unc.share)) {
        name = m.Name;
      }
    }
    // The SMB source is rebuilt from its parts, so a port suffix and deeper folders are gone from
    // it.
    rows.push_back({{"source", nfs ? remote : "\\\\" + unc.server + "\\" + unc.share},
                    {"mountpoint", drive},
                    {"fstype", nfs ? "nfs" : "smb"},
                    {"name", name}});
  }
  // Listing the disks may start PowerShell, so it is skipped when no record could match a disk.
  if (std::none_of(records.begin(), records.end(), [](const winMount& m) {
        return m.Kind == "iscsi" && !m.Serial.empty();
      })) {
    return rows;
  }
  const std::map<std::string, winDisk> present = winDisks();
  for (const winMount& m : records) {
    if (m.Kind != "iscsi" || m.Serial.empty()) continue;
    auto disk = present.find(std::string(base::TrimSpace(m.Serial)));
    if (disk == present.end()) continue;
    // The index comes from the current listing, not from the record, because Windows may number
    // the disk differently after a reconnect. Index 2 gives "\\.\PhysicalDrive2".
    const std::string device = "\\\\.\\PhysicalDrive" + std::to_string(disk->second.index);
    rows.push_back({{"source", m.Share},
                    {"mountpoint", device},
                    {"fstype", "iscsi"},
                    {"name", m.Name},
                    {"device", device},
                    {"disk", disk->second.index},
                    {"letters", disk->second.letters}});
  }
  return rows;
}

// Replaces earlier records of the same name or letter. The share must have the form mountState
// compares: the whole network path for kind "nfs", otherwise the share name alone.
void Volumes::recordWinMountKind(const std::string& name, const std::string& letter,
                                 const std::string& share, const std::string& kind) {
  rewriteWinMounts([&](std::vector<winMount>& records) {
    dropRecords(records, name, letter);
    records.push_back({name, letter, share, kind, ""});
  });
}

void Volumes::recordWinISCSI(const std::string& name, const std::string& device,
                             const std::string& target, const std::string& serial) {
  rewriteWinMounts([&](std::vector<winMount>& records) {
    dropRecords(records, name, "");
    // An iSCSI record keeps the device in the letter's place and the target in the share's. With
    // an empty serial, mountState passes it over.
    records.push_back({name, device, target, "iscsi", serial});
  });
  // Runs after the records' lock is released, so the two locks are not nested, and makes the next
  // mountState look for the disk afresh.
  forgetWinDisks();
}

void Volumes::forgetWinMount(const std::string& name) {
  rewriteWinMounts([&](std::vector<winMount>& records) { dropRecords(records, name, ""); });
  forgetWinDisks();
}

std::map<std::string, winDisk> Volumes::winDisks() {
  // Held while PowerShell runs: other callers wait and then share the new listing instead of
  // starting their own.
  std::lock_guard lock(diskMu);
  const base::TimePoint now = a.clock.Now();
  if (disks && disksFresh && now - disksAt < a.settings.diskCacheAge) return *disks;
  // The listing is not tied to any caller: one that gives up leaves it to the next.
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), a.settings.diskListTimeout);
  platform::ProcessOptions o;
  o.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
            std::string(kDiskListScript)};
  platform::ProcessResult r;
  try {
    r = a.run(limited, o);
  } catch (const std::exception&) {
    return disks.value_or(std::map<std::string, winDisk>{});
  }
  // A run cut off by the timeout may have printed only part of the list, so it counts as failed.
  // The previous listing is returned, even an outdated one, and the next call tries again.
  if (!r.Ok() || limited.Done()) return disks.value_or(std::map<std::string, winDisk>{});
  disks = parseWinDisks(r.out);
  // The age counts from before the run, so the time PowerShell took is part of it.
  disksAt = now;
  disksFresh = true;
  return *disks;
}

void Volumes::forgetWinDisks() {
  std::lock_guard lock(diskMu);
  // Only the flag is cleared; the old listing stays as the fallback should the next run fail.
  disksFresh = false;
}

std::optional<std::vector<std::string>> Volumes::registryNetworkLetters() {
  return a.drives->NetworkKeys();
}

netUseResult Volumes::netUse(const base::Context& ctx, const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"net.exe"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Error output is captured too, as forgetDeadDrives logs its last line when a deletion fails.
  o.output = platform::ProcessOptions::Output::Combined;
  try {
    platform::ProcessResult r = a.run(ctx, o);
    return {std::move(r.out), r.Ok()};
  } catch (const std::exception&) {
    return {};
  }
}

// Deletes a mapping only if it points at this computer, belongs to the velx user and has no live
// connection; other drives are left as they are.
void Volumes::forgetDeadDrives(const base::Context& ctx) {
  const std::optional<std::vector<std::string>> letters = registryNetworkLetters();
  if (!letters) return;
  for (const std::string& letter : *letters) {
    // Only a drive letter may reach net.exe.
    if (!isDriveLetter(letter)) continue;
    const std::optional<platform::DriveMapping> mapping = a.drives->NetworkKey(letter);
    if (!mapping) continue;
    const std::string user = base::ToLower(mapping->userName);
    // The user may be stored bare or as "HOST\velx". The backslash in the suffix keeps a name such
    // as "myvelx" from matching.
    if (!loopbackShare(mapping->remotePath).loopback ||
        (user != "velx" && !base::HasSuffix(user, "\\velx")) || !remoteOf(letter + ":").empty()) {
      continue;
    }
    const netUseResult r = netUse(ctx, {"use", letter + ":", "/delete", "/y"});
    if (r.ok) {
      a.log.Printf("mounts: forgot the dead drive %s: (%s), left by an earlier persistent mapping",
                   letter, mapping->remotePath);
    } else {
      a.log.Printf("mounts: could not forget the dead drive %s: (%s): %s", letter,
                   mapping->remotePath, lastLine(r.output));
    }
  }
}

}  // namespace velx::agent
