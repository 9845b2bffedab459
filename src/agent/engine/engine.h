// The engine: the Lima virtual machine `velx` that runs the appliance containers, reached only
// through the engine tool, limactl, started as a child process. This header holds the runner
// every engine operation goes through (its environment, its capture, how a failed run becomes
// one sentence, and the two failures that mean the engine itself is broken), the engine's status
// record, and the split of the appliance containers between the two editions, which share one
// engine on a computer. The Engine keeps its own state: the network-watch record, the
// reachability watchdog's schedule, the idle clock and the last image check.
//
// A command inside the engine is a shell call: limactl shell --workdir / velx, then the command.
//
// Nothing here takes a lock: a status or a run may happen beside an engine start, stop or move,
// and sees the engine as it is at that moment. Each run blocks only its caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/engine/appliance_health.h"
#include "agent/engine/appliance_update.h"
#include "agent/engine/engine_reach.h"
#include "agent/engine/engine_services.h"
#include "agent/engine/net_watch.h"
#include "agent/engine/ports.h"
#include "agent/host.h"
#include "agent/server/rpc.h"
#include "agent/server/session.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"
#include "hw/hw.h"
#include "paths/move.h"
#include "paths/paths.h"
#include "platform/host.h"
#include "platform/net.h"
#include "platform/process.h"

namespace velx::agent {


// A failure that says the engine itself is broken: a plain Lima VM without Docker, or a disk
// that fails with I/O errors. It wraps one failure on this computer and reads as it, so it is
// answered as that failure (-32002); an engine start and an appliance deploy stop on it at once.
class engineFaultError : public base::Error {
 public:
  explicit engineFaultError(std::exception_ptr wrapped)
      : base::Error(base::Message(wrapped), wrapped) {}
};

// The engine's state: the vm.status answer and the vm.changed payload. All but exists and status
// are left out of the JSON when empty or zero.
struct vmInfo {
  bool Exists = false;
  std::string Status;  // Running, Stopped, or another word of Lima's; "" when there is none
  std::string Arch;
  std::int64_t CPUs = 0;
  std::string Memory;  // humanBytes of MemBytes
  std::int64_t MemBytes = 0;
  std::string Disk;  // humanBytes of DiskBytes
  std::int64_t DiskBytes = 0;
  std::string Dir;      // the instance folder as Lima reports it
  std::string Docker;   // the Docker server's version, while the engine runs and Docker answers
  std::string Limactl;  // the engine tool's version
  std::string Note;     // a safe stop that left the engine running for the other edition
  std::string Warning;  // the network watch's current warning
  std::int64_t Mine = 0;  // running appliances of this edition
  std::vector<std::string> Others;  // running appliances of the other edition, without "velx-"
  std::string OtherProduct;         // set with Others
  std::string StopSays;  // both editions run appliances: what a safe stop from here does
  std::string Held;      // only the other edition does: why this edition does not own the engine
  bool Unread = false;   // the engine tool's list could not be read: nothing is known of it

  // Fills Mine and, from others, Others, OtherProduct and StopSays or Held.
  void shared(const std::vector<std::string>& mine, const std::vector<std::string>& others);
  base::OrderedJson ToJSON() const;
};

// The shell call of cmd inside the engine: limactl shell --workdir / velx, then cmd.
std::vector<std::string> shellCall(std::vector<std::string> cmd);

// The engine folder's disk, measured against a need: the vm.engine_dir and vm.move_dir answer
// and hw.status's disk. Every key is always written; a disk that cannot be asked gives 0 free,
// total and used, and enough.
struct engineDisk {
  std::string Path;  // the engine folder
  bool Chosen = false;  // a folder other than the default was chosen
  std::int64_t FreeBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t NeedBytes = 0;
  bool Enough = true;  // free is at least the need
  std::int64_t UsedBytes = 0;  // what the engine folder's regular files occupy

  base::OrderedJson ToJSON() const;
};

// This computer's capacity for the engine and one more appliance: the hw.status and
// vm.set_size answer.
struct hwStatus {
  std::int64_t HostCPUs = 0;
  std::int64_t HostMemGiB = 0;  // rounded to the nearest whole GiB
  bool VMExists = false;
  std::string VMStatus;
  std::int64_t VMCPUs = 0;
  std::int64_t VMMemGiB = 0;  // rounded down
  std::int64_t Running = 0;   // appliance containers in a running engine, but the one left out
  std::int64_t HostCapacity = 0;
  std::int64_t VMCapacity = 0;
  std::int64_t WantVMCPUs = 0;
  std::int64_t WantVMMemGiB = 0;
  bool VMResizesAtRestart = false;
  bool EngineSizeByHand = false;
  engineDisk Disk;
  bool CanCreate = false;
  std::optional<hw::Refusal> Refusal;

