// Drives and disks of this computer: the mount state read back from Windows, the records of
// windows-mounts.json, the disk listing with its short cache, the clean-up of dead persistent
// mappings at start, and the attach and detach of drives (SMB here; the NFS drives and iSCSI
// disks they dispatch to are nfs_drives.cpp's and iscsi.cpp's).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>

#include <re2/re2.h>

#include "agent/engine/engine.h"
#include "agent/server/kept_files.h"
#include "agent/volumes/key_files.h"
#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/number.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "platform/net.h"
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
  // Held over the whole read, edit and write, or two changes at once could lose one of them. It is
  // not recursive, so a change passed to rewriteWinMounts must not call a function that rewrites
  // the records again. Plain readers do not take it.
  static std::mutex mu;
  return mu;
}

// Empty kind and serial are left out, so an SMB drive's record has just name, letter and share;
// readWinMounts reads the absent members as empty text.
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
  std::lock_guard lock(winMountsLock());
  std::vector<winMount> records = readWinMounts();
  change(records);
  // An empty list is written as null, which readWinMounts takes as no records because it is not an
  // array.
  std::string text = "null\n";
  if (!records.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const winMount& m : records) list.push_back(recordJSON(m));
    text = base::WriteJSON(list, {.indent = 2, .finalNewline = true});
  }
  writeKeptQuietly(winMountsPath(), text);
}

// Keeps one record per name and per letter: recording docs on Z: drops both an older docs on Y:
// and whatever was recorded on Z:. An empty letter matches by name alone. Case does not count.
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
    // Stops before n * 10 + 9 could overflow, so a longer run of digits is cut rather than
    // wrapped. "12 x" gives 12.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool isDriveLetter(std::string_view name) {
  // The cast matters: isalpha is undefined for a negative char.
  return name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])) != 0;
}

}  // namespace

fs::path winMountsPath() { return paths::ConfigDir() / "windows-mounts.json"; }

// Nothing readable, or a document that is not an array, gives an empty list, so callers need no
// error path. One entry that is not an object discards the whole list.
std::vector<winMount> readWinMounts() {
  const std::optional<base::Json> doc = readKeptJSON(winMountsPath(), kWinMountsLimit);
  if (!doc || !doc->is_array()) return {};
  std::vector<winMount> out;
  for (const base::Json& r : *doc) {
    // A typed reader refuses a list whose entries are not records.
    if (!r.is_object()) return {};
    out.push_back({base::JsonText(r, "name"), base::JsonText(r, "letter"),
                   base::JsonText(r, "share"), base::JsonText(r, "kind"),
                   base::JsonText(r, "serial")});
  }
  return out;
}

