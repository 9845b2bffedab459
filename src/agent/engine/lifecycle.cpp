// The engine's start and stop: create, the start sequence with its memory step-down, the start at
// login and the remount it asks for; the plain and the safe stop and the halt; the idle stop.
#include <algorithm>
#include <set>
#include <system_error>

#include "agent/diagnostics/diagnostics.h"
#include "agent/engine/engine.h"
#include "agent/server/kept_files.h"
#include "agent/engine/retired.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "hw/hw.h"
#include "platform/constants.h"
#include "platform/processes.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// Lima's shared-folder cache mode that reads the user's files afresh.
constexpr std::string_view kFreshCache = "mmap";

// Moves Docker's bridge off 172.17.0.0/16, so a LAN in that range stays reachable from the
// engine; prints "moved" once Docker runs with the new settings. An engine whose daemon.json
// names a bridge already is left as it is.
constexpr std::string_view kBridgeScript =
    "if grep -q '\"bip\"' /etc/docker/daemon.json 2>/dev/null; then exit 0; fi; "
    "mkdir -p /etc/docker && "
    "printf '%s\\n' "
    "'{\"shutdown-timeout\":3600,\"bip\":\"10.187.0.1/16\",\"default-address-pools\":"
    "[{\"base\":\"10.188.0.0/"
    "16\",\"size\":24}],\"default-ulimits\":{\"nofile\":{\"Name\":\"nofile\","
    "\"Soft\":1048576,\"Hard\":1048576}}}' > /etc/docker/daemon.json && "
    "systemctl restart docker && echo moved";

// The host agent's log lines a start failure is read from.
constexpr std::size_t kHostAgentLines = 200;

// The smallest engine memory a step-down leaves, and the step, in GiB.
constexpr std::int64_t kStepGiB = 4;

