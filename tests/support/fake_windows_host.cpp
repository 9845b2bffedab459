/*
 * Simulates the Windows commands the agent runs by answering them from one in-memory model of
 * drives, persistent mappings, disks and iSCSI sessions. The constructor gives the FakeRunner one
 * handler per executable; a handler matches the argument list, reads or changes the model, and
 * returns an exit code with text, or nullopt for a command it does not know. The platform::Drives
 * queries read the same model, so a drive mapped through net.exe shows in the next query. The
 * mutex mu is not recursive: the private handlers expect it held, except elevated, which locks it
 * itself.
 */
#include "support/fake_windows_host.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace velx::testing {
namespace {

using Result = std::optional<platform::ProcessResult>;

// compare clamps the count to the length of s, so an s shorter than the prefix is unequal and does
// not throw.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The upper-case letter of a drive text "x:", or 0 when it is not one.
char driveLetter(std::string_view drive) {
  if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0])))
    return 0;
  // drives is keyed by upper-case letter, so "x:" and "X:" must reach the same entry.
  return static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// powershell compares this text whole, so a change here must be matched in the agent's command.
const char* const kDiskListScript =
    "Get-CimInstance Win32_DiskDrive | ForEach-Object { 'D|' + $_.Index + '|' + $_.SerialNumber "
    "}; Get-Partition -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter } | "
    "ForEach-Object { 'P|' + $_.DiskNumber + '|' + $_.DriveLetter }";

FakeWindowsHost::FakeWindowsHost(FakeRunner& runner) {
  // Wraps a member function so that it runs with mu held. The stored lambdas keep this, so the
  // host must outlive the runner's use of them.
  auto handle = [this](Result (FakeWindowsHost::*answer)(const std::vector<std::string>&)) {
    return [this, answer](const base::Context&, const RunCall& call) -> Result {
      std::lock_guard lock(mu);
      return (this->*answer)(call.args);
    };
  };
  runner.Handle("net.exe", handle(&FakeWindowsHost::net));
  runner.Handle("mount.exe", handle(&FakeWindowsHost::mount));
  runner.Handle("umount.exe", handle(&FakeWindowsHost::umount));
  // Registered without the wrapper because elevated locks mu itself and can wait on ctx: holding
  // mu around it would deadlock, or block the other queries during a hang.
  runner.Handle("powershell.exe", [this](const base::Context& ctx, const RunCall& call) -> Result {
    if (Result r = elevated(ctx, call.args)) return r;
    std::lock_guard lock(mu);
    return powershell(call.args);
  });
}

// Replaces what the letter held and leaves network alone. The letter must be upper case, since
// lookups use upper-case keys.
void FakeWindowsHost::MapSMB(char letter, const std::string& server, const std::string& share) {
  std::lock_guard lock(mu);
  drives[letter] = {"\\\\" + server + "\\" + share, platform::kDriveConnected, ""};
}

// MapNFS('Y', "host", "vol") stores the device \Device\MRxNfs\;Y:0\host\vol, the same form that
// mount builds.
void FakeWindowsHost::MapNFS(char letter, const std::string& address, const std::string& path) {
  std::lock_guard lock(mu);
  drives[letter] = {"", platform::kDriveNotConnected,
                    std::string("\\Device\\MRxNfs\\;") + letter + ":0\\" + address + "\\" + path};
}

std::uint32_t FakeWindowsHost::LogicalDrives() {
  std::lock_guard lock(mu);
  // Bit 0 stands for A: with C local and X connected the mask is 0x4 | 0x800000 = 0x800004.
  std::uint32_t mask = 0;
  for (char c : localLetters) mask |= 1u << (std::toupper(static_cast<unsigned char>(c)) - 'A');
  for (const auto& [letter, d] : drives) {
    // An NFS drive's connection query fails, so its DOS device is what makes it count as in use.
    if (d.code == platform::kDriveConnected || !d.dosDevice.empty()) mask |= 1u << (letter - 'A');
  }
  return mask;
}

platform::DriveConnection FakeWindowsHost::Connection(std::string_view drive) {
  std::lock_guard lock(mu);
  auto it = drives.find(driveLetter(drive));
  if (it == drives.end()) return {};
  // The remote name is passed on only with the connected code; other codes come with an empty
  // name.
  return {it->second.code, it->second.code == platform::kDriveConnected ? it->second.remote : ""};
}

std::string FakeWindowsHost::DosDevice(std::string_view drive) {
  std::lock_guard lock(mu);
  auto it = drives.find(driveLetter(drive));
  return it == drives.end() ? "" : it->second.dosDevice;
}