// Joins the two kinds of lines by the disk number's text, after all are read, so their order does
// not matter. "D|1|ABC" and "P|1|E" give ABC with index 1 and the letter "E:".
std::map<std::string, winDisk> parseWinDisks(std::string_view output) {
  std::map<std::string, std::string> numbers;                  // serial → disk number's text
  std::map<std::string, std::vector<std::string>> letters;     // disk number's text → letters
  for (const std::string& raw : base::Split(base::ReplaceAll(output, "\r", ""), "\n")) {
    // The limit of 3 leaves a further bar inside the serial. Lines of another shape, such as blank
    // ones, are passed over.
    const std::vector<std::string> f = base::SplitN(base::TrimSpace(raw), "|", 3);
    if (f.size() != 3 || f[0].size() != 1) continue;
    if (f[0] == "D") numbers[std::string(base::TrimSpace(f[2]))] = f[1];
    if (f[0] == "P") letters[f[1]].push_back(f[2] + ":");
  }
  std::map<std::string, winDisk> out;
  for (const auto& [serial, number] : numbers) {
    // Records find their disk by serial, so a disk without one could not be matched to a volume.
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
  // Cuts a port written after the server's name, so the same server compares equal with and
  // without it.
  if (const std::size_t cut = server.find_first_of("@:"); cut != std::string::npos && cut > 0) {
    server.resize(cut);
  }
  const std::string lower = base::ToLower(server);
  const bool loopback = lower == "localhost" || base::HasPrefix(lower, "127.") ||
                        base::HasSuffix(lower, ".localhost");
  return {server, parts[1], loopback};
}

// A row without a name is called after the last part of its mountpoint; one without a slash, such
// as "Z:", is used whole.
std::string mountName(const base::Json& row) {
  if (std::string name = base::JsonText(row, "name"); !name.empty()) return name;
  const std::string point = base::JsonText(row, "mountpoint");
  const std::size_t slash = point.find_last_of("\\/");
  return slash == std::string::npos ? point : point.substr(slash + 1);
}

// Asks for a network connection first and falls back to the NFS drive's DOS device. Empty means
// nothing is connected on the letter, which forgetDeadDrives relies on.
std::string Volumes::remoteOf(const std::string& drive) {
  const platform::DriveConnection c = a.drives->Connection(drive);
  if (c.code == platform::kDriveConnected) return c.remote;
  return nfsRemoteOf(drive);
}

// Windows decides what is mounted; the records add names and tell which disks are volumes. A
// record whose drive or disk is gone therefore gives no row.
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
      // The letter alone is not enough, as it may by now carry another share whose drive would
      // then get the old name. An NFS record holds the whole UNC path and an SMB record just the
      // share, so each is compared with its own form.
      if (nfs ? m.Kind == "nfs" && base::EqualFold(m.Share, remote)
              : base::EqualFold(m.Share, unc.share)) {
        name = m.Name;
      }
    }
    rows.push_back({{"source", nfs ? remote : "\\\\" + unc.server + "\\" + unc.share},
                    {"mountpoint", drive},
                    {"fstype", nfs ? "nfs" : "smb"},
                    {"name", name}});
  }
  // Listing the disks may start PowerShell, so it is skipped when no iSCSI record could match one.
  if (std::none_of(records.begin(), records.end(), [](const winMount& m) {
        return m.Kind == "iscsi" && !m.Serial.empty();
      })) {
    return rows;
  }
  const std::map<std::string, winDisk> present = winDisks();
  for (const winMount& m : records) {
    if (m.Kind != "iscsi" || m.Serial.empty()) continue;
    // Trimmed like the keys parseWinDisks makes, since a padded serial would not be found. A disk
    // that is not present gets no row.
    auto disk = present.find(std::string(base::TrimSpace(m.Serial)));
    if (disk == present.end()) continue;
    // An iSCSI volume's mountpoint is its device, for index 2 \\.\PhysicalDrive2, not a letter;
    // the letters of its partitions go in a member of their own.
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

// Replaces what was recorded under the name or the letter. For "nfs" the share is the full UNC
// path; SMB passes an empty kind and the bare share, and mountState compares accordingly.
void Volumes::recordWinMountKind(const std::string& name, const std::string& letter,
                                 const std::string& share, const std::string& kind) {
  rewriteWinMounts([&](std::vector<winMount>& records) {
    dropRecords(records, name, letter);
    records.push_back({name, letter, share, kind, ""});
  });
}

// An iSCSI record keeps the device in the letter's place and the target in the share's. A device
// number can pass to another disk, so older records are dropped by name and not by device. The
// cached listing is outdated once a disk was attached.
void Volumes::recordWinISCSI(const std::string& name, const std::string& device,
                             const std::string& target, const std::string& serial) {
  rewriteWinMounts([&](std::vector<winMount>& records) {
    dropRecords(records, name, "");
    records.push_back({name, device, target, "iscsi", serial});
  });
  forgetWinDisks();
}

void Volumes::forgetWinMount(const std::string& name) {
  rewriteWinMounts([&](std::vector<winMount>& records) { dropRecords(records, name, ""); });
  forgetWinDisks();
}

// The lock is held during the listing, so callers that come meanwhile wait and share its result
// instead of starting PowerShell again. On failure the last map is returned, however old, or an
// empty one if there was none.
std::map<std::string, winDisk> Volumes::winDisks() {
  std::lock_guard lock(diskMu);
  // Aged on the steady clock from the end of the listing: a listing slower than the cache's
  // age is still shared by the callers that waited for it, and a wall clock set back does not
  // keep an old map.
  if (disks && disksFresh && a.clock.Steady() - disksAt < a.settings.diskCacheAge) return *disks;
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
  // Output cut off by the timeout could lack disks, so it is not parsed. disksAt stays as it was,
  // and the next call tries again.
  if (!r.Ok() || limited.Done()) return disks.value_or(std::map<std::string, winDisk>{});
  disks = parseWinDisks(r.out);
  disksAt = a.clock.Steady();
  disksFresh = true;
  return *disks;
}

void Volumes::forgetWinDisks() {
  std::lock_guard lock(diskMu);
  // The old map is kept as the fallback for a listing that fails; clearing the flag just forces a
  // new one.
  disksFresh = false;
}

std::optional<std::vector<std::string>> Volumes::registryNetworkLetters() {
  return a.drives->NetworkKeys();
}

// The purpose names what was being done, for the case that this computer has no net.exe; "/delete"
// among the arguments tells a detach from an attach.
NetUseResult Volumes::netUse(const base::Context& ctx, const std::vector<std::string>& args,
                             std::optional<std::string> input) {
  const bool detach = std::find(args.begin(), args.end(), "/delete") != args.end();
  return runTool(ctx, "net.exe", args, std::move(input),
                 detach ? "detaching network drives" : "attaching SMB drives");
}

// Runs a tool and gives its output and whether it succeeded, standard output and error combined
// because callers search and quote the text. Apart from a named program that was not found, a
// failure to run is not thrown but gives an empty result. That includes a cancelled request, which
// the callers' own context checks have to notice.
NetUseResult Volumes::runTool(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args,
                              std::optional<std::string> input, std::string windowsPurpose) {
  platform::ProcessOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdinData = std::move(input);
  o.output = platform::ProcessOptions::Output::Combined;
  o.windowsPurpose = std::move(windowsPurpose);
  try {
    platform::ProcessResult r = a.run(ctx, o);
    return {std::move(r.out), r.Ok()};
  } catch (const platform::ProgramNotFound& e) {
    // This computer has no such program: its sentence, not an empty failure.
    if (e.named()) throw localError(e.what());
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

// Deletes persistent mappings whose drive no longer connects. Without the registry's list nothing
// is touched, and a mapping that cannot be deleted is logged while the loop goes on.
void Volumes::forgetDeadDrives(const base::Context& ctx) {
  const std::optional<std::vector<std::string>> letters = registryNetworkLetters();
  if (!letters) return;
  for (const std::string& letter : *letters) {
    // Only a drive letter may reach net.exe.
    if (!isDriveLetter(letter)) continue;
    const std::optional<platform::DriveMapping> mapping = a.drives->NetworkKey(letter);
    if (!mapping) continue;
    const std::string user = base::ToLower(mapping->userName);
    // Three tests keep other people's mappings out: the path leads to this computer, the user is
    // velx (alone or as PC\velx), and nothing is connected on the letter now.
    if (!loopbackShare(mapping->remotePath).loopback ||
        (user != "velx" && !base::HasSuffix(user, "\\velx")) || !remoteOf(letter + ":").empty()) {
      continue;
    }
    // /y answers net.exe's question in advance, as nobody is there to do it.
    const NetUseResult r = netUse(ctx, {"use", letter + ":", "/delete", "/y"});
    if (r.ok) {
      a.log.Printf("mounts: forgot the dead drive %s: (%s), left by an earlier persistent mapping",
                   letter, mapping->remotePath);
    } else {
      a.log.Printf("mounts: could not forget the dead drive %s: (%s): %s", letter,
                   mapping->remotePath, lastLine(r.output));
    }
  }
}

namespace {

// The phrases of net.exe's output that say the appliance's share is not there yet.
constexpr std::array<std::string_view, 7> kNotYet = {
    "no longer available",          "network path was not found",
    "network name cannot be found", "network location cannot be reached",
    "error 64",                     "error 53",
    "error 67"};

base::Json volumeStatus(const Session& s, std::int64_t id) {
  return s.Client->Get("/v1/volumes/" + std::to_string(id) + "/status");
}

}  // namespace

// Asks for one part of the volume, "appliance" or "mount" in this file, in its Windows form. For
// volume 7 that is /v1/volumes/7/mount with os=windows.
base::Json forWindows(const Session& s, std::int64_t id, const std::string& what) {
  return s.Client->Get("/v1/volumes/" + std::to_string(id) + "/" + what, {{"os", {"windows"}}});
}

// FullMatch tests the whole name, so the pattern needs no anchors and an empty name fails.
bool isPlainName(std::string_view name) {
  static const RE2 re("[A-Za-z0-9_-]{1,64}");
  return RE2::FullMatch(name, re);
}

// The view becomes part of share names, NFS paths and record names, so it is checked before any of
// them is built. An empty view is allowed and means the volume itself.
std::string checkedView(const base::Json& params) {
  std::string view = base::JsonText(params, "view");
  if (!view.empty() && !isPlainName(view)) {
    throw paramError(base::Sprintf("view %q: letters, digits, - and _ only, 1 to 64 characters",
                                   view));
  }
  return view;
}

// The phrases are in lower case, so the output is lowered first: "System error 53 has occurred."
// matches "error 53". A match makes mountAttach try again.
bool smbNotYet(std::string_view output) {
  const std::string lower = base::ToLower(output);
  return std::any_of(kNotYet.begin(), kNotYet.end(),
                     [&](std::string_view p) { return base::Contains(lower, p); });
}

// Tries until something behind the port holds a connection open. The limit is tested after a try,
// so at least one is made even with a limit of zero, and the last try's error is the one thrown.
void Volumes::dialForPort(const base::Context& ctx, const std::string& host,
                          const std::string& port, std::chrono::milliseconds limit) {
  const auto deadline = a.clock.Steady() + limit;
  const std::string address =
      base::Contains(host, ":") ? "[" + host + "]:" + port : host + ":" + port;
  const std::optional<std::int64_t> number = base::ParseInt(port);
  for (;;) {
    std::exception_ptr last;
    try {
      if (!number || *number < 0 || *number > 65535) throw localError("invalid port " + port);
      platform::Fd conn = platform::TcpConnect(host, static_cast<std::uint16_t>(*number),
                                               a.settings.portDialTimeout);
      // A successful connect is not proof enough, as a forward can accept before the appliance
      // listens. A connection that stays open and quiet for portReadWait counts as ready.
      if (platform::StaysSilent(conn.get(), a.settings.portReadWait)) return;
      throw localError(base::Sprintf("nothing listens behind %s:%s yet", host, port));
    } catch (const localError&) {
      last = std::current_exception();
    } catch (const std::exception& e) {
      // Other errors are turned into localError, so callers that catch that type see a failed dial
      // of any kind. Cancellation is checked outside the try and keeps its own error.
      last = std::make_exception_ptr(localError(e.what()));
    }
    if (a.clock.Steady() >= deadline) std::rethrow_exception(last);
    if (!base::SleepFor(ctx, a.settings.portRetryWait)) ctx.Check();
  }
}

// Does not return: it throws the engine's reason when the appliance has failed, else the advice to
// try again. mountAttach and nfsAttachWindows call it from their catch blocks and rely on that.
void Volumes::portSilent(const base::Context& ctx, const std::string& container,
                         const std::string& host, const std::string& port) {
  if (isApplianceName(container)) {
    if (std::optional<localError> failed = a.engine->applianceFailure(ctx, container)) throw *failed;
  }
  throw localError(base::Sprintf(
      "%s is not answering on port %s yet (the appliance is still starting): try again in a "
      "moment",
      host, port));
}

std::string Volumes::smbServerName() {
  std::map<std::string, std::string> noted;  // lower-cased server → label
  for (const base::Json& row : mountState()) {
    if (base::JsonText(row, "fstype") != "smb") continue;
    const uncShare unc = loopbackShare(base::JsonText(row, "source"));
    if (!unc.loopback) continue;
    noted[base::ToLower(unc.server)] =
        mountName(row) + " (" + base::JsonText(row, "mountpoint") + ")";
  }
  for (const char* server : {"127.0.0.1", "localhost"}) {
    if (!noted.contains(server)) return server;
  }
  throw paramError(base::Sprintf(
      "two Vellumix SMB volumes are drives on this PC already, %s and %s, and Windows can hold "
      "two at a time (it tells servers apart by name, and two names reach this PC's own "
      "appliances): unmount one first",
      noted["127.0.0.1"], noted["localhost"]));
}

// A letter can be reserved by a remembered mapping while no drive shows on it. Both the
// connection's state and the registry key are asked, the key without the colon.
bool Volumes::letterRemembered(char letter) {
  const int code = a.drives->Connection(std::string(1, letter) + ":").code;
  if (code == platform::kDriveConnected || code == platform::kDriveMoreData ||
      code == platform::kDriveRemembered) {
    return true;
  }
  return a.drives->NetworkKey(std::string(1, letter)).has_value();
}

// Prefers the letter recorded for this name, so a volume comes back where it was, and otherwise
// searches from Z down to D.
std::string Volumes::freeLetter(const std::string& name) {
  const std::uint32_t used = a.drives->LogicalDrives();
  auto free = [&](char l) {
    // LogicalDrives is a bit mask with A at bit 0, so D is bit 3. A, B and C are not given out
    // even when free.
    return l >= 'D' && l <= 'Z' && (used & (1u << (l - 'A'))) == 0 && !letterRemembered(l);
  };
  for (const winMount& m : readWinMounts()) {
    // A letter with its colon has two characters, which leaves out iSCSI records, whose field
    // holds a device path.
    if (!base::EqualFold(m.Name, name) || m.Letter.size() != 2) continue;
    const char l = static_cast<char>(std::toupper(static_cast<unsigned char>(m.Letter[0])));
    if (free(l)) return std::string(1, l) + ":";
  }
  for (char l = 'Z'; l >= 'D'; --l) {
    if (free(l)) return std::string(1, l) + ":";
  }
  throw localError("no free drive letter is left on this computer");
}

NetUseResult Volumes::netUseMap(const base::Context& ctx, const std::string& drive,
                                const std::string& unc, const std::string& password,
                                const std::string& port, const std::string& user) {
  // The password goes to the prompt that "*" asks for, never onto the command line.
  return netUse(ctx, {"use", drive, unc, "*", "/TCPPORT:" + port, "/user:" + user, "/persistent:no"},
                password + "\n");
}

base::OrderedJson Volumes::mountAttach(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(-32001, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  if (id < 1) throw paramError("volume_id is required");

  const base::Json status = volumeStatus(*s, id);
  const base::Json& volume = base::ObjectOrEmpty(status, "volume");
  const std::string name = base::JsonText(volume, "name");
  const std::string type = base::JsonText(volume, "presentation_type");
  std::string container = base::JsonText(base::ObjectOrEmpty(volume, "appliance"), "container");
  // Comes before the dispatch, so it covers SMB, NFS and iSCSI alike. The status already fetched
  // is passed on, which saves asking the appliance when it shows a resize.
  if (auto refusal = resizeRefusal(ctx, params, name, container, &status, "mount")) throw *refusal;
  const std::string view = checkedView(params);

  // SMB is tested first, so a volume whose type names both smb and nfs is mounted as SMB.
  if (!base::Contains(type, "smb")) {
    if (base::Contains(type, "iscsi")) {
      const base::Json appliance = forWindows(*s, id, "appliance");
      return iscsiAttachWindows(ctx, *s, id, name, base::ObjectOrEmpty(appliance, "identity"), params);
    }
    if (base::Contains(type, "nfs")) return nfsAttachWindows(ctx, *s, id, name, params);
    throw paramError(base::Sprintf(
        "Vellumix mounts SMB, NFS and iSCSI volumes on Windows; %s is %s", name,
        base::ToUpper(type)));
  }

  const base::Json appliance = forWindows(*s, id, "appliance");
  const base::Json mount = forWindows(*s, id, "mount");
  const std::string password = base::JsonText(mount, "password");
  if (password.empty()) {
    throw localError(base::Sprintf("the control plane has no SMB password for %s", name));
  }
  const base::Json& identity = base::ObjectOrEmpty(appliance, "identity");
  const std::string port = base::JsonText(identity, "smb_port");
  container = base::JsonText(identity, "container");
  // From here on the container is the one of the appliance answer. A name that is not an
  // appliance's is emptied before the log and failure checks below get it.
  if (!isApplianceName(container)) container.clear();
  // A view has its own record name and share: for volume docs and view old they are docs-view-old
  // and view-old, while the volume itself uses docs for both.
  const std::string mountAs = view.empty() ? name : name + "-view-" + view;
  const std::string share = view.empty() ? name : "view-" + view;
  auto answer = [&](const std::string& drive) {
    return base::OrderedJson{
        {"volume_id", id}, {"name", name}, {"mountpoint", drive}, {"protocol", "smb"}};
  };
  // A second attach answers with the existing drive and maps nothing.
  if (const std::string present = mountpointOf(mountAs); !present.empty()) return answer(present);

  std::string server;
  // A view of a volume that is already a drive goes through that drive's server name, so it does
  // not use up the second of the two names.
  for (const base::Json& row : mountState()) {
    if (base::EqualFold(base::JsonText(row, "name"), name) &&
        base::JsonText(row, "fstype") == "smb") {
      server = loopbackShare(base::JsonText(row, "source")).server;
    }
  }
  if (server.empty()) server = smbServerName();

  a.engine->forwardPort(ctx, port);
  try {
    waitForPort(ctx, "127.0.0.1", port, a.settings.smbPortWait);
  } catch (const localError&) {
    // A key the appliance refused explains the silence better than "still starting", so its log is
    // read first.
    if (const KeyRefusal k = keyRefusedInLog(ctx, container); k.found) {
      const std::string file = base::JsonText(base::ObjectOrEmpty(appliance, "key"), "file");
      throw keyRefusedError(id, name, file, keyFilePath(file), k.fingerprint);
    }
    portSilent(ctx, container, "127.0.0.1", port);
  }

  // Chosen after the waits, which can be long, so that the letter is still free when net.exe gets
  // it.
  const std::string drive = freeLetter(mountAs);
  const std::string user = base::JsonText(mount, "username");
  const std::string unc = "\\\\" + server + "\\" + share;
  NetUseResult r = netUseMap(ctx, drive, unc, password, port, user.empty() ? "velx" : user);
  // Repeats just for outputs that say the share is not there yet; a wrong password fails at once.
  // With netUseRetries at 3, net.exe runs at most four times.
  for (int retries = 0; !r.ok && retries < a.settings.netUseRetries && smbNotYet(r.output);
       ++retries) {
    if (!base::SleepFor(ctx, a.settings.netUseRetryWait)) ctx.Check();
    r = netUseMap(ctx, drive, unc, password, port, user.empty() ? "velx" : user);
  }
  if (!r.ok) {
    // A net.exe that does not know /TCPPORT answers with its syntax help, which would tell the
    // user nothing.
    const bool noPort =
        base::Contains(r.output, "/TCPPORT") || base::Contains(base::ToLower(r.output), "syntax");
    throw localError(
        "net use: " +
        (noPort ? std::string("this Windows cannot name an SMB port (it needs Windows 11 24H2 or "
                              "later; check with winver)")
                : lastLine(r.output)));
  }
  // The bare share is stored, not the UNC path, because mountState compares SMB records with the
  // share's name.
  recordWinMountKind(mountAs, drive, share, "");
  return answer(drive);
}

// Returns the first successful attach, or nothing with the last error in last. It throws when the
// request itself has ended, so callers must be ready for both.
std::optional<base::OrderedJson> Volumes::attachTries(const base::Context& ctx,
                                                      const base::Json& params, int tries,
                                                      std::chrono::milliseconds wait,
                                                      std::exception_ptr& last) {
  for (int i = 0; i < tries; ++i) {
    if (i > 0 && !base::SleepFor(ctx, wait)) ctx.Check();
    try {
      return mountAttach(ctx, params);
    } catch (const std::exception& e) {
      last = std::current_exception();
      // Trying again would put the same administrator step before the user once more.
      if (base::As<adminStepError>(e)) break;
    }
  }
  // A request that ended during a try ends with its own error, not the try's.
  ctx.Check();
  return std::nullopt;
}

// The kind decides the way off: iSCSI is found in the records, NFS in the mount state, and the
// rest goes to net.exe. A name takes precedence over volume_id and needs no sign-in.
base::OrderedJson Volumes::mountDetach(const base::Context& ctx, const base::Json& params) {
  std::string name = base::JsonText(params, "name");
  if (name.empty()) {
    const std::shared_ptr<const Session> s = a.current();
    if (!s) throw paramError("name or volume_id");
    name = base::JsonText(
        base::ObjectOrEmpty(volumeStatus(*s, base::JsonInt(params, "volume_id")), "volume"), "name");
  }
  const std::string drive = mountpointOf(name);
  // A volume that is not mounted is no error, so callers may detach without looking first; the
  // answer then holds the name in place of the drive.
  if (drive.empty()) return {{"detached", name}};
  for (const winMount& m : readWinMounts()) {
    if (m.Kind == "iscsi" && base::EqualFold(m.Name, name)) {
      iscsiDetachWindows(ctx, m.Name, m.Letter, m.Share, m.Kind, m.Serial);
      return {{"detached", drive}};
    }
  }
  for (const base::Json& row : mountState()) {
    if (base::JsonText(row, "fstype") == "nfs" &&
        base::EqualFold(base::JsonText(row, "mountpoint"), drive)) {
      nfsDetachWindows(ctx, drive);
      return {{"detached", drive}};
    }
  }
  // The record is left in place, so freeLetter can offer the same letter at the next mount.
  netUseDelete(ctx, drive);
  return {{"detached", drive}};
}

// Throws when Windows keeps the drive, so mountDetach does not report a drive as detached that is
// still there. /y answers the question net.exe asks about open files.
void Volumes::netUseDelete(const base::Context& ctx, const std::string& drive) {
  const NetUseResult r = netUse(ctx, {"use", drive, "/delete", "/y"});
  if (!r.ok) {
    throw localError(base::Sprintf("net use %s /delete: %s", drive, lastLine(r.output)));
  }
}

}  // namespace velx::agent