// A whole number of at least 1, or 0.
int processNumber(std::string_view text) {
  text = base::TrimSpace(text);
  int pid = 0;
  for (char c : text) {
    // The bound is tested before the multiplication: from at most 99999999 the next digit gives at
    // most 999999999, which fits an int. A tenth significant digit therefore gives 0, as does a
    // sign or a letter.
    if (c < '0' || c > '9' || pid > 99'999'999) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

fs::path memCeilingFile() { return paths::ConfigDir() / "engine-mem-ceiling-gib"; }
fs::path engineOffMarker() { return paths::ConfigDir() / "engine-off"; }

// 0 stands for no ceiling: the file is missing, empty, too long, not all digits or cannot be read.
// The newline that the step-down writes after the number is trimmed, so "12\n" gives 12.
std::int64_t memCeilingGiB() {
  try {
    const std::string text(base::TrimSpace(readKeptText(memCeilingFile(), 64).value_or("")));
    std::int64_t v = 0;
    if (text.empty() || text.size() > 9) return 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    return v;
  } catch (const std::exception&) {
    return 0;
  }
}

// Takes the last line that carries the marker, keeps what follows it up to the next "," sequence,
// which ends the JSON field, and turns doubled backslashes into single ones. A line with
// qemu[stderr]: cannot set up guest memory","time" in it gives "cannot set up guest memory".
// Without that sequence the rest of the line is kept, and without a marker the result is empty.
std::string qemuStderrLine(std::string_view log) {
  constexpr std::string_view marker = "qemu[stderr]: ";
  std::string_view last;
  for (std::string_view rest = log; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.find(marker) != std::string_view::npos) last = line;
    // The last line may have no newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (last.empty()) return "";
  std::string_view text = last.substr(last.find(marker) + marker.size());
  text = text.substr(0, text.find("\",\""));
  return std::string(base::TrimSpace(base::ReplaceAll(text, "\\\\", "\\")));
}

// Holds lifecycleMu from the first look to the end of the start, so a vmStop cannot fall between
// creating the VM and starting it. A VM that exists is only started, and the yaml parameter then
// has no effect.
base::OrderedJson Engine::vmPrepare(const base::Context& ctx, const base::Json& params) {
  std::lock_guard lifecycle(lifecycleMu);
  if (!status(ctx).Exists) {
    a.Publish("vm.progress",
              {{"step", "create"},
               {"message", base::Sprintf("downloading the Velx VM image from %s (about 600 MB)",
                                         edition::HostedDomain())}});
    std::vector<std::string> args = {"create", "--name=velx", "--tty=false"};
    const hw::Allocation size = hw::VMAllocation(probeHost());
    // When no size is allowed, the create call names none, and the size is left to the YAML and
    // Lima.
    if (size.allowed) {
      args.insert(args.end(),
                  {"--cpus", std::to_string(size.cores), "--memory", std::to_string(size.gib)});
    }
    std::string yaml = base::JsonText(params, "yaml");
    // The caller's YAML goes before the agent's own.
    args.push_back(yaml.empty() ? a.options.VMYaml : yaml);
    limactl(ctx, args);
  }
  return vmStartLocked(ctx).ToJSON();
}

// The caller holds lifecycleMu. The order matters: leftovers are cleared first, then size and
// cache mode are edited while the VM is still down, because both edits skip a running one. What
// follows the start needs a VM that answers. Only a failed start or an engineFaultError from the
// Docker probe is meant to end the sequence; slow Docker, ports and single appliances do not.
vmInfo Engine::vmStartLocked(const base::Context& ctx) {
  vmBeforeStart(ctx);
  vmSetToSize(ctx);
  vmSetMountCache(ctx);
  a.Publish("vm.progress", {{"step", "start"}, {"message", "starting the Velx VM"}});
  vmStartWithMemoryStepDown(ctx);
  try {
    limactl(ctx, shellCall({"docker", "version", "--format", "{{.Server.Version}}"}));
  } catch (const std::exception& e) {
    // A stock VM or a failing disk ends the start; Docker being slow to answer does not.
    if (base::As<engineFaultError>(e) != nullptr) throw;
  }
  std::error_code ec;
  // The marker goes only after the start has succeeded, so a failed start leaves an earlier
  // deliberate stop in force at login. The error code overload keeps a failed removal from
  // throwing.
  fs::remove(engineOffMarker(), ec);
  // This comes before the appliances are started because its script may restart Docker, which
  // would interrupt containers that had just come up.
  vmEnsureDockerBridge(ctx);
  startStoppedAppliances(ctx);
  try {
    ForwardPorts(ctx);
  } catch (const std::exception&) {
    // The background pass completes them.
  }
  appliancesHere(ctx);
  const vmInfo v = status(ctx);
  a.Publish("vm.changed", v.ToJSON());
  remountLater(ctx);
  return v;
}

// Docker joins the two status filters with "or", so both exited and merely created containers are
// listed. If the list cannot be had, nothing is started and the engine start goes on.
void Engine::startStoppedAppliances(const base::Context& ctx) {
  std::string out;
  try {
    out = look(
        ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^velx-", "--filter",
                        "status=exited", "--filter", "status=created", "--format", "{{.Names}}"}));
  } catch (const std::exception&) {
    return;
  }
  const ApplianceNames split = engineAppliances(ctx, true);
  const std::set<std::string> mine(split.mine.begin(), split.mine.end());
  for (const std::string& line : base::Split(out, "\n")) {
    const std::string name(base::TrimSpace(line));
    // Docker's filter looks at the start of the name only. Containers that are not this app's, or
    // that are recorded as retired, stay stopped.
    if (!isApplianceName(name) || !mine.contains(name) || retiredRecorded(name)) continue;
    a.Publish("vm.progress", {{"step", "start"}, {"message", "starting " + name}});
    try {
      limactl(ctx, shellCall({"docker", "start", name}));
    } catch (const std::exception&) {
      // The appliance's own health check tells the user what keeps it from starting.
    }
  }
}