std::optional<std::vector<std::string>> FakeWindowsHost::NetworkKeys() {
  std::lock_guard lock(mu);
  // nullopt says the key cannot be listed, which differs from an empty list of names.
  if (!networkListable) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, values] : network) names.push_back(name);
  return names;
}

std::optional<platform::DriveMapping> FakeWindowsHost::NetworkKey(std::string_view name) {
  std::lock_guard lock(mu);
  auto it = network.find(std::string(name));
  // A name that is absent and a sub-key that cannot be opened both give nullopt.
  return it == network.end() ? std::nullopt : it->second;
}

std::filesystem::path FakeWindowsHost::SystemDir() {
  std::lock_guard lock(mu);
  return systemDir;
}

// net.exe use: a drive mapped on a named port, or a drive (and its persistent mapping) deleted.
Result FakeWindowsHost::net(const std::vector<std::string>& a) {
  if (a.size() == 4 && a[0] == "use" && a[2] == "/delete" && a[3] == "/y") {
    const char letter = driveLetter(a[1]);
    if (!letter) return std::nullopt;
    // Checked before the model changes, so a failed delete leaves the drive and its mapping in
    // place. The entry is not used up: each later delete of the letter fails too, until the test
    // removes it.
    if (auto f = deleteFailures.find(letter); f != deleteFailures.end()) {
      return FakeRunner::Exit(2, f->second);
    }
    bool had = drives.erase(letter) > 0;
    // The connection and the persistent mapping go together, and finding either one is enough for
    // success. Names are compared in lower case, so deleting "X:" removes both "x" and "X".
    for (auto it = network.begin(); it != network.end();) {
      if (lower(it->first) == lower(std::string(1, letter))) {
        it = network.erase(it);
        had = true;
      } else {
        ++it;
      }
    }
    if (!had) {
      return FakeRunner::Exit(2, "The network connection could not be found.\r\n\r\n"
                                 "More help is available by typing NET HELPMSG 2250.\r\n");
    }
    return FakeRunner::Exit(0, a[1] + " was deleted successfully.\r\n\r\n");
  }
  // a[3] is accepted whatever it holds. As the form demands /persistent:no, a successful run adds
  // nothing to network.
  if (a.size() == 7 && a[0] == "use" && startsWith(a[2], "\\\\") &&
      startsWith(a[4], "/TCPPORT:") && startsWith(a[5], "/user:") && a[6] == "/persistent:no") {
    const char letter = driveLetter(a[1]);
    if (!letter) return std::nullopt;
    // Each mapping attempt takes one entry, ahead of the in-use check, so a scripted failure wins
    // even for a letter already mapped.
    if (!netUseFailures.empty()) {
      std::string out = netUseFailures.front();
      netUseFailures.pop_front();
      return FakeRunner::Exit(2, out);
    }
    if (drives.contains(letter)) {
      return FakeRunner::Exit(2, "System error 85 has occurred.\r\n\r\n"
                                 "The local device name is already in use.\r\n");
    }
    drives[letter] = {a[2], platform::kDriveConnected, ""};
    return FakeRunner::Exit(0, "The command completed successfully.\r\n\r\n");
  }
  return std::nullopt;
}

// mount.exe -o anon,nolock,mtype=hard \\address\path X:
Result FakeWindowsHost::mount(const std::vector<std::string>& a) {
  if (a.size() != 4 || a[0] != "-o" || a[1] != "anon,nolock,mtype=hard" || !startsWith(a[2], "\\\\"))
    return std::nullopt;
  const char letter = driveLetter(a[3]);
  if (!letter) return std::nullopt;
  if (!mountFailures.empty()) {
    std::string out = mountFailures.front();
    mountFailures.pop_front();
    return FakeRunner::Exit(1, out);
  }
  // substr(1) drops one of the two leading backslashes: \\host\vol on X: gives
  // \Device\MRxNfs\;X:0\host\vol.
  drives[letter] = {"", platform::kDriveNotConnected,
                    std::string("\\Device\\MRxNfs\\;") + letter + ":0" + a[2].substr(1)};
  return FakeRunner::Exit(0, a[3] + " is now successfully connected to " + a[2] + "\r\n\r\n"
                                    "The command completed successfully.\r\n");
}

// umount.exe -f X:
Result FakeWindowsHost::umount(const std::vector<std::string>& a) {
  if (a.size() != 2 || a[0] != "-f") return std::nullopt;
  const char letter = driveLetter(a[1]);
  if (!letter) return std::nullopt;
  // Only the connection is removed; unlike a net.exe delete, entries in network stay.
  if (drives.erase(letter) == 0) {
    return FakeRunner::Exit(1, "Network Error - 2250\r\n\r\nThe network connection could not be "
                               "found.\r\n");
  }
  return FakeRunner::Exit(0, "Disconnecting\t\t" + a[1] + "\r\nThe command completed "
                                                          "successfully.\r\n");
}

