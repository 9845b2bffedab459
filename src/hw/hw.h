// Whether this computer can run the engine at its wanted size, and whether the drive that holds
// the engine has room for one more appliance; the host's processors and memory, what limactl
// knows of the engine instance, and the host ports that other appliance containers hold. Every
// refusal is one sentence for the user, carried by a Refusal that travels as an error inside a
// program and as JSON between the agent and its clients.
//
// Memory sizes are counted in GiB (2^30 bytes) and written with the unit "GB"; disk sizes for
// display (GB) are decimal gigabytes (10^9 bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace velx::hw {

// Kept for the operating system: processors (fixed) and memory (read by the checks and the
// agent's hardware status; nothing changes it).
inline constexpr std::int64_t kCPUReserve = 2;
inline constexpr std::int64_t OSReserveGiB = 8;
// Subtracted from the available commit before the wanted memory is compared with it.
inline constexpr std::int64_t kCommitMarginGiB = 2;
// The floor of the wanted size.
inline constexpr std::int64_t kMinCores = 2;
inline constexpr std::int64_t kMinGiB = 4;
// One limit for all limactl commands of one probe.
inline constexpr std::chrono::milliseconds kLimactlLimit{20'000};

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// The host facts, passed by value to the checks.
struct Host {
  std::int64_t CPUs = 0;         // logical processors this process may use
  std::int64_t MemBytes = 0;     // physical memory
  std::int64_t CommitAvail = 0;  // what can still be committed; 0 when there is no figure
  std::int64_t CommitTotal = 0;  // the commit limit; carried along, read by no check

  // MemBytes in whole GiB, rounded to the nearest (halves away from zero).
  std::int64_t MemGiB() const;
};

// This computer's facts. Never fails: memory that cannot be read gives zeros.
Host Probe();

// What limactl knows of the engine instance "velx".
struct EngineFacts {
  bool exists = false;
  std::string status;        // as Lima gives it, such as "Running"
  std::int64_t cpus = 0;
  std::int64_t memory = 0;   // bytes
  std::int64_t appliances = 0;  // containers named velx-*, running or not

  bool operator==(const EngineFacts&) const = default;
};

// limactl "list --json", then, only for an instance whose status is "Running", the count of its
// velx-* containers. limactl is a path, or empty for "limactl" from the search path; both runs
// share one limit and get the Lima environment. Never fails: a listing that fails reads as no
// engine; a container count that fails stays 0.
EngineFacts ProbeEngine(std::string_view limactl, std::chrono::milliseconds limit = kLimactlLimit);

// The five facts an appliance request carries: cpus, mem_gib, vm_cpus, vm_mem_gib (engine
// memory in GiB, truncated) and running; all integers.
base::Json Facts(const Host& h, std::int64_t vmCPUs, std::int64_t vmMemBytes,
                 std::int64_t running);

// The host ports of a container listing ("name<TAB>ports" lines), without the container named
// leave (compared exactly): every number of ":<digits>->" in the ports, without repeats, in
// ascending order.
std::vector<int> TakenPorts(std::string_view listing, std::string_view leave);

// TakenPorts of the engine's running containers, listed through limactl (a path, or empty for
// "limactl") within one limit; empty on any failure.
std::vector<int> EngineTakenPorts(std::string_view limactl, std::string_view leave,
                                  std::chrono::milliseconds limit = kLimactlLimit);

struct Size {
  std::int64_t cores = 0;
  std::int64_t gib = 0;
};

// The size set by hand, with floors of 2 cores and 4 GiB.
Size WantedSize();

// Whether the host keeps its reserve with the engine at the wanted size: processors, memory,
// then the commit.
bool CanRun(const Host& h, std::int64_t wantCores, std::int64_t wantGiB);
// True without a commit figure (avail 0 or less); else whether wantGiB fits in the whole GiB of
// avail less the commit margin.
bool commitHolds(std::int64_t avail, std::int64_t wantGiB);
// True when only the commit test stops the engine.
bool CommitBinds(const Host& h, std::int64_t wantCores, std::int64_t wantGiB);

// The engine's size on these host figures: the wanted size, allowed when the host keeps its
// reserve with it (CanRun); else 0, 0 and not allowed.
struct Allocation {
  std::int64_t cores = 0;
  std::int64_t gib = 0;
  bool allowed = false;
};
Allocation VMAllocation(const Host& h);
// 1 when the host can run the engine at the wanted size, else 0.
std::int64_t HostCapacity(const Host& h);

// The sentence of what the engine and the operating system need, at the wanted size.
std::string Need();

// Why the engine or an appliance cannot run here; its text is Message.
class Refusal : public base::Error {
 public:
  explicit Refusal(const std::string& message) : base::Error(message), Message(message) {}

  std::string Level;  // "host" or "disk"
  std::string Message;
  std::int64_t Running = 0;
  std::int64_t HostCapacity = 0;
  std::int64_t VMCapacity = 0;
  std::int64_t HostCPUs = 0;
  std::int64_t HostMemGiB = 0;
  std::int64_t VMCPUs = 0;
  std::int64_t VMMemGiB = 0;
  std::string DiskPath;             // left out of the JSON when empty
  std::int64_t DiskFreeBytes = 0;   // left out when 0
  std::int64_t DiskNeedBytes = 0;   // left out when 0
};

// The JSON of a refusal: level, message, running, host_capacity, vm_capacity, host_cpus,
// host_mem_gib, vm_cpus, vm_mem_gib, then disk_path, disk_free_bytes and disk_need_bytes when
// set.
void to_json(base::OrderedJson& out, const Refusal& r);

// A host refusal when the engine cannot run at the wanted size (vmCPUs and vmMemBytes: the
// engine's current size, 0 without an engine; running: the appliance count); none when it can.
std::optional<Refusal> Check(const Host& h, std::int64_t vmCPUs, std::int64_t vmMemBytes,
                             std::int64_t running);

// The free room an appliance needs: 20 GiB without a cache size; else the cache size capped at
// the engine disk's size (200 GiB when that is 0 or less), plus 4 GiB.
std::int64_t ApplianceDiskNeed(std::int64_t cacheBytes, std::int64_t engineDiskBytes);

// A disk refusal when free is below need; none otherwise.
std::optional<Refusal> CheckDisk(const std::string& enginePath, std::int64_t free,
                                 std::int64_t need);

// Bytes as decimal gigabytes: "0.5 GB" below 1 GB (but above 0), else "12 GB".
std::string GB(std::int64_t bytes);

// Bytes as GB (as GB does) from 0.1 GB up, as decimal megabytes below and kilobytes below 1 MB:
// "12 GB", "0.5 GB", "24 MB", "3.5 MB", "12 kB", "0 MB". For sizes that may be small, such as a
// folder's.
std::string SizeText(std::int64_t bytes);

// The refusal of an engine-folder move onto a drive without room for the folder and its
// headroom: the drive's free room and what the folder occupies.
std::string MoveRoomRefusal(const std::string& target, std::int64_t available,
                            std::int64_t occupied);

// "1 CPU core", "0 CPU cores".
std::string plural(std::int64_t n, std::string_view word);

}  // namespace velx::hw
