#include "support/fake_windows_host.h"

#include <cctype>

namespace velx::testing {
namespace {

using Result = std::optional<platform::ProcessResult>;

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The upper-case letter of a drive text "x:", or 0 when it is not one.
char driveLetter(std::string_view drive) {
  if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0])))
    return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const char* const kDiskListScript =
    "Get-CimInstance Win32_DiskDrive | ForEach-Object { 'D|' + $_.Index + '|' + $_.SerialNumber "
    "}; Get-Partition -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter } | "
    "ForEach-Object { 'P|' + $_.DiskNumber + '|' + $_.DriveLetter }";

FakeWindowsHost::FakeWindowsHost(FakeRunner& runner) {
  auto handle = [this](Result (FakeWindowsHost::*answer)(const std::vector<std::string>&)) {
    return [this, answer](const base::Context&, const RunCall& call) -> Result {
      std::lock_guard lock(mu);
      return (this->*answer)(call.args);
    };
  };
  runner.Handle("net.exe", handle(&FakeWindowsHost::net));
  runner.Handle("mount.exe", handle(&FakeWindowsHost::mount));
  runner.Handle("umount.exe", handle(&FakeWindowsHost::umount));
  runner.Handle("powershell.exe", handle(&FakeWindowsHost::powershell));
}

void FakeWindowsHost::MapSMB(char letter, const std::string& server, const std::string& share) {
  std::lock_guard lock(mu);
  drives[letter] = {"\\\\" + server + "\\" + share, platform::kDriveConnected, ""};
}

void FakeWindowsHost::MapNFS(char letter, const std::string& address, const std::string& path) {
  std::lock_guard lock(mu);
  drives[letter] = {"", platform::kDriveNotConnected,
                    std::string("\\Device\\MRxNfs\\;") + letter + ":0\\" + address + "\\" + path};
}

std::uint32_t FakeWindowsHost::LogicalDrives() {
  std::lock_guard lock(mu);
  std::uint32_t mask = 0;
  for (char c : localLetters) mask |= 1u << (std::toupper(static_cast<unsigned char>(c)) - 'A');
  for (const auto& [letter, d] : drives) {
    if (d.code == platform::kDriveConnected || !d.dosDevice.empty()) mask |= 1u << (letter - 'A');
  }
  return mask;
}

platform::DriveConnection FakeWindowsHost::Connection(std::string_view drive) {
  std::lock_guard lock(mu);
  auto it = drives.find(driveLetter(drive));
  if (it == drives.end()) return {};
  return {it->second.code, it->second.code == platform::kDriveConnected ? it->second.remote : ""};
}

std::string FakeWindowsHost::DosDevice(std::string_view drive) {
  std::lock_guard lock(mu);
  auto it = drives.find(driveLetter(drive));
  return it == drives.end() ? "" : it->second.dosDevice;
}

std::optional<std::vector<std::string>> FakeWindowsHost::NetworkKeys() {
  std::lock_guard lock(mu);
  if (!networkListable) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, values] : network) names.push_back(name);
  return names;
}

std::optional<platform::DriveMapping> FakeWindowsHost::NetworkKey(std::string_view name) {
  std::lock_guard lock(mu);
  auto it = network.find(std::string(name));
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
    if (auto f = deleteFailures.find(letter); f != deleteFailures.end()) {
      return FakeRunner::Exit(2, f->second);
    }
    bool had = drives.erase(letter) > 0;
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
  if (a.size() == 7 && a[0] == "use" && startsWith(a[2], "\\\\") &&
      startsWith(a[4], "/TCPPORT:") && startsWith(a[5], "/user:") && a[6] == "/persistent:no") {
    const char letter = driveLetter(a[1]);
    if (!letter) return std::nullopt;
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
  if (drives.erase(letter) == 0) {
    return FakeRunner::Exit(1, "Network Error - 2250\r\n\r\nThe network connection could not be "
                               "found.\r\n");
  }
  return FakeRunner::Exit(0, "Disconnecting\t\t" + a[1] + "\r\nThe command completed "
                                                          "successfully.\r\n");
}

Result FakeWindowsHost::powershell(const std::vector<std::string>& a) {
  if (a.size() == 4 && a[0] == "-NoProfile" && a[1] == "-NonInteractive" && a[2] == "-Command" &&
      a[3] == kDiskListScript) {
    ++diskListings;
    if (diskListFails) {
      return FakeRunner::Exit(1, "", "Get-CimInstance : Access denied\r\n");
    }
    return FakeRunner::Exit(0, diskListing());
  }
  return std::nullopt;
}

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