// Tells the listing from the partition query by script text. The exact listing must be tested
// first, because the second branch accepts the same argument shape and partitionReach would answer
// nullopt for it.
Result FakeWindowsHost::powershell(const std::vector<std::string>& a) {
  if (a.size() == 4 && a[0] == "-NoProfile" && a[1] == "-NonInteractive" && a[2] == "-Command" &&
      a[3] == kDiskListScript) {
    // Counted before the failure check, so failed listings count as runs too.
    ++diskListings;
    if (diskListFails) {
      return FakeRunner::Exit(1, "", "Get-CimInstance : Access denied\r\n");
    }
    return FakeRunner::Exit(0, diskListing());
  }
  if (a.size() == 4 && a[0] == "-NoProfile" && a[1] == "-NonInteractive" && a[2] == "-Command") {
    return partitionReach(a[3]);
  }
  return std::nullopt;
}

// Prints what kDiskListScript would: all D lines, then the P lines of partitions with a letter.
// Disk 1 with serial S and partition E gives "D|1|S" and "P|1|E", each ended by CRLF.
std::string FakeWindowsHost::diskListing() {
  std::string out;
  for (const FakeDisk& d : disks) {
    out += "D|" + std::to_string(d.index) + "|" + d.serial + "\r\n";
  }
  for (const FakeDisk& d : disks) {
    for (const FakePartition& p : d.partitions) {
      if (!p.letter.empty()) out += "P|" + std::to_string(d.index) + "|" + p.letter + "\r\n";
    }
  }
  return out;
}

}  // namespace velx::testing