  // The 16 keys in their order; the wanted size is written twice (want_vm_* and engine_*), the
  // operating system's reserve as os_reserve_cpus and os_reserve_mem_gib, and refusal only
  // when there is one.
  base::OrderedJson ToJSON() const;
};

// Whether VELLUMIX_SKIP_HARDWARE_CHECK is exactly "1": an appliance may then be created on a
// host the check finds too small (the disk check still holds), and a deploy sends no hardware
// figures.
bool hardwareCheckSkipped();

// The host's figures with the memory a running engine holds counted in the commit the operating
// system can still promise: it is the engine's again at its next start. A commit of 0 (not
// measured) stays 0.
hw::Host withEngineMemory(hw::Host host, const vmInfo& v);

// One row of the preflight answer; info and fix are left out of the JSON when empty.
struct Check {
  std::string Name;
  bool OK = false;
  std::string Info;
  std::string Fix;

  base::OrderedJson ToJSON() const;
};

// The preflight rows, always six in this order: Windows, 64-bit x86, Windows Hypervisor
// Platform, limactl, QEMU and SMB on a named port. version is the running Windows (none here,
// so rows 1 and 6 say "not Windows"); hypervisor is whpPresent's answer; limactlPath the
// configured engine tool ("" for "limactl" on searchPath), whose QEMU folder is looked in
// before searchPath.
std::vector<Check> preflightChecks(const std::optional<platform::WindowsVersion>& version,
                                   const platform::Hypervisor& hypervisor,
                                   const std::string& limactlPath, const std::string& searchPath);

// The extra program folders for the engine tool at limactlPath: when it is absolute, the QEMU
// folder, three levels above it joined with "qemu" (the installation keeps limactl in lima/bin
// and QEMU in qemu beside it); else none.
std::vector<std::filesystem::path> enginePathDirs(const std::string& limactlPath);

// The engine tool's environment made from environment: the Lima entries (paths::WithLimaEnv),
// every entry named PATH in any letter case and LIMA_SSH_PORT_FORWARDER dropped, and one PATH
// last: the engine tool's folder (when limactlPath is absolute), then enginePathDirs, then the
// old PATH, no folder doubled.
std::vector<std::string> runEnvFrom(const std::vector<std::string>& environment,
                                    const std::string& limactlPath);

// Arguments joined by blanks, each container environment value given as "-e NAME=value"
// written "NAME=***".
std::string argsText(const std::vector<std::string>& args);

// The last line of the trimmed text; "" for an empty one.
std::string lastLine(std::string_view text);

// The most of a text from outside (what the engine tool or QEMU answered) that a log line or a
// failure carries.
inline constexpr std::size_t kOutsideTextLimit = 4096;
// text as a log line or a failure carries it: whole up to kOutsideTextLimit bytes, else cut
// there (at the start of a character) and followed by "…".
std::string outsideText(std::string_view text);

// A byte count as whole GiB, or TiB from 1024 GiB up ("8 GiB", "2 TiB"). A text is returned as
// it is, null gives "", any other value its default text form.
std::string humanBytes(const base::Json& value);

// The host ports QEMU forwards from 127.0.0.1. known: the set tells the truth (an engine that is
// not running forwards nothing); false when the monitor could not be asked.
struct ForwardedPorts {
  std::set<int> ports;
  bool known = false;
};

// What the network watch decides on a tick.
enum class NetDecision { nothing, checkWithRepair, check };

// The engine's files in the agent's state folder: the memory ceiling a step-down left (GiB and a
// line feed) and the marker of a stop asked for by the user (its local time, RFC 3339).
std::filesystem::path memCeilingFile();
std::filesystem::path engineOffMarker();
// The ceiling; 0 when the file is missing or holds no whole number.
std::int64_t memCeilingGiB();
// QEMU's last error line in the host agent's log: the text after "qemu[stderr]: " of the last
// line holding it, cut at the end of the log record's message, doubled backslashes made single.
std::string qemuStderrLine(std::string_view log);

// appliances-here.json: the appliance containers the engine held at the last look, a compact
// JSON list sorted by bytes and a line feed, 0600 in 0700, rewritten in place.
std::filesystem::path appliancesHereFile();
// The record; nullopt when it is missing, unreadable or not a list of texts.
std::optional<std::vector<std::string>> appliancesHereRecorded();
// Sorts names and records them; failures are passed over.
void recordAppliancesHere(std::vector<std::string>& names);

// Whether name is an appliance container's name: "velx-" and one or more letters, digits, "_",
// "." or "-", nothing else. A name from the control plane or a caller that is not one counts as
// none: it reaches no Docker command, filter or log read.
bool isApplianceName(std::string_view name);

// The failure of a deploy whose appliance runs on another kind of computer (the record's
// recorded_host_os: "linux", "macos", "windows" or another) that does not answer the control
// plane.
localError applianceElsewhereSilent(std::string_view kind);

// The first appliance container of a "name<TAB>ports" listing, other than own, that publishes
// the iSCSI port (its ports hold "->3260/tcp"); "" when none.
std::string otherISCSIContainer(std::string_view listing, std::string_view own);

// The running appliances' times of being cut off from their server, from the output of the
// status-file script: after each "VELX-APPLIANCE <name>" line, an OFFLINE_SINCE_EPOCH=<seconds>
// line above 0 maps that name to the moment as RFC 3339 in UTC. Other lines, and values that are
// not decimal integers, are passed over.
std::map<std::string, std::string> parseOfflineSince(std::string_view output);

// What the check of a container already named by a deploy's appliance record decided.
enum class ExistingOutcome { answered, startOver, goOn };

// The engine of the agent it serves: every method of the engine subsystem.
class Engine : public EngineServices {
 public:
  explicit Engine(Host& host);

