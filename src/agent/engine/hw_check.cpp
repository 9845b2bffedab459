// This computer's capacity for the engine and one more appliance: the hw.status answer.
#include <cstdlib>
#include <string_view>

#include "agent/engine/engine.h"
#include "hw/hw.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

constexpr const char* kSkipHardwareCheck = "VELLUMIX_SKIP_HARDWARE_CHECK";

}  // namespace

// Only the exact text "1" turns the check off; an unset variable, "0", "true" or an empty value
// leaves it on.
bool hardwareCheckSkipped() {
  const char* v = std::getenv(kSkipHardwareCheck);
  return v != nullptr && std::string_view(v) == "1";
}

// engine_cpus and engine_mem_gib carry the same values as the want_vm pair. The refusal key is
// present only when there is a refusal.
base::OrderedJson hwStatus::ToJSON() const {
  base::OrderedJson j = {
      {"host", {{"cpus", HostCPUs}, {"mem_gib", HostMemGiB}}},
      {"vm", {{"exists", VMExists}, {"status", VMStatus}, {"cpus", VMCPUs}, {"mem_gib", VMMemGiB}}},
      {"running", Running},
      {"host_capacity", HostCapacity},
      {"vm_capacity", VMCapacity},
      {"want_vm_cpus", WantVMCPUs},
      {"want_vm_mem_gib", WantVMMemGiB},
      {"vm_resizes_at_restart", VMResizesAtRestart},
      {"engine_cpus", WantVMCPUs},
      {"engine_mem_gib", WantVMMemGiB},
      {"engine_size_by_hand", EngineSizeByHand},
      {"os_reserve_cpus", hw::kCPUReserve},
      {"os_reserve_mem_gib", hw::OSReserveGiB},
      {"disk", Disk.ToJSON()},
      {"can_create", CanCreate},
  };
  if (Refusal) j["refusal"] = *Refusal;
  return j;
}

// Counts a running engine's memory as available again: with 10 GiB left and an 8 GiB engine
// running, the result is 18 GiB. A CommitAvail of 0 or less stays as it is, so the engine's size
// alone never passes for a reading.
hw::Host withEngineMemory(hw::Host host, const vmInfo& v) {
  if (host.CommitAvail > 0 && v.Status == "Running") host.CommitAvail += v.MemBytes;
  return host;
}

// A list that cannot be read counts as 0, the same as an empty one.
std::int64_t Engine::applianceCount(const base::Context& ctx, const std::string& exclude) {
  const std::optional<std::vector<std::string>> names = applianceContainers(ctx);
  if (!names) return 0;
  std::int64_t n = 0;
  for (const std::string& name : *names) {
    if (name != exclude) ++n;
  }
  return n;
}

hwStatus Engine::hwStatusFor(const base::Context& ctx, const std::string& exclude,
                             std::int64_t need) {
  const vmInfo v = status(ctx);
  const bool running = v.Status == "Running";
  const hw::Host host = withEngineMemory(probeHost(), v);

  hwStatus s;
  s.HostCPUs = host.CPUs;
  s.HostMemGiB = host.MemGiB();
  s.VMExists = v.Exists;
  s.VMStatus = v.Status;
  s.VMCPUs = v.CPUs;
  s.VMMemGiB = v.MemBytes / hw::kGiB;
  s.VMCapacity = v.Exists ? 1 : 0;
  const hw::Size want = hw::WantedSize();
  s.WantVMCPUs = want.cores;
  s.WantVMMemGiB = want.gib;
  // Cores and memory are compared apart: 4 cores and 8 GiB against a wanted 4 and 12 gives true.
  // Without a VM it is false.
  s.VMResizesAtRestart = v.Exists && (v.CPUs != want.cores || s.VMMemGiB != want.gib);
  s.EngineSizeByHand = paths::EngineSize().has_value();
  if (running) s.Running = applianceCount(ctx, exclude);
  s.HostCapacity = hw::HostCapacity(host);
  s.Disk = engineDiskFor(hw::ApplianceDiskNeed(need, v.DiskBytes));

  // A VM that does not exist goes in as 0 cores and 0 bytes.
  s.Refusal = hw::Check(host, v.Exists ? v.CPUs : 0, v.Exists ? v.MemBytes : 0, s.Running);
  // The override drops the hardware refusal only; the disk test below still applies.
  if (s.Refusal && hardwareCheckSkipped()) s.Refusal.reset();
  s.CanCreate = !s.Refusal;
  // The disk is judged only once the hardware has passed, so a hardware refusal is not replaced by
  // a disk one.
  if (s.CanCreate && !s.Disk.Enough) {
    s.CanCreate = false;
    s.Refusal = hw::CheckDisk(s.Disk.Path, s.Disk.FreeBytes, s.Disk.NeedBytes);
  }
  return s;
}

base::OrderedJson Engine::hwStatusMethod(const base::Context& ctx, const base::Json& params) {
  return hwStatusFor(ctx, base::JsonText(params, "exclude"), base::JsonInt(params, "need_bytes"))
      .ToJSON();
}

}  // namespace velx::agent
