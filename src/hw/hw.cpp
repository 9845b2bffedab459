/*
 * Measures the host, asks limactl about the engine instance, and turns the figures into yes-or-no
 * answers, sizes and refusal texts. A Host goes through CanRun, which joins a processor and memory
 * test to a commit test; VMAllocation, HostCapacity and Check all rest on that one answer, so they
 * agree for the same Host and the same recorded size. That size is no parameter of theirs:
 * WantedSize looks it up on each call. The limactl side stands apart: limactlOut runs the process,
 * and its callers parse the text and turn a failure into empty or default results.
 */
#include "hw/hw.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include <re2/re2.h>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/memory.h"
#include "platform/process.h"

// POSIX leaves this declaration to the program. It has to stay at global scope, because inside the
// namespace it would name a different variable.
extern char** environ;

namespace velx::hw {
namespace {

// The appliance disk need's figures.
constexpr std::int64_t kDiskNeedNoCache = 20 * kGiB;
constexpr std::int64_t kDiskCacheCap = 200 * kGiB;
constexpr std::int64_t kDiskHeadroom = 4 * kGiB;

// Rounded to the nearest whole GiB, halves away from zero.
std::int64_t roundGiB(std::int64_t bytes) {
  return std::llround(static_cast<double>(bytes) / static_cast<double>(kGiB));
}

// Runs limactl (a path, or "limactl" from the search path) with the process environment and the
// Lima environment; its standard output, or nullopt when it could not start, failed or ran out
// of time.
std::optional<std::string> limactlOut(const base::Context& ctx, std::string_view limactl,
                                      std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv.emplace_back(limactl.empty() ? std::string_view("limactl") : limactl);
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
  // The child's environment is built whole: a copy of this process's entries goes through
  // WithLimaEnv, and the result is applied on top of a cleared environment, so an entry dropped
  // there does not come back by inheritance.
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  o.clearEnv = true;
  for (const std::string& entry : paths::WithLimaEnv(environment)) {
    // Only the first equals sign separates, so "A=b=c" sets A to "b=c". When a name occurs twice,
    // the later entry wins.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    o.envChanges[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  try {
    platform::ProcessResult r = platform::RunProcess(ctx, o);
    // A run that ended well but after the time limit still counts as failed.
    if (!r.Ok() || ctx.Done()) return std::nullopt;
    // r.out is a member of a local, which a plain return would copy; the move hands its buffer
    // over.
    return std::move(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The instance "velx" of a `limactl list --json` output, one JSON object a line.
void readListing(std::string_view out, EngineFacts& facts) {
  // Each line is parsed by itself, so a blank line or a stray message among the objects is skipped
  // without losing the instance.
  for (const std::string& line : base::Split(out, "\n")) {
    base::Json obj;
    try {
      obj = base::ParseJSON(line);
    } catch (const std::exception&) {
      continue;
    }
    if (!obj.is_object()) continue;
    auto name = obj.find("name");
    if (name == obj.end() || !name->is_string() || name->get_ref<const std::string&>() != "velx") {
      continue;
    }
    facts.exists = true;
    // A field that is absent or of another type keeps its default; exists is already true by then.
    if (auto s = obj.find("status"); s != obj.end() && s->is_string()) facts.status = *s;
    if (auto c = obj.find("cpus"); c != obj.end() && c->is_number()) facts.cpus = base::JsonInt(*c);
    if (auto m = obj.find("memory"); m != obj.end() && m->is_number()) {
      facts.memory = base::JsonInt(*m);
    }
  }
}

}  // namespace

// Rounding matters on machines that report slightly less than their nominal memory: 15.6 GiB
// counts as 16 and can hold an 8 GiB engine beside the 8 GiB reserve, where truncation would give
// 15 and refuse it.
std::int64_t Host::MemGiB() const { return roundGiB(MemBytes); }

Host Probe() {
  const platform::MemoryFacts m = platform::Memory();
  // The values follow the field order of Host. Its fields share one type, so the compiler would
  // not notice two of them being swapped.
  return Host{platform::ProcessorCount(), m.total, m.commitAvail, m.commitLimit};
}

EngineFacts ProbeEngine(std::string_view limactl, std::chrono::milliseconds limit) {
  // Both limactl runs draw on this one context: when the listing takes 15 of 20 seconds, the
  // container count has 5 left.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  EngineFacts facts;
  std::optional<std::string> list = limactlOut(ctx, limactl, {"list", "--json"});
  if (!list) {
    cancel();
    return facts;
  }
  readListing(*list, facts);
  if (facts.status == "Running") {
    // Docker reads the name filter as a regular expression, so the caret keeps out containers that
    // merely contain "velx-"; -a brings in the stopped ones.
    std::optional<std::string> names =
        limactlOut(ctx, limactl,
                   {"shell", "--workdir", "/", "velx", "docker", "ps", "-a", "--filter",
                    "name=^velx-", "--format", "{{.Names}}"});
    if (names) {
      for (const std::string& line : base::Split(base::TrimSpace(*names), "\n")) {
        // Blank pieces are skipped so that empty output counts as 0 containers.
        if (!base::TrimSpace(line).empty()) ++facts.appliances;
      }
    }
  }
  cancel();
  return facts;
}

base::Json Facts(const Host& h, std::int64_t vmCPUs, std::int64_t vmMemBytes,
                 std::int64_t running) {
  // The host's memory is rounded but the engine's is cut: 7.9 GiB of engine memory is sent as 7,
  // while Check puts 8 in its Refusal.
  return base::Json{{"cpus", h.CPUs},
                    {"mem_gib", h.MemGiB()},
                    {"vm_cpus", vmCPUs},
                    {"vm_mem_gib", vmMemBytes / kGiB},
                    {"running", running}};
}

std::vector<int> TakenPorts(std::string_view listing, std::string_view leave) {
  static const RE2 port(R"(:(\d+)->)");
  std::set<int> found;
  for (const std::string& raw : base::Split(listing, "\n")) {
    // A container without ports prints its name and a tab. Trimming removes that tab, one field
    // remains, and the line is skipped.
    const std::vector<std::string> fields = base::SplitN(base::TrimSpace(raw), "\t", 2);
    if (fields.size() != 2 || fields[0].empty() || fields[0] == leave) continue;
    re2::StringPiece rest(fields[1]);
    std::string digits;
    while (RE2::FindAndConsume(&rest, port, &digits)) {
      // A run of digits too long for a port number is no port.
      if (digits.size() <= 9) found.insert(std::stoi(digits));
    }
  }
  return {found.begin(), found.end()};
}

std::vector<int> EngineTakenPorts(std::string_view limactl, std::string_view leave,
                                  std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  // There is no -a here, as a stopped container holds no host port. The tab in the format is the
  // one TakenPorts splits at.
  std::optional<std::string> out =
      limactlOut(ctx, limactl,
                 {"shell", "--workdir", "/", "velx", "docker", "ps", "--format",
                  "{{.Names}}\t{{.Ports}}"});
  cancel();
  return out ? TakenPorts(*out, leave) : std::vector<int>{};
}

Size WantedSize() {
  Size s{kMinCores, kMinGiB};
  if (std::optional<paths::EngineSizeRecord> rec = paths::EngineSize()) {
    // The floors work separately: a record of 1 core and 16 GiB gives 2 cores and 16 GiB.
    if (rec->cores > kMinCores) s.cores = rec->cores;
    if (rec->gib > kMinGiB) s.gib = rec->gib;
  }
  return s;
}

bool commitHolds(std::int64_t avail, std::int64_t wantGiB) {
  if (avail <= 0) return true;
  // The division drops the fraction before the margin comes off: 10.9 GiB available gives 10 - 2 =
  // 8, so 8 GiB fits and 9 does not.
  return wantGiB <= avail / kGiB - kCommitMarginGiB;
}

namespace {

bool hostHolds(const Host& h, std::int64_t wantCores, std::int64_t wantGiB) {
  // An engine of 4 cores and 8 GiB needs a host with at least 6 processors and 16 GiB.
  return h.CPUs >= wantCores + kCPUReserve && h.MemGiB() >= wantGiB + OSReserveGiB;
}

}  // namespace

bool CanRun(const Host& h, std::int64_t wantCores, std::int64_t wantGiB) {
  return hostHolds(h, wantCores, wantGiB) && commitHolds(h.CommitAvail, wantGiB);
}

bool CommitBinds(const Host& h, std::int64_t wantCores, std::int64_t wantGiB) {
  // When the processors and memory suffice, exactly one of CanRun and CommitBinds is true; when
  // they do not, both are false.
  return hostHolds(h, wantCores, wantGiB) && !commitHolds(h.CommitAvail, wantGiB);
}

Allocation VMAllocation(const Host& h) {
  const Size want = WantedSize();
  if (!CanRun(h, want.cores, want.gib)) return {};
  return {want.cores, want.gib, true};
}

std::int64_t HostCapacity(const Host& h) { return VMAllocation(h).allowed ? 1 : 0; }

std::string Need() {
  const Size want = WantedSize();
  return base::Sprintf(
      "The engine needs %s and %d GB of memory, and the operating system keeps %s and %d GB.",
      plural(want.cores, "CPU core"), want.gib, plural(kCPUReserve, "core"), OSReserveGiB);
}

void to_json(base::OrderedJson& out, const Refusal& r) {
  out = base::OrderedJson{{"level", r.Level},
                          {"message", r.Message},
                          {"running", r.Running},
                          {"host_capacity", r.HostCapacity},
                          {"vm_capacity", r.VMCapacity},
                          {"host_cpus", r.HostCPUs},
                          {"host_mem_gib", r.HostMemGiB},
                          {"vm_cpus", r.VMCPUs},
                          {"vm_mem_gib", r.VMMemGiB}};
  // These keys are added after the fixed ones and so come last. A host refusal has none of them,
  // and a missing byte count stands for 0.
  if (!r.DiskPath.empty()) out["disk_path"] = r.DiskPath;
  if (r.DiskFreeBytes != 0) out["disk_free_bytes"] = r.DiskFreeBytes;
  if (r.DiskNeedBytes != 0) out["disk_need_bytes"] = r.DiskNeedBytes;
}

std::optional<Refusal> Check(const Host& h, std::int64_t vmCPUs, std::int64_t vmMemBytes,
                             std::int64_t running) {
  const Size want = WantedSize();
  if (CanRun(h, want.cores, want.gib)) return std::nullopt;
  std::string message =
      base::Sprintf("This computer has %s and %d GB of memory: not enough for the engine. %s",
                    plural(h.CPUs, "CPU core"), h.MemGiB(), Need());
  // CanRun has already failed, so this asks whether the commit alone is to blame. Without the
  // extra sentence, the message would list host figures that look sufficient.
  if (CommitBinds(h, want.cores, want.gib)) {
    message += base::Sprintf(
        " The engine takes its whole memory from Windows at start, and Windows can promise %d GB "
        "more right now (its memory plus the page file, less what runs already): close "
        "programs, or give Windows a larger page file.",
        h.CommitAvail / kGiB);
  }
  Refusal r(message);
  r.Level = "host";
  r.Running = running;
  r.HostCPUs = h.CPUs;
  r.HostMemGiB = h.MemGiB();
  r.VMCPUs = vmCPUs;
  r.VMMemGiB = roundGiB(vmMemBytes);
  return r;
}

std::int64_t ApplianceDiskNeed(std::int64_t cacheBytes, std::int64_t engineDiskBytes) {
  // With 50 GiB of cache on a 100 GiB engine disk the need is 54 GiB; with 500 GiB of cache and no
  // known disk size it is 200 + 4 = 204 GiB.
  if (cacheBytes <= 0) return kDiskNeedNoCache;
  const std::int64_t cap = engineDiskBytes > 0 ? engineDiskBytes : kDiskCacheCap;
  return std::min(cacheBytes, cap) + kDiskHeadroom;
}

std::optional<Refusal> CheckDisk(const std::string& enginePath, std::int64_t free,
                                 std::int64_t need) {
  // Free room equal to the need is enough. The message shows decimal units, so a need of 20 GiB
  // appears as "21 GB".
  if (free >= need) return std::nullopt;
  Refusal r(base::Sprintf(
      "The disk where the engine lives (%s) has %s free, and this appliance needs %s: its cache "
      "grows with the data it holds. Move the engine to a drive with room (Account & engine, "
      "Move), or free space on this one.",
      enginePath, GB(free), GB(need)));
  r.Level = "disk";
  r.DiskPath = enginePath;
  r.DiskFreeBytes = free;
  r.DiskNeedBytes = need;
  return r;
}

std::string GB(std::int64_t bytes) {
  const double x = static_cast<double>(bytes) / 1e9;
  if (x > 0 && x < 1) return base::Sprintf("%.1f GB", x);
  return base::Sprintf("%.0f GB", x);
}

std::string SizeText(std::int64_t bytes) {
  if (bytes >= 100'000'000) return GB(bytes);
  // Zero fails this test and ends in the last return as "0 MB".
  if (bytes > 0 && bytes < 1'000'000) {
    return base::Sprintf("%.0f kB", static_cast<double>(bytes) / 1e3);
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  if (mb > 0 && mb < 10) return base::Sprintf("%.1f MB", mb);
  return base::Sprintf("%.0f MB", mb);
}

std::string MoveRoomRefusal(const std::string& target, std::int64_t available,
                            std::int64_t occupied) {
  return base::Sprintf(
      "the drive of %s has %s free; the engine folder occupies %s and needs headroom to grow: "
      "choose a drive with more room",
      target, SizeText(available), SizeText(occupied));
}

std::string plural(std::int64_t n, std::string_view word) {
  // Only 1 is singular, and the plural just adds an "s", so word must be one that forms its plural
  // that way.
  if (n == 1) return base::Sprintf("%d %s", n, word);
  return base::Sprintf("%d %ss", n, word);
}

}  // namespace velx::hw