  ~Engine() override;

  // Port forwards through QEMU (agent/engine/qemu_fwd.h).
  //
  // When the monitor socket answers within settings.qmpProbe: the host ports the appliances
  // publish (docker ps, within settings.forwardListTimeout; its failure is thrown) get their
  // forwards through forwardThese. A socket that does not answer is no work.
  void ForwardPorts(const base::Context& ctx) override;
  // Holds the forwarding lock through both of its exchanges with the monitor.
  void forwardThese(const base::Context& ctx, const std::vector<hostFwd>& wanted) override;
  void forwardPort(const base::Context& ctx, const std::string& port) override;
  // The monitor socket in the instance folder.
  static std::filesystem::path qmpSocket();
  // What QEMU forwards from 127.0.0.1, read without the forwarding lock.
  ForwardedPorts vmForwardedPorts(const base::Context& ctx);
  // Before an engine start: rewrites the instance's lima.yaml by limaYamlForQEMU, 0644, unless
  // that changes nothing but line ends; a file that cannot be read is left alone.
  void limaLeavesAppliancePorts();

  // The engine's start and stop (lifecycle.cpp). vmPrepare and vmStop hold the engine lifecycle
  // lock, the agent's outermost lock, for their whole run; the *Locked steps expect it held.
  //
  // Creates the engine when it is missing (from params' yaml, else the configured definition,
  // sized when the host allows the wanted size), then vmStartLocked.
  base::OrderedJson vmPrepare(const base::Context& ctx, const base::Json& params) override;
  // Clears a crashed run's leftovers and rewrites the port rules (vmBeforeStart), sizes the
  // engine and its shared-folder cache, starts it giving up memory while the operating system
  // cannot back it, checks Docker (an engine fault ends the start), removes engine-off, moves
  // the self-hosted edition's Docker bridge, starts this edition's stopped appliances that did
  // not move away, forwards their ports, records the appliances here, publishes vm.changed and
  // asks for a remount. Answers the engine's state.
  vmInfo vmStartLocked(const base::Context& ctx);
  void vmStartWithMemoryStepDown(const base::Context& ctx);
  void vmSetToSize(const base::Context& ctx);
  void vmSetMountCache(const base::Context& ctx);
  std::string vmMountCache(const base::Context& ctx);
  void vmBeforeStart(const base::Context& ctx);
  // Kills a QEMU or host agent still named by its pid file and still running that program, and
  // runs limactl stop -f when either pid file is there.
  void vmClearLeftovers(const base::Context& ctx);
  void vmEnsureDockerBridge(const base::Context& ctx);
  // The start at login: not while engine-off stands or when the record says no appliance is
  // here; up to autoStartTries starts autoStartWait apart, the last failure reported.
  void autoStartEngine(const base::Context& ctx) override;
  // Starts restoreMounts on a task of its own unless one runs; returns at once.
  void remountLater(const base::Context& ctx) override;
  // Safely: takes this edition's drives away and stops its appliances one after another first,
  // and leaves the engine running (with a note) for the other edition's. Not safely: refuses
  // while the other edition's appliances run. remember writes engine-off first, whatever then
  // happens.
  base::OrderedJson vmStop(const base::Context& ctx, bool safely, bool remember) override;
  vmInfo vmStopLocked(const base::Context& ctx, bool safely, bool remember);
  // Powers the engine off and waits for it to go down, then clears what is left; a stop of ctx
  // during the wait returns at once.
  void vmHalt(const base::Context& ctx);

