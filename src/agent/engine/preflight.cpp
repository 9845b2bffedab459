// The preflight: whether this computer has what the engine needs at all, as six checks that each
// say what to do about a failure.
#include <cstdlib>
#include <filesystem>

#include "agent/engine/engine.h"
#include "base/format.h"
#include "platform/constants.h"
#include "platform/process.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The oldest Windows builds that run the engine and that mount an SMB volume on a named port.
constexpr unsigned kEngineBuild = 19045;
constexpr unsigned kSMBPortBuild = 26100;

constexpr const char* kNotWindows = "not Windows";
constexpr const char* kNotFound = "not found";

// The path of program, or "" when it cannot be found.
std::string found(std::string_view program, std::string_view searchPath) {
  try {
    return platform::LookPath(program, searchPath).string();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

// info and fix are left out when empty, so a reader must expect rows without them.
base::OrderedJson Check::ToJSON() const {
  base::OrderedJson j = {{"name", Name}, {"ok", OK}};
  if (!Info.empty()) j["info"] = Info;
  if (!Fix.empty()) j["fix"] = Fix;
  return j;
}

// Each check adds its row whether or not earlier ones failed, so the caller gets six rows in a
// fixed order. The Windows version and the hypervisor state are passed in; only the limactl and
// QEMU rows search the disk.
std::vector<Check> preflightChecks(const std::optional<platform::WindowsVersion>& version,
                                   const platform::Hypervisor& hypervisor,
                                   const std::string& limactlPath, const std::string& searchPath) {
  std::vector<Check> rows;

  const std::string VersionText =
      version ? base::Sprintf("%d.%d build %d", version->major, version->minor, version->build)
              : kNotWindows;
  // Without a version the test stops at the first operand and the row fails. Version 10.0 build
  // 19045 passes, build 19044 does not.
  Check windows{"Windows", version && version->major >= 10 && version->build >= kEngineBuild,
                VersionText, ""};
  if (!windows.OK) windows.Fix = "Windows 10 22H2 or Windows 11 is needed for the engine";
  rows.push_back(windows);

  // This program runs, so its processor is the one it was built for.
  const bool x64 = platform::PlatformArch() == "amd64";
  rows.push_back({"64-bit x86", x64, x64 ? "" : std::string(platform::PlatformArch()), ""});

  Check whp{"Windows Hypervisor Platform", hypervisor.present, "", ""};
  if (!whp.OK) {
    whp.Info = hypervisor.reason;
    whp.Fix =
        "PowerShell as Administrator: Enable-WindowsOptionalFeature -Online -FeatureName "
        "HypervisorPlatform -All   then restart; virtualization (Intel VT-x / AMD-V) must be on "
        "in the firmware";
  }
  rows.push_back(whp);

  // A configured path replaces the plain name: when it leads nowhere the row fails, with no second
  // try for "limactl".
  const std::string limactl = found(limactlPath.empty() ? "limactl" : limactlPath, searchPath);
  rows.push_back(limactl.empty() ? Check{"limactl", false, kNotFound,
                                         "reinstall Vellumix (the installer brings Lima)"}
                                 : Check{"limactl", true, limactl, ""});

  const std::string qemuName = "qemu-system-x86_64" + std::string(platform::kExeSuffix);
  std::string qemu;
  // The folders go in order of preference and the first hit stays. The candidate already carries
  // its folder, so no search path is given; PATH is asked only after all of them.
  for (const fs::path& dir : enginePathDirs(limactlPath)) {
    if (qemu.empty()) qemu = found((dir / qemuName).string(), "");
  }
  if (qemu.empty()) qemu = found(qemuName, searchPath);
  rows.push_back(qemu.empty() ? Check{"QEMU", false, kNotFound,
                                      "reinstall Vellumix (the installer brings QEMU)"}
                              : Check{"QEMU", true, qemu, ""});

  // Stricter than the Windows row: build 22631 passes there and fails here, which leaves the
  // engine usable with iSCSI volumes.
  Check smb{"SMB on a named port", version && version->build >= kSMBPortBuild, "", ""};
  if (!smb.OK) {
    smb.Info = VersionText;
    smb.Fix =
        "Windows 11 24H2 or later mounts an SMB volume as a drive; on this Windows use an iSCSI "
        "volume";
  }
  rows.push_back(smb);
  return rows;
}

platform::Hypervisor Engine::whpPresent() const { return hypervisorPresent(); }

base::OrderedJson Engine::preflightWindows(const Options& options) {
  // getenv gives null when PATH is unset, and a std::string must not be built from null, hence the
  // empty text below.
  const char* path = std::getenv("PATH");
  base::OrderedJson rows = base::OrderedJson::array();
  for (const Check& c :
       preflightChecks(windowsVersion(), whpPresent(), options.Limactl, path ? path : "")) {
    rows.push_back(c.ToJSON());
  }
  return rows;
}

}  // namespace velx::agent
