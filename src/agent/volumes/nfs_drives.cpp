// NFS drives of Windows' Client for NFS: the attach through the loopback address of the
// appliance's NFS port offset (127.20.49.(N+1), whose ports 111, 20048 and 2049 QEMU forwards),
// the detach, and the network path of an NFS drive read back from its DOS device. The client's
// tools are taken only from the system folder.
#include <system_error>

#include "agent/engine/engine.h"
#include "agent/engine/qemu_fwd.h"
#include "agent/volumes/volumes.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

// The appliance's NFS ports 2049 to 2148 are the offsets 0 to 99.
constexpr std::int64_t kNfsFirstPort = 2049;
constexpr std::int64_t kNfsOffsets = 100;

}  // namespace

std::string firstLine(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string Volumes::nfsRemoteOf(const std::string& drive) {
  const std::string device = a.drives->DosDevice(drive);
  return device.empty() ? "" : nfsRemoteFromDevice(device);
}

std::string Volumes::nfsTool(const std::string& file) {
  const std::filesystem::path dir = a.drives->SystemDir();
  if (dir.empty()) return "";
  const std::filesystem::path tool = dir / file;
  std::error_code ec;
  return std::filesystem::is_regular_file(tool, ec) ? tool.string() : "";
}

base::OrderedJson Volumes::nfsAttachWindows(const base::Context& ctx, const Session& s,
                                            std::int64_t volumeID, const std::string& name,
                                            const base::Json& params) {
  const std::string view = checkedView(params);
  const std::string mountAs = view.empty() ? name : name + "-view-" + view;
  const std::string exportPath = view.empty() ? "srv\\velx" : "srv\\velx-view-" + view;
  auto answer = [&](const std::string& drive) {
    return base::OrderedJson{
        {"volume_id", volumeID}, {"name", name}, {"mountpoint", drive}, {"protocol", "nfs"}};
  };
  if (const std::string present = mountpointOf(mountAs); !present.empty()) return answer(present);

  // Without a system folder this is no Windows, and no switch brings its NFS client here.
  if (a.drives->SystemDir().empty()) {
    throw localError(platform::WindowsProgramMissing("attaching NFS drives", "mount.exe"));
  }
  const std::string mountExe = nfsTool("mount.exe");
  if (mountExe.empty()) {
    throw paramError(base::Sprintf(
        "Windows' Client for NFS is not switched on, so %s cannot be a drive yet. An "
        "administrator turns it on once (Windows Pro, Enterprise or Education; Home has no NFS "
        "client): in PowerShell as administrator, Enable-WindowsOptionalFeature -Online "
        "-FeatureName ServicesForNFS-ClientOnly,ClientForNFS-Infrastructure -All ; then press "
        "Mount again. An SMB volume needs none of this",
        name));
  }

  const base::Json appliance = forWindows(s, volumeID, "appliance");
  const base::Json& identity = base::ObjectOrEmpty(appliance, "identity");
  const std::int64_t offset = base::JsonInt(identity, "nfs_port") - kNfsFirstPort;
  if (offset < 0 || offset >= kNfsOffsets) {
    throw localError(base::Sprintf("the control plane gave no NFS port for %s", name));
  }

  // A forward that cannot be added shows in the waits below.
  try {
    a.engine->forwardThese(ctx, nfsForwards(static_cast<int>(offset)));
  } catch (const std::exception&) {
  }
  const std::string address = "127.20.49." + std::to_string(offset + 1);
  for (const char* port : {"111", "20048", "2049"}) {
    try {
      waitForPort(ctx, address, port, a.settings.nfsPortWait);
    } catch (const localError&) {
      portSilent(ctx, base::JsonText(identity, "container"), address, port);
    }
  }

  const std::string drive = freeLetter(mountAs);
  const std::string unc = "\\\\" + address + "\\" + exportPath;
  const std::vector<std::string> args = {"-o", "anon,nolock,mtype=hard", unc, drive};
  NetUseResult r = runTool(ctx, mountExe, args);
  for (int retries = 0; !r.ok && retries < a.settings.mountRetries &&
                        base::Contains(r.output, "Network Error - 53");
       ++retries) {
    if (!base::SleepFor(ctx, a.settings.mountRetryWait)) ctx.Check();
    r = runTool(ctx, mountExe, args);
  }
  if (!r.ok) throw localError(base::Sprintf("mount %s: %s", unc, firstLine(r.output)));
  recordWinMountKind(mountAs, drive, unc, "nfs");
  return answer(drive);
}

void Volumes::nfsDetachWindows(const base::Context& ctx, const std::string& drive) {
  if (const std::string umountExe = nfsTool("umount.exe"); !umountExe.empty()) {
    const NetUseResult r = runTool(ctx, umountExe, {"-f", drive});
    if (!r.ok) throw localError(base::Sprintf("umount %s: %s", drive, firstLine(r.output)));
    return;
  }
  netUseDelete(ctx, drive);
}

}  // namespace velx::agent