  // The appliance containers here, both editions', stopped ones too, without those that moved
  // away; recorded (sorted) in appliances-here.json. nullopt, and nothing recorded, when the
  // engine is not running or Docker cannot be asked.
  std::optional<std::vector<std::string>> appliancesHere(const base::Context& ctx) override;
  // When the container's volume moved to another computer: the retired record's time, else
  // what the appliance's own retired file says; nullopt when it has not moved.
  std::optional<std::string> applianceRetired(const base::Context& ctx,
                                              const std::string& container) override;
  // How this computer's facts are probed; tests replace it.
  std::function<hw::Host()> probeHost = hw::Probe;

  // The appliance containers in the engine, both editions', stopped ones too, in Docker's
  // order; nullopt when Docker cannot be asked.
  std::optional<std::vector<std::string>> applianceContainers(const base::Context& ctx);

  // The size and the idle stop (vm.cpp, lifecycle.cpp).
  //
  // Records the size asked (cpus and mem_gib both positive, or both 0 for the default) when the
  // host can run it, and restarts a running engine of another size safely, unless the other
  // edition's appliances run in it. The stop and the start each take the lifecycle lock.
  base::OrderedJson vmSetSize(const base::Context& ctx, const base::Json& params) override;
  // One look of the idle stop: a running engine with no appliance here for settings.idleStop is
  // stopped, not safely and not remembered.
  void idleWatch(const base::Context& ctx) override;
  // The idle stop's clock: the idle stop arms, clears and reads it; armIdle arms it for a
  // removal or sweep of the volumes.
  void armIdle() override;
  IdleClock idle;

  // The engine folder (engine_dir.cpp).
  //
  // The folder's disk measured against need.
  engineDisk engineDiskFor(std::int64_t need);
  base::OrderedJson engineDiskStatus(std::int64_t needBytes) override;
  // Moves the engine folder to params' path (absolute, or empty for the default) under the
  // lifecycle lock: a running engine only with params' stop true, and only when the other
  // edition runs nothing in it, is stopped safely first and started again afterwards, also
  // where it was when the copy fails.
  base::OrderedJson vmMoveDir(const base::Context& ctx, const base::Json& params) override;
  // How the bytes a folder occupies are measured, and how a move copies one file (copySparse
  // when empty); tests replace them.
  std::function<std::int64_t(const std::filesystem::path&)> dirAllocated = paths::DirAllocated;
  paths::CopyFile moveCopy;

  // Capacity and preflight (hw_check.cpp, preflight.cpp).
  //
  // The appliance containers in the engine other than exclude; 0 when Docker cannot be asked.
  std::int64_t applianceCount(const base::Context& ctx, const std::string& exclude);
  // The capacity answer, with exclude left out of the appliance count and the disk judged
  // against need (0 or less: what a new engine needs). Never fails.
  hwStatus hwStatusFor(const base::Context& ctx, const std::string& exclude, std::int64_t need);
  base::OrderedJson hwStatusMethod(const base::Context& ctx, const base::Json& params) override;
  base::OrderedJson preflightWindows(const Options& options) override;
  // Whether the hypervisor the engine needs is there, and why not.
  platform::Hypervisor whpPresent() const;
  // The operating system's facts the preflight reads; tests replace them.
  std::function<std::optional<platform::WindowsVersion>()> windowsVersion =
      platform::windowsVersion;
  std::function<platform::Hypervisor()> hypervisorPresent = platform::hypervisorPresent;