// Repeats the start, taking 4 GiB off the VM after each failure in which QEMU could not get its
// guest memory. A 16 GiB VM is tried at 16, 12, 8 and 4, if the settings allow three step-downs; a
// failure at 4 ends in an error. Other failures are passed on at once.
void Engine::vmStartWithMemoryStepDown(const base::Context& ctx) {
  for (int stepDowns = 0;; ++stepDowns) {
    std::exception_ptr failed;
    std::string qemu;
    try {
      limactl(ctx, {"start", "velx", "--tty=false"});
      return;
    } catch (const std::exception& e) {
      qemu = qemuStderrLine(limaHostAgentTail(kHostAgentLines));
      // The limit counts reductions, not starts: with memStepDowns at 2 there are up to three
      // starts.
      if (!base::Contains(qemu, "cannot set up guest memory") ||
          stepDowns >= a.settings.memStepDowns) {
        // QEMU's line is added only when the error text does not hold it already.
        if (!qemu.empty() && !base::Contains(e.what(), qemu)) {
          throw localError(base::Sprintf("%s (%s)", e.what(), qemu));
        }
        // The bare rethrow keeps the exception's own type, which callers may look for with
        // base::As.
        throw;
      }
    }
    // Asked again in each round, since the edit below changes it. Part of a GiB is dropped.
    const std::int64_t current = status(ctx).MemBytes / hw::kGiB;
    // Below 8 GiB another step would leave less than 4: from 8 the VM still goes to 4, but from 7
    // it would go to 3.
    if (current < 2 * kStepGiB) {
      throw localError(base::Sprintf(
          "the Velx VM cannot get even %d GB of memory from %s: close other programs, or give the "
          "operating system a larger page file, then Start the engine",
          current, "Windows"));
    }
    const std::int64_t lower = current - kStepGiB;
    a.Publish("vm.progress",
              {{"step", "grow"},
               {"message", base::Sprintf("%s would not give the Velx VM %d GB of memory; trying "
                                         "%d GB",
                                         "Windows", current, lower)}});
    limactl(ctx, {"edit", "velx", "--tty=false", "--memory", std::to_string(lower)});
    // Kept for later starts: vmSetToSize holds to this ceiling, and without it the next start
    // would set the VM back to the size that has just failed. It is written after the edit, so it
    // names a size the VM really got.
    writeKeptQuietly(memCeilingFile(), std::to_string(lower) + "\n");
  }
}

// Brings a stopped VM to the size this computer allows now, capped by the recorded ceiling: an
// allocation of 6 cores and 16 GiB with a ceiling of 12 gives 6 cores and 12 GiB. If the edit
// fails, it is logged and the start goes on with the old size.
void Engine::vmSetToSize(const base::Context& ctx) {
  const vmInfo v = status(ctx);
  if (!v.Exists || v.Status == "Running") return;
  const hw::Allocation size = hw::VMAllocation(probeHost());
  if (!size.allowed) return;
  std::int64_t gib = size.gib;
  // The ceiling only ever lowers the memory; one above the allocation changes nothing, and 0 means
  // there is none.
  if (const std::int64_t ceiling = memCeilingGiB(); ceiling > 0 && ceiling < gib) gib = ceiling;
  // Spares the edit and its progress message when the VM has this size already.
  if (size.cores == v.CPUs && gib == v.MemBytes / hw::kGiB) return;
  a.Publish("vm.progress",
            {{"step", "grow"},
             {"message", base::Sprintf("setting the Velx VM to %d CPU cores and %d GB of memory",
                                       size.cores, gib)}});
  try {
    limactl(ctx, {"edit", "velx", "--tty=false", "--cpus", std::to_string(size.cores), "--memory",
                  std::to_string(gib)});
  } catch (const std::exception& e) {
    a.log.Printf("vm set size: %v", e);
  }
}

// Reads the 9p cache mode of the VM's first mount from a listing with one JSON object per line. A
// missing VM, mount or setting and a failed listing all give an empty text, which vmSetMountCache
// takes as a reason to leave the VM alone.
std::string Engine::vmMountCache(const base::Context& ctx) {
  std::string list;
  try {
    list = look(ctx, {"list", "--json"});
  } catch (const std::exception&) {
    return "";
  }
  for (const std::string& line : base::Split(list, "\n")) {
    base::Json j;
    try {
      j = base::ParseJSON(line);
    } catch (const std::exception&) {
      // A line that does not parse, such as the blank one after the last newline, is passed over
      // and the search goes on.
      continue;
    }
    if (!j.is_object() || base::JsonText(j, "name") != "velx") continue;
    const auto config = j.find("config");
    if (config == j.end() || !config->is_object()) return "";
    const auto mounts = config->find("mounts");
    if (mounts == config->end() || !mounts->is_array() || mounts->empty()) return "";
    const base::Json& first = (*mounts)[0];
    const auto p9 = first.is_object() ? first.find("9p") : first.end();
    if (p9 == first.end() || !p9->is_object()) return "";
    return base::JsonText(*p9, "cache");
  }
  return "";
}