// The elevation: the outer command of an administrator step, the elevated script it names, and
// the result file that script writes.
namespace velx::testing {
namespace {

// Head and tail enclose the path of the elevated script, which stands in double quotes inside a
// PowerShell single-quoted text.
const std::string kElevatedHead =
    "try { Start-Process powershell.exe -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
    "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-File','\"";
// The catch turns a refused prompt into ordinary output, which is why a declined step exits with
// 0.
const std::string kElevatedTail =
    "\"' } catch { Write-Output \"DECLINED: $($_.Exception.Message)\" }";
// The disk number stands between head and tail. The script prints the largest Offset + Size, or 0
// when it finds no partitions.
const std::string kReachHead = "$e = 0; foreach ($p in @(Get-Partition -DiskNumber ";
const std::string kReachTail =
    " -ErrorAction SilentlyContinue)) { $x = $p.Offset + $p.Size; if ($x -gt $e) { $e = $x } "
    "}; Write-Output $e";

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction would wrap for an s shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The content of a PowerShell single-quoted text whose quotes are doubled.
std::string unquoted(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second quote of a pair, so it''s becomes it's.
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

// The quoted text that follows prefix in the script, up to the quote that ends it (a quote not
// doubled); nullopt when the script has no such text.
std::optional<std::string> quotedAfter(const std::string& script, const std::string& prefix) {
  std::size_t at = script.find(prefix + "'");
  if (at == std::string::npos) return std::nullopt;
  at += prefix.size() + 1;
  for (std::size_t i = at; i < script.size(); ++i) {
    if (script[i] != '\'') continue;
    // A doubled quote belongs to the text, so both characters are passed over and the search for
    // the closing quote goes on.
    if (i + 1 < script.size() && script[i + 1] == '\'') {
      ++i;
      continue;
    }
    return unquoted(script.substr(at, i - at));
  }
  return std::nullopt;
}

}  // namespace

// Plays the outer command: takes the script path from it, records the script, picks the next
// scripted outcome and, unless that is a decline or a hang, writes the result file the script
// names.
Result FakeWindowsHost::elevated(const base::Context& ctx, const std::vector<std::string>& a) {
  if (a.size() != 6 || a[0] != "-NoProfile" || a[1] != "-NonInteractive" ||
      a[2] != "-ExecutionPolicy" || a[3] != "Bypass" || a[4] != "-Command" ||
      !startsWith(a[5], kElevatedHead) || !endsWith(a[5], kElevatedTail)) {
    return std::nullopt;
  }
  const std::string path = unquoted(
      a[5].substr(kElevatedHead.size(), a[5].size() - kElevatedHead.size() - kElevatedTail.size()));
  std::ifstream in(path, std::ios::binary);
  const std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  struct stat st {};
  // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. A path that
  // cannot be examined gives 0.
  const unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  FakeElevation step;
  {
    // The lock covers only this bookkeeping and is free again before a hang waits. An unreadable
    // script is recorded and uses up an outcome as well.
    std::lock_guard lock(mu);
    elevatedScripts.push_back({path, script, mode});
    if (!elevations.empty()) {
      step = elevations.front();
      elevations.pop_front();
    }
  }
  // The result path stands on the script's first line, after its byte-order mark.
  const std::string bom = "\xEF\xBB\xBF";
  const std::optional<std::string> resultPath =
      startsWith(script, bom + "$Result = ") ? quotedAfter(script, "$Result = ") : std::nullopt;
  // Reading through istreambuf_iterator leaves the stream's state alone, so !in means that the
  // open failed, not that the end was reached.
  if (!in || !resultPath) return FakeRunner::Exit(1, "", "powershell.exe: the script is unreadable\r\n");

  auto report = [&](const std::string& text) {
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the exit is returned.
    std::ofstream(*resultPath, std::ios::binary) << (step.bom ? bom : "") << text;
    return FakeRunner::Exit(0);
  };
  switch (step.outcome) {
    case FakeElevation::Outcome::declines:
      return FakeRunner::Exit(0, "DECLINED: The operation was canceled by the user.\r\n");
    case FakeElevation::Outcome::hangs: {
      FakeRunner::Wait(ctx);
      platform::ProcessResult killed = FakeRunner::Killed();
      killed.out = step.printed;
      return killed;
    }
    case FakeElevation::Outcome::junk:
      return report("<html>Access denied</html>");
    case FakeElevation::Outcome::fails:
      return report(nlohmann::json{{"ok", false}, {"error", step.error}}.dump());
    case FakeElevation::Outcome::reports:
      break;
  }
  // Only a reporting step reaches the model, and elevatedResult changes disks and iscsiSessions,
  // so mu is taken again here.
  std::lock_guard lock(mu);
  return report(elevatedResult(script));
}

std::string FakeWindowsHost::elevatedResult(const std::string& script) {
  const std::string iqn = quotedAfter(script, "$iqn = ").value_or("");
  auto target = iscsiTargets.find(iqn);
  // Matches by number or serial, so an attach evicts whatever holds either: attaching disk 2 with
  // serial B drops both 2/A and 5/B.
  auto dropDisk = [&](const FakeDisk& disk) {
    std::erase_if(disks, [&](const FakeDisk& d) {
      return d.index == disk.index || d.serial == disk.serial;
    });
  };
  if (script.find("Connect-IscsiTarget") == std::string::npos) {  // a detach
    // The session goes even if its target has left iscsiTargets. Without a session the disks stay
    // as they are, and the detach still reports ok.
    if (iscsiSessions.erase(iqn) > 0 && target != iscsiTargets.end()) dropDisk(target->second.disk);
    return nlohmann::json{{"ok", true}}.dump();
  }
  if (target == iscsiTargets.end()) {
    return nlohmann::json{{"ok", false},
                          {"error", "Windows' iSCSI initiator does not see the target " + iqn +
                                        " on 127.0.0.1:3260: Connection Failed"}}
        .dump();
  }
  const FakeTarget& t = target->second;
  // Dropping first makes a repeated attach replace the disk instead of listing it twice. t refers
  // into iscsiTargets, so erasing from disks does not invalidate it.
  dropDisk(t.disk);
  disks.push_back(t.disk);
  iscsiSessions.insert(iqn);
  nlohmann::json letters = nlohmann::json::array();
  for (const FakePartition& p : t.disk.partitions) {
    if (!p.letter.empty()) letters.push_back(p.letter + ":");
  }
  return nlohmann::json{{"ok", true},         {"disk", t.disk.index},
                        {"serial", t.disk.serial}, {"size", t.size},
                        {"partition_style", t.partitionStyle}, {"target", iqn},
                        {"letters", letters}}
      .dump();
}

// The query of how far a disk's partitions reach, answered from the partition table.
Result FakeWindowsHost::partitionReach(const std::string& script) {
  if (!startsWith(script, kReachHead) || !endsWith(script, kReachTail)) return std::nullopt;
  const std::string number =
      script.substr(kReachHead.size(), script.size() - kReachHead.size() - kReachTail.size());
  // Anything but plain digits is treated as an unknown command, not as a disk without partitions.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  if (partitionQueryFails) {
    return FakeRunner::Exit(1, "", "Get-Partition : Access to a CIM resource was not available\r\n");
  }
  // Partitions 100+50 and 150+200 give 350 in either order. An unknown disk or one without
  // partitions gives 0, as in the script.
  std::int64_t reach = 0;
  for (const FakeDisk& d : disks) {
    if (std::to_string(d.index) != number) continue;
    for (const FakePartition& p : d.partitions) reach = std::max(reach, p.offset + p.size);
  }
  return FakeRunner::Exit(0, std::to_string(reach) + "\r\n");
}

}  // namespace velx::testing