  // The network watch (agent/engine/net_watch.h).
  //
  // On the network tick: starts a check (with repair after a settled change of this computer's
  // addresses, or without it while a warning stands for netRecheck) on a task of its own and
  // answers true; else false, and the reachability watchdog may check instead.
  bool netWatchTick(const base::Context& ctx) override;
  // Records the addresses seen at now and decides.
  NetDecision netLook(base::TimePoint now);
  // One check, single-flight with the watchdog: clears the warning when nobody is signed in, no
  // appliance of this edition runs or the engine reaches the control plane; leaves it when this
  // computer is cut off too; with repair, renews the engine's network once per change and checks
  // again netSettle later; else sets the advice as the warning.
  void netCheck(const base::Context& ctx, bool repair);
  // Renews the network connection inside the engine, as root, on ctx.
  std::string engineNetRenew(const base::Context& ctx) override;
  void Wait() override;
  // How the computer's network interfaces are listed; tests replace it.
  std::function<std::vector<platform::NetInterface>()> interfaces = platform::InterfaceAddresses;

  // The network warning and the reachability watchdog (agent/engine/net_watch.h,
  // agent/engine/engine_reach.h).
  //
  // Replaces the network warning. Only a change does anything more: a warning is logged
  // ("network: ...") and published as vm.progress {step "network"}; an emptied one, announced
  // while signed in, publishes that the engine reaches the control plane again; either is
  // followed by vm.changed with the engine's status. Never fails.
  void netSet(const base::Context& ctx, const std::string& warning, bool announce);
  // Whether a reach check should start now: 30 s after the first look (which only starts the
  // schedule), then 180 s after the previous one was found due; never while a network or reach
  // check runs.
  bool reachDue(base::TimePoint now) override;
  // One run of the watchdog; returns at once while a network or reach check runs. For a task of
  // its own with the background context. Never throws.
  void reachCheck(const base::Context& ctx) override;
  // The measurement for the sign-in s (null: signed out): only a running engine has its
  // appliances counted, only with one of this edition's is it probed, and only when the probe
  // gives a cause is this computer's own reach asked.
  ReachMeasurement reachMeasure(const base::Context& ctx, const Session* s);
  // Why the engine cannot reach the control plane at address, from a probe inside the engine;
  // empty when it can, when this cannot be told, and for an address the probe refuses (one that
  // is not http or https or holds a character the shell would read), for which nothing runs.
  std::string engineCannotReach(const base::Context& ctx, const std::string& address);

  // The network-watch record; see its lock.
  netWatch net;
  // The watchdog's schedule; see its lock.
  reachWatch reach;

  // Appliance health (agent/engine/appliance_health.h). Every read runs docker in the engine; a
  // read that fails counts as an unreadable state or a marker not found. A container that is not an
  // appliance name is never asked: its state is unreadable.
  //
  // docker inspect of the container's state, status, restart count and exit code.
  applianceState containerState(const base::Context& ctx, const std::string& container);
  // Whether a container that looks alive (restarted at least once, not failing outright) fails
  // in a loop: its last 300 log lines hold a FAIL after the last "appliance ready".
  bool loopFailing(const base::Context& ctx, const std::string& container,
                   const applianceState& state);
  // The failure sentence when the container fails outright or in a loop; nullopt when not.
  std::optional<localError> applianceFailure(const base::Context& ctx,
                                             const std::string& container) override;
  // Watches a freshly started container for settings.applianceWatch, every
  // settings.appliancePoll: nullopt once it says "appliance ready", when the time is up, or when
  // it cannot be read; the failure sentence when it fails, restarts or fails in a loop. The
  // context's end is thrown.
  std::optional<localError> watchAppliance(const base::Context& ctx, const std::string& container);
  // Whether its last 30 log lines say "exec format error" (its image is for another processor).
  bool applianceWrongArch(const base::Context& ctx, const std::string& container);
  // The sentence that explains the container's failure: its processors when the log says
  // "exec format error", else how often it restarted and the telling line of its log.
  localError applianceFailureError(const base::Context& ctx, const std::string& container);
  // Before a rebuild of volumeID: removes the container when it exists and is not a healthy
  // running one (announced as appliance.progress, its retired entry forgotten, its state volume
  // kept). Throws when it belongs to another account or cannot be removed; does nothing for a
  // name that is not an appliance's.
  void clearForRebuild(const base::Context& ctx, std::int64_t volumeID,
                       const std::string& container);