// Edits only a stopped VM whose first mount names a 9p cache mode other than the fresh one. A
// failed edit is logged and does not keep the engine from starting.
void Engine::vmSetMountCache(const base::Context& ctx) {
  const vmInfo v = status(ctx);
  if (!v.Exists || v.Status == "Running") return;
  const std::string mode = vmMountCache(ctx);
  if (mode.empty() || mode == kFreshCache) return;
  a.Publish("vm.progress",
            {{"step", "edit"}, {"message", "setting the Velx VM to read files of yours afresh"}});
  try {
    limactl(ctx, {"edit", "velx", "--tty=false", "--set", R"(.mounts[0]."9p".cache = "mmap")"});
  } catch (const std::exception& e) {
    a.log.Printf("vm mount cache: %v", e);
  }
}

// Looks for the VM's line in the listing and clears up when its state is neither Running nor
// Stopped, for example Broken. This has to come before the start, which would otherwise meet the
// remains of the last run.
void Engine::vmBeforeStart(const base::Context& ctx) {
  std::string out;
  try {
    out = look(ctx, {"list", "--format", "{{.Name}} {{.Status}}"});
  } catch (const std::exception& e) {
    const auto* failed = base::As<LimactlFailed>(e);
    // A listing that failed may still have printed the VM's line, so its output is searched the
    // same way; the error text serves when there is no output.
    out = failed != nullptr && !failed->Output.empty() ? failed->Output : e.what();
  }
  for (const std::string& line : base::Split(out, "\n")) {
    const std::vector<std::string> fields = base::Fields(line);
    // Only a line of exactly two words that starts with the VM's name counts, which passes over
    // warnings and other instances.
    if (fields.size() != 2 || fields[0] != "velx") continue;
    const std::string& state = fields[1];
    if (state != "Running" && state != "Stopped") {
      a.log.Printf("engine: the instance is %s; clearing what the last run left behind", state);
      vmClearLeftovers(ctx);
    }
    if (state != "Running") limaLeavesAppliancePorts();
  }
}

// Ends the QEMU and host agent processes named by the instance's pid files, then has Lima force
// the instance to stop. It works as far as it can: a file that cannot be read or a process that is
// gone is skipped, and a failed forced stop is ignored.
void Engine::vmClearLeftovers(const base::Context& ctx) {
  const std::string suffix(platform::kExeSuffix);
  const std::pair<const char*, std::string> pidFiles[] = {
      {"qemu.pid", "qemu-system-x86_64" + suffix}, {"ha.pid", "limactl" + suffix}};
  bool found = false;
  for (const auto& [file, program] : pidFiles) {
    std::string text;
    try {
      text = base::ReadFileLimit(paths::InstanceDir() / file, 64);
    } catch (const std::exception&) {
      continue;
    }
    // Set before the number is judged, so a pid file with unusable content still leads to the
    // forced stop.
    found = true;
    const int pid = processNumber(text);
    if (pid < 1) continue;
    // Held before its program is read, so the number cannot pass to another process between the
    // check and the kill.
    const std::optional<platform::HeldProcess> held = platform::HeldProcess::Open(pid);
    if (!held) continue;
    const std::optional<fs::path> image = held->ProgramPath();
    // A pid file can outlast its process and the number may now belong to another program, so the
    // program's name has to match before anything is killed.
    if (image && base::EqualFold(image->filename().string(), program)) held->Kill();
  }
  // Without a readable pid file there is no sign of a run to clear, and Lima is not called.
  if (!found) return;
  try {
    limactl(ctx, {"stop", "-f", "velx"});
  } catch (const std::exception&) {
  }
}

// Runs for the self-hosted edition alone. A failure is logged and the start goes on with the
// bridge as it was.
void Engine::vmEnsureDockerBridge(const base::Context& ctx) {
  if (!edition::SelfHosted()) return;
  std::string out;
  try {
    out = limactl(ctx, shellCall({"sudo", "sh", "-c", std::string(kBridgeScript)}));
  } catch (const std::exception& e) {
    a.log.Printf("engine: docker bridge check: %v", e);
    return;
  }
  if (base::Contains(out, "moved")) {
    a.log.Print(
        "engine: the docker bridge moved off 172.17.0.0/16 (a LAN in 172.17.x is reachable from "
        "the VM now)");
  }
}

// Starts the engine only when it exists, is stopped, was not stopped on purpose and may have
// appliances to serve. Failed starts are tried again up to autoStartTries times, and the last
// failure is then reported.
void Engine::autoStartEngine(const base::Context& ctx) {
  std::error_code ec;
  if (fs::exists(engineOffMarker(), ec)) {
    a.log.Print("engine: stopped on purpose earlier; not starting it at login");
    return;
  }
  const vmInfo v = status(ctx);
  if (!v.Exists) return;
  if (v.Status == "Running") {
    appliancesHere(ctx);
    return;
  }
  if (v.Status != "Stopped") return;
  // Only a record that exists and is empty prevents the start; with no record at all it goes
  // ahead, as there may be appliances.
  if (const auto recorded = appliancesHereRecorded(); recorded && recorded->empty()) {
    a.log.Print("engine: no appliance on this computer; not starting it at login");
    return;
  }
  a.log.Print("engine: present but stopped at agent start; starting it");
  const int tries = a.settings.autoStartTries;
  std::exception_ptr last;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    try {
      vmPrepare(ctx, base::Json::object());
      return;
    } catch (const std::exception& e) {
      last = std::current_exception();
      a.log.Printf("engine: start at login failed (attempt %d of %d): %v", attempt, tries, e);
    }
    // There is no wait after the last try. A wait that is cut short ends the tries without a
    // report.
    if (attempt < tries && !base::SleepFor(ctx, a.settings.autoStartWait)) return;
  }
  a.autoReport(ctx, "vm.start (at login)", last, "");
}

// Restores the mounts on a thread of its own, so the engine start need not wait for them. The flag
// is raised here and lowered by the thread as its last step, which keeps it to one remount at a
// time. The thread has its own copy of the context, as the caller's may be gone by then.
void Engine::remountLater(const base::Context& ctx) {
  std::lock_guard lock(remountMu);
  // A remount runs already: this request is dropped.
  if (remounting.exchange(true)) return;
  // A thread that has finished stays joinable until it is joined, and assigning over a joinable
  // std::thread ends the process. The flag was down, so the old thread is at its end and this wait
  // is short.
  if (remounter.joinable()) remounter.join();
  remounter = std::thread([this, ctx] {
    try {
      a.volumes->restoreMounts(ctx);
    } catch (const std::exception& e) {
      a.log.Printf("remount: %v", e);
    }
    remounting = false;
  });
}

base::OrderedJson Engine::vmStop(const base::Context& ctx, bool safely, bool remember) {
  std::lock_guard lifecycle(lifecycleMu);
  return vmStopLocked(ctx, safely, remember).ToJSON();
}

// The caller holds lifecycleMu. There are three outcomes while the VM runs: a plain stop is
// refused when the other product has appliances in the engine; a safe stop then stops only this
// app's own and leaves the engine up; in the remaining cases the VM is halted.
vmInfo Engine::vmStopLocked(const base::Context& ctx, bool safely, bool remember) {
  // Written before the state is asked, so the user's wish is kept for the next login even when the
  // VM is already down.
  if (remember) {
    const auto now = std::chrono::floor<std::chrono::seconds>(a.clock.Now());
    writeKeptQuietly(engineOffMarker(), base::FormatRFC3339NanoLocal(now) + "\n");
  }
  vmInfo v = status(ctx);
  if (!v.Exists || v.Status != "Running") return v;
  const ApplianceNames split = engineAppliances(ctx, false);
  const std::string other(edition::OtherProductName());
  if (!safely && !split.others.empty()) {
    throw localError(base::Sprintf(
        "the engine also runs %s for %s on this computer, so it was not stopped. Stop safely "
        "stops this app's volumes and leaves the engine running for the others.",
        base::Join(split.others, ", "), other));
  }
  // Mounts are detached before the appliances behind them stop, so no mount is left facing a
  // stopped appliance. A failure with one mount or appliance does not hold up the next.
  if (safely) {
    const base::Json mounts = a.volumes->mountState();
    for (const base::Json& m : mounts.is_array() ? mounts : base::Json::array()) {
      const std::string name = base::JsonText(base::ObjectOrEmpty(m), "name");
      if (name.empty()) continue;
      a.Publish("vm.progress", {{"step", "stop"}, {"message", "unmounting " + name}});
      try {
        a.volumes->mountDetach(ctx, {{"name", name}});
      } catch (const std::exception&) {
      }
    }
    for (const std::string& name : split.mine) {
      a.Publish("vm.progress",
                {{"step", "stop"}, {"message", "stopping " + name + " (waiting for its uploads)"}});
      // The limit is made anew for each appliance and bounds the agent's own wait. The 3600 is
      // Docker's: it gives the container up to an hour to finish before killing it.
      auto [limited, cancel] = base::WithTimeout(ctx, a.settings.applianceStopTimeout);
      try {
        limactl(limited, shellCall({"docker", "stop", "-t", "3600", name}));
      } catch (const std::exception&) {
      }
    }
    if (!split.others.empty()) {
      std::vector<std::string> names;
      for (const std::string& o : split.others) names.emplace_back(base::TrimPrefix(o, "velx-"));
      // Asked again because the stops above may have changed what the first answer said.
      v = status(ctx);
      v.Note = base::Sprintf(
          "This app's volumes are stopped and their changes are in the vault. The engine keeps "
          "running for %s of %s. To restart the engine itself: Stop safely in %s.",
          base::Join(names, ", "), other, other);
      a.Publish("vm.progress", {{"step", "stop"}, {"message", v.Note}});
      a.Publish("vm.changed", v.ToJSON());
      return v;
    }
  }
  a.Publish("vm.progress", {{"step", "stop"}, {"message", "stopping the Velx VM"}});
  vmHalt(ctx);
  v = status(ctx);
  a.Publish("vm.changed", v.ToJSON());
  return v;
}