  // The deploy (appliance.cpp, appliance_existing.cpp).
  //
  // Brings the volume's appliance up here: prepares the engine, sorts out a container the
  // appliance record names, refuses a second iSCSI volume, too little hardware or a port another
  // program holds, asks the control plane for the run block, checks its form and runs it line by
  // line, then confirms and watches the container, asks for a remount and records the
  // appliances here. Starts over once as a rebuild when the existing container was removed.
  base::OrderedJson applianceDeploy(const base::Context& ctx, const base::Json& params) override;
  // One pass of the deploy; nullopt: start over as a rebuild.
  std::optional<base::OrderedJson> deployOnce(const base::Context& ctx, const base::Json& params);
  // The check of the container the record names (an appliance name): may answer (into answer),
  // fail, ask to start over, or go on, possibly with rebuild set.
  ExistingOutcome existingAppliance(const base::Context& ctx, const Session& s,
                                    std::int64_t volumeID, const base::Json& record,
                                    const std::string& container, bool& rebuild,
                                    base::OrderedJson& answer);
  // GET /v1/volumes/<id>/appliance?os=windows; nullopt when it fails.
  std::optional<base::Json> applianceRecord(const Session& s, std::int64_t volumeID);
  // Refuses a container that is not the signed-in account's (also without a sign-in or a known
  // bucket, or when it cannot be asked).
  void mustOwn(const base::Context& ctx, const std::string& container) override;
  // Refuses (as a parameter error) an iSCSI volume while another running appliance serves iSCSI.
  // Every read that fails lets it pass.
  void iscsiBusyRefusal(const base::Context& ctx, const Session& s, std::int64_t volumeID,
                        const std::string& own);
  // The run of a checked block: each line's limactl with the line's later words, the runEnv
  // environment, output combined in order. ok: every line started and the last one exited 0.
  struct BlockRun {
    bool ok = false;
    std::string output;  // trimmed
  };
  BlockRun runBlock(const base::Context& ctx, const std::vector<std::vector<std::string>>& lines);

  // The other appliance methods (appliance.cpp). The per-container ones take only an
  // appliance's name as container.
  //
  // Brings the volume's appliance here from the computer that runs it: asks the control plane to
  // retire it there, waits (settings.moveRetireWait, asking every settings.moveRetirePoll) until
  // that side has nothing left to upload, disconnects it, removes a container this computer
  // kept of the volume, and deploys as a rebuild. A volume whose appliance is not connected
  // anywhere is a plain deploy.
  base::OrderedJson applianceMove(const base::Context& ctx, const base::Json& params) override;
  // Stops the account's container, giving it settings.applianceStopGrace to upload first.
  base::OrderedJson applianceStop(const base::Context& ctx, const base::Json& params) override;
  // Stops and removes the account's container, with its state volume when params name one of
  // an appliance's; its retired entry is forgotten.
  base::OrderedJson applianceRemove(const base::Context& ctx, const base::Json& params) override;
  // The account's containers here in Docker's order, each with its status, image, retirement
  // and time of being cut off from its server; [] when Docker cannot be asked.
  base::OrderedJson applianceList(const base::Context& ctx) override;
  // parseOfflineSince of one status-file script over the names that are appliances' (run as
  // root within settings.statusReadLimit, read whether it failed or not); empty when none is.
  std::map<std::string, std::string> appliancesOfflineSince(const base::Context& ctx,
                                                            const std::vector<std::string>& names);
  // The container's last lines of standard output (60 unless params' lines is 1 or more).
  base::OrderedJson applianceLogs(const base::Context& ctx, const base::Json& params) override;