// Asks the guest to power off, waits for it up to haltWait, then clears whatever is left. If the
// VM still runs when the wait is over, the clearing is what ends its processes.
void Engine::vmHalt(const base::Context& ctx) {
  {
    auto [limited, cancel] = base::WithTimeout(ctx, a.settings.poweroffTimeout);
    try {
      limactl(limited, shellCall({"sudo", "systemctl", "poweroff"}));
    } catch (const std::exception&) {
      // The connection usually drops as the engine goes down.
    }
  }
  // The steady clock keeps the deadline in place when the system time is changed.
  const steady::time_point until = steady::now() + a.settings.haltWait;
  while (steady::now() < until) {
    if (status(ctx).Status != "Running") break;
    if (!base::SleepFor(ctx, a.settings.haltPoll)) return;
  }
  // A status asked as the agent stops reads as not running: that is no reason to kill anything.
  if (ctx.Done()) return;
  vmClearLeftovers(ctx);
}

// An armed clock keeps its first moment, so arming it again does not put off the idle stop.
void IdleClock::arm() {
  std::lock_guard lock(m_mu);
  if (!m_since) m_since = m_clock.Steady();
}

void IdleClock::clear() {
  std::lock_guard lock(m_mu);
  m_since.reset();
}

// No value means the clock is not armed, which differs from an idle time of zero.
std::optional<std::chrono::steady_clock::duration> IdleClock::read() const {
  std::lock_guard lock(m_mu);
  if (!m_since) return std::nullopt;
  return m_clock.Steady() - *m_since;
}

// Each call takes one step: it clears the clock while there are appliances, arms it on the first
// look that finds none, and stops the engine once idleStop has passed. With an idleStop of 10
// minutes, a clock armed at 12:00 leads to a stop at the first look from 12:10 on.
void Engine::idleWatch(const base::Context& ctx) {
  const std::optional<std::vector<std::string>> here = appliancesHere(ctx);
  // A list that cannot be read counts as engine in use, so only a known absence of appliances
  // leads to a stop.
  if (!here || !here->empty()) {
    idle.clear();
    return;
  }
  const std::optional<std::chrono::steady_clock::duration> idleFor = idle.read();
  if (!idleFor) {
    idle.arm();
    return;
  }
  if (*idleFor < a.settings.idleStop) return;
  // Cleared before the stop is tried, so after a failure the whole idle time has to pass again
  // before the next attempt.
  idle.clear();
  a.Publish("vm.progress",
            {{"step", "stop"},
             {"message", base::Sprintf("no appliance on this computer for %s: stopping the engine",
                                       base::FormatDuration(a.settings.idleStop))}});
  try {
    // The stop is not remembered: it was not the user's wish, and the marker would keep the engine
    // from starting at login.
    vmStop(ctx, false, false);
  } catch (const std::exception& e) {
    // Refused while the other edition's appliances run: the next look arms the clock again.
    a.log.Printf("idle stop: %v", e);
  }
}

void Engine::armIdle() { idle.arm(); }

}  // namespace velx::agent