  // The image check and update (agent/engine/appliance_update.h).
  //
  // Which of the account's containers run an older image than their image name points to after
  // a pull (one pull per image name); kept as the agent's last check. Never fails.
  // unchecked, when given, is set to why nothing could be checked when the engine's containers
  // could not be listed.
  agent::applianceImageCheck imageCheck(const base::Context& ctx,
                                        std::string* unchecked = nullptr);
  // The result of the latest image check, kept for the agent's life; none before the first.
  void keepImageCheck(const agent::applianceImageCheck& check);
  std::optional<agent::applianceImageCheck> imageChecked() const;
  base::OrderedJson applianceImageCheck(const base::Context& ctx) override;
  // Why the engine's containers could not be listed: the engine is not set up or not running,
  // else the listing's failure.
  std::string whyUnlisted(const base::Context& ctx, const std::exception& failed);
  // Makes the containers that are behind (or params' container, behind or not) again with the
  // current image; the skipped ones with their reasons, and those whose write cache was kept.
  base::OrderedJson applianceUpdate(const base::Context& ctx, const base::Json& params) override;
  // Hands back the write cache on the container's state volume through a throwaway container of
  // its image: "" when nothing waited to upload (or there was none), else why it was kept.
  std::string dropCacheFiles(const base::Context& ctx, const containerConfig& c);
  // Why the volume's appliance must not be made again now (its status says blocks wait to
  // upload, or an upload runs); "" when nothing waits or it cannot be told.
  std::string uploadInProgress(std::int64_t volumeID, const std::string& name);
  // The account's volumes by the container their appliance record names; empty when signed out
  // or when they cannot be listed.
  std::map<std::string, base::Json> volumesByContainer();
  // GET /v1/volumes as it came, or an empty list.
  base::Json volumesList();
  // When signed in: the image check, and a log line when any appliance is behind.
  void appliancesCheckAtStart(const base::Context& ctx) override;

  // Busy ports (agent/engine/ports.h).
  //
  // Whether something listens on the port of 127.0.0.1; tests replace it.
  std::function<bool(int port)> portBusy = portAnswers;
  // The program that listens on the port, "<image> (pid <pid>)" or "pid <pid>"; "" when it
  // cannot be told. Tests replace it.
  std::function<std::string(const base::Context&, int port)> portOwner =
      [this](const base::Context& ctx, int port) { return windowsPortOwner(ctx, port); };
  // The ports of the appliance ranges, but those of skip, that are busy now, probed at most
  // kPortProbes at once; ascending.
  std::vector<int> hostBusyPorts(const std::set<int>& skip);
  // hostBusyPorts, then up to settings.portRechecks re-checks settings.portRecheckWait apart
  // while any is left: the ports busy at every look. Empty when ctx ends during the waits.
  std::vector<int> foreignBusyPorts(const base::Context& ctx, const std::set<int>& skip);
  // portsDrift of the host ports the container publishes; no drift when they cannot be read.
  PortDrift appliancePortsDrift(const base::Context& ctx, const std::string& container,
                                const base::Json& identity);
  // Throws the refusal for the first service (SMB, NFS, iSCSI) whose identity port is in busy,
  // naming the program that holds it and the volume (volumeName, "this volume" when empty).
  void foreignPortRefusal(const base::Context& ctx, const std::string& volumeName,
                          const base::Json& identity, const std::vector<int>& busy);
  // The listener of the port as netstat and tasklist name it, within settings.portOwnerLimit.
  std::string windowsPortOwner(const base::Context& ctx, int port);

  // The engine's certificate-authority file (engine_ca.cpp).
  //
  // Writes the agent's CA file (the session's, else the --ca-cert option; s may be null), trimmed
  // and with one line feed, at enginePath inside the engine, replacing an empty folder there.
  // Nothing is written without a CA file or for a path that is not /etc/velx/ca-<name>.pem with
  // a name of letters, digits, ".", "_" and "-". A read or write failure is thrown.
  void engineCAEnsure(const base::Context& ctx, const Session* s, const std::string& enginePath);
  // The engine path the container mounts at /etc/velx/ca.pem; "" when none or it cannot be told.
  std::string caMountSource(const base::Context& ctx, const std::string& container);
  // Whether that engine path is a folder (a mount made before the file was there).
  bool caMountBroken(const base::Context& ctx, const std::string& container);
  // Whether the control plane says storage is registered for the signed-in account; false when
  // signed out and on any failure.
  bool storageRegistered(const base::Context& ctx);

  // The configured limactl (else "limactl" from the search path) with args and runEnv, tied to
  // ctx. A failed run throws LimactlFailed carrying the standard output; its cause is the
  // engine fault of a shell call's failure, else a failure on this computer, "limactl <args>:
  // <last line of standard error>", or the run's own failure when standard error is empty.
  // Every container environment value given as "-e NAME=value" reads "NAME=***" in it.
  std::string limactl(const base::Context& ctx, const std::vector<std::string>& args) override;
  // limactl within settings.engineLookLimit; a run the limit ends throws LimactlFailed with
  // "limactl <args>: no answer within <limit>".
  std::string look(const base::Context& ctx, const std::vector<std::string>& args) override;
  // The run of the engine tool with args: the configured limactl, only the engine's
  // environment, its grace on cancel and settings.engineAnswerLimit on its output.
  platform::ProcessOptions limactlRun(const std::vector<std::string>& args);
  // docker ps (with -a for includeStopped) of the velx- containers, then one docker inspect of
  // their environments: a container whose VELX_API_URL names a control plane other than the
  // hosted one serves the self-hosted edition. One that cannot be inspected counts as mine.
  ApplianceNames engineAppliances(const base::Context& ctx, bool includeStopped) override;
  // Throws the failure on this computer of format, with the other edition's running appliances
  // (joined by ", ") and its product name, when it has any in the engine.
  void refuseWhileOthersRun(const base::Context& ctx, const std::string& format);
  // vm.status; never fails.
  base::OrderedJson vmStatus(const base::Context& ctx) override;
  vmInfo status(const base::Context& ctx);

  // The environment of limactl and of the scripts the agent runs for the appliances.
  std::vector<std::string> runEnv() const;
  // The engine fault that text shows, if any.
  std::optional<engineFaultError> engineFault(std::string_view text) const;
  // "<free> free of <total> on the disk where the engine lives (<folder>), <n>% used", or ""
  // when the disk cannot be asked.
  std::string engineDiskLine() const;
  // The network watch's current warning.
  std::string netWarning();

  // How the free space of a folder's disk is asked; tests replace it.
  std::function<paths::DiskFreeSpace(const std::filesystem::path&)> diskFree = paths::DiskFree;

 protected:
  Host& a;

 private:
  // Shows the watchdog's advice for cause as the network warning, announced.
  void showReachAdvice(const base::Context& ctx, const Session& s, const std::string& cause);

  // The forwarding lock: makes forwardThese's read, compare and add one step, and guards
  // refusalsLogged. Taken under the engine lifecycle lock at an engine start; takes no other.
  std::mutex forwardMu;
  // The keys whose refusal by QEMU was logged; a key leaves when its forward succeeds.
  std::set<std::string> refusalsLogged;

  // Starts this edition's stopped appliances that did not move away.
  void startStoppedAppliances(const base::Context& ctx);
  // What Docker lists of all containers (stopped ones too) whose name is exactly name, an
  // appliance's: name itself or "", trimmed; nullopt when Docker cannot be asked.
  std::optional<std::string> listedAs(const base::Context& ctx, const std::string& name);
  // The move's wait until the other computer has retired the volume's appliance and has nothing
  // left to upload; throws its refusal, the deadline's failure or the end of ctx.
  void awaitRetirement(const base::Context& ctx, const Session& s, std::int64_t volumeID);
  // Before a stop or removal: the container must be the account's, and no resize may run in it
  // (unless params carry force true).
  void mayStop(const base::Context& ctx, const base::Json& params, const std::string& container,
               const std::string& action);
  // docker stop with settings.applianceStopGrace.
  void stopPatiently(const base::Context& ctx, const std::string& container);
  // The update's wait for a new container: its log looked at every settings.updateReadyPoll
  // until it says it is ready or settings.updateReadyWait has passed on the agent's clock.
  bool becomesReady(const base::Context& ctx, const std::string& container);
  // The update's attach of the volume's drive again: up to settings.reattachTries, announced;
  // an administrator step that was declined or failed ends the tries.
  void mountAgain(const base::Context& ctx, std::int64_t volumeID);

  // The engine lifecycle lock: engine prepare and start, stop and halt, folder move.
  std::mutex lifecycleMu;
  // Guards remounter; held alone, only to start or join it. remounting is the remount try-lock.
  std::mutex remountMu;
  std::atomic<bool> remounting{false};
  std::thread remounter;

  // The volumes whose deploy runs, so a second deploy of a volume waits for the first (and then
  // sees the appliance it made) instead of spending another enrolment token. deployMu guards
  // deploying and is held alone, never across a step of the deploy.
  std::mutex deployMu;
  std::condition_variable deployDone;
  std::set<std::int64_t> deploying;
  class DeployTurn;

  // Guards lastImageCheck; held alone and briefly.
  mutable std::mutex imageMu;
  std::optional<agent::applianceImageCheck> lastImageCheck;

  // Guards checker; held alone, only to start or join it.
  std::mutex checkerMu;
  // The latest network check's task.
  std::thread checker;
};

// The engine for New.
std::shared_ptr<EngineServices> NewEngine(Host& host);

}  // namespace velx::agent
