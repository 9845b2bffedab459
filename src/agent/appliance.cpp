// The appliances' deploy (with its check of a container already here), the ownership refusal and
// the one-iSCSI-volume refusal. The move, stop, removal, list and logs still answer that they
// are not built.
#include <re2/re2.h>

#include <optional>
#include <set>

#include "agent/agent.h"
#include "agent/engine.h"
#include "agent/enginereach.h"
#include "agent/local.h"
#include "agent/netwatch.h"
#include "agent/runblock.h"
#include "api/client.h"
#include "base/format.h"
#include "base/strings.h"
#include "hw/hw.h"

namespace velx::agent {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The container port an iSCSI appliance publishes.
constexpr std::string_view kISCSIPublished = "->3260/tcp";

std::string volumePath(std::int64_t id) { return "/v1/volumes/" + std::to_string(id); }

// A name from the control plane; one that is not an appliance's counts as none.
std::string applianceNameIn(const base::Json& identity, std::string_view key) {
  std::string name = base::JsonText(identity, key);
  return isApplianceName(name) ? name : "";
}

// A missing key, or an obj that is no object, gives a shared null instead of throwing, so lookups
// can be nested. The caller must keep obj alive while it uses the result.
const base::Json& member(const base::Json& obj, std::string_view key) {
  static const base::Json none;
  const base::Json& o = base::ObjectOrEmpty(obj);
  const auto it = o.find(key);
  return it == o.end() ? none : *it;
}

// "[1445 2049]", as the log shows a list of ports.
std::string portList(const std::vector<int>& ports) {
  std::vector<std::string> texts;
  for (int p : ports) texts.push_back(std::to_string(p));
  return "[" + base::Join(texts, " ") + "]";
}

// The engine path of the certificate-authority mount in a run block, or "".
std::string caMountIn(const std::string& block) {
  // The name class holds no slash, so just a file directly in /etc/velx matches: "-v
  // /etc/velx/ca-ab12.pem:/etc/velx/ca.pem" gives "/etc/velx/ca-ab12.pem". The pattern is compiled
  // once, on the first call.
  static const RE2 mount(R"(-v (/etc/velx/ca-[A-Za-z0-9._-]+\.pem):/etc/velx/ca\.pem)");
  std::string path;
  return RE2::PartialMatch(block, mount, &path) ? path : "";
}

}  // namespace

localError applianceElsewhereSilent(std::string_view kind) {
  // An empty or unknown kind keeps this wording.
  std::string_view shown = "another computer";
  if (kind == "linux") shown = "a Linux computer";
  if (kind == "macos") shown = "a Mac";
  if (kind == "windows") shown = "a Windows PC";
  return localError(base::Sprintf(
      "The computer that runs this volume (%s) does not answer the Velx server (off, asleep or "
      "offline), so the volume cannot be mounted here now. Start that computer or bring it back "
      "online, then mount or move again. If it is gone for good, deploy the volume here with "
      "Rebuild: whatever it had not uploaded is then given up.",
      shown));
}

std::string otherISCSIContainer(std::string_view listing, std::string_view own) {
  for (const std::string& raw : base::Split(listing, "\n")) {
    const std::vector<std::string> fields = base::SplitN(base::TrimSpace(raw), "\t", 2);
    // A container without published ports loses its tab to the trim, leaves one field and is
    // skipped here.
    if (fields.size() != 2 || !base::HasPrefix(fields[0], "velx-") || fields[0] == own) continue;
    if (base::Contains(fields[1], kISCSIPublished)) return fields[0];
  }
  return "";
}

// Any failure of the request gives nullopt, so callers cannot tell a volume without an appliance
// from a server that did not answer; deployOnce goes on in both cases.
std::optional<base::Json> Engine::applianceRecord(const Session& s, std::int64_t volumeID) {
  try {
    return s.Client->Get(volumePath(volumeID) + "/appliance", {{"os", {"windows"}}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Refuses when in doubt: no session or an unknown bucket throws just as a foreign container does.
// The message promises that nothing was touched, so call this before changing the container.
void Engine::mustOwn(const base::Context& ctx, const std::string& container) {
  const std::string bucket = a.current() ? a.volumes->accountBucket(ctx) : "";
  if (!bucket.empty() && a.volumes->ownedBy(ctx, container, bucket)) return;
  throw localError(base::Sprintf(
      "%s does not belong to the account this app is signed in to (or is not on this computer); "
      "it was not touched",
      container));
}

// Refuses only on evidence: if the volume's status or the container list cannot be read, it
// returns and the deploy goes on.
void Engine::iscsiBusyRefusal(const base::Context& ctx, const Session& s, std::int64_t volumeID,
                              const std::string& own) {
  base::Json st;
  try {
    st = s.Client->Get(volumePath(volumeID) + "/status");
  } catch (const std::exception&) {
    return;
  }
  if (!base::Contains(base::JsonText(member(st, "volume"), "presentation_type"), "iscsi")) return;
  std::string listing;
  try {
    listing = limactl(ctx, shellCall({"docker", "ps", "--format", "{{.Names}}\t{{.Ports}}"}));
  } catch (const std::exception&) {
    return;
  }
  const std::string other = otherISCSIContainer(listing, own);
  if (other.empty()) return;
  // Only a container of the signed-in account is named, "velx-photos" as "the iSCSI volume
  // photos"; otherwise the message says no more than that another account's volume is here.
  const std::string bucket = a.volumes->accountBucket(ctx);
  const std::string shown = !bucket.empty() && a.volumes->ownedBy(ctx, other, bucket)
                                ? "the iSCSI volume " + std::string(base::TrimPrefix(other, "velx-"))
                                : "an iSCSI volume of another account";
  throw paramError(base::Sprintf(
      "this computer already runs an appliance for %s, and one computer serves one iSCSI volume "
      "at a time. Stop that appliance first, or run this volume on another computer. SMB and NFS "
      "volumes have no such limit.",
      shown));
}

// Success follows a script's rule: the last line's exit code decides, so exits 1 then 0 count as
// success. A line that could not start is the exception and fails the block even if later lines
// exit 0.
Engine::blockRun Engine::runBlock(const base::Context& ctx,
                                  const std::vector<std::vector<std::string>>& lines) {
  blockRun run;
  bool started = true;
  int lastExit = 0;
  for (const std::vector<std::string>& words : lines) {
    // The first word is dropped and limactlRun gets the rest, so each line must hold at least one
    // word.
    platform::ProcessOptions o = limactlRun({words.begin() + 1, words.end()});
    o.output = platform::ProcessOptions::Output::Combined;
    try {
      const platform::ProcessResult r = a.run(ctx, o);
      run.output += r.out;
      lastExit = r.exitCode;
    } catch (const std::exception& e) {
      // A line that cannot start fails the block; the lines after it still run, as they would
      // in a script.
      ctx.Check();
      // The reason joins the output because deployOnce words its error from that text alone.
      run.output += std::string(e.what()) + "\n";
      started = false;
      lastExit = -1;
    }
    ctx.Check();
  }
  run.output = std::string(base::TrimSpace(run.output));
  run.ok = started && lastExit == 0;
  return run;
}

base::OrderedJson Engine::applianceDeploy(const base::Context& ctx, const base::Json& params) {
  base::Json p = base::ObjectOrEmpty(params);
  // A start over is a rebuild, which never starts over again.
  for (;;) {
    // An empty answer asks for a start over. deployOnce gives one only while rebuild is unset, so
    // the second pass is the last.
    if (std::optional<base::OrderedJson> answer = deployOnce(ctx, p)) return *answer;
    p["rebuild"] = true;
  }
}

// One pass of the deploy: get the VM running, settle what to do with a recorded container, check
// iSCSI use, hardware and ports, ask the control plane for a run block, run it and watch the
// container. The refusals on iSCSI, hardware and ports all come before the block runs, so they
// start no new container. Nullopt means that the caller must start over with rebuild set.
std::optional<base::OrderedJson> Engine::deployOnce(const base::Context& ctx,
                                                    const base::Json& p) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(p, "volume_id");
  if (id < 1) throw paramError("volume_id is required");

  const vmInfo v = status(ctx);
  if (!v.Exists || v.Status != "Running") vmPrepare(ctx, base::Json::object());

  bool rebuild = base::JsonFlag(p, "rebuild");
  std::string container;
  // With cleared_here set, the clearing is skipped and container stays empty until the later
  // lookup.
  if (rebuild && !base::JsonFlag(p, "cleared_here")) {
    if (const std::optional<base::Json> rec = applianceRecord(*s, id)) {
      container = applianceNameIn(member(*rec, "identity"), "container");
      if (!container.empty()) clearForRebuild(ctx, id, container);
    }
  }
  if (!rebuild) {
    if (const std::optional<base::Json> rec = applianceRecord(*s, id)) {
      a.keyNeeded(ctx, *s, id, *rec, false);
      const base::Json& identity = member(*rec, "identity");
      container = applianceNameIn(identity, "container");
      if (!container.empty()) {
        base::OrderedJson answer;
        // Only goOn leaves this switch and keeps the container name for the checks below; answered
        // returns what the call put in answer.
        switch (existingAppliance(ctx, *s, id, *rec, container, rebuild, answer)) {
          case existingOutcome::answered:
            return answer;
          case existingOutcome::startOver:
            return std::nullopt;
          case existingOutcome::goOn:
            break;
        }
      }
    }
  }

  // Passing the recorded container keeps a volume from being refused because of its own appliance.
  iscsiBusyRefusal(ctx, *s, id, container);

  const std::int64_t cacheMB = base::JsonInt(p, "cache_mb");
  // Bytes wanted for the hardware check: a cache_mb of 512 gives 512 * 1048576 = 536870912.
  // Without a cache size the volume's own size is used, and need stays 0 if that cannot be read.
  std::int64_t need = cacheMB > 0 ? cacheMB * kMiB : 0;
  if (cacheMB <= 0) {
    try {
      need = base::JsonInt(s->Client->Get(volumePath(id)), "size_bytes");
    } catch (const std::exception&) {
    }
  }
  const hwStatus hs = hwStatusFor(ctx, container, need);
  if (!hs.CanCreate) throw localError(hs.Refusal ? hs.Refusal->Message : "");

  base::Json body = {{"host_os", "windows"}, {"rebuild", rebuild}};
  if (!hardwareCheckSkipped()) {
    body["hardware"] = {{"cpus", hs.HostCPUs},
                        {"mem_gib", hs.HostMemGiB},
                        {"vm_cpus", hs.VMCPUs},
                        {"vm_mem_gib", hs.VMMemGiB},
                        {"running", hs.Running}};
  }
  if (cacheMB > 0) body["cache_mb"] = cacheMB;
  if (base::JsonFlag(p, "force")) body["force"] = true;

  // Still empty after a rebuild with cleared_here, or when no usable name was found earlier. The
  // name is needed next, to tell this volume's own ports from those of other containers.
  if (container.empty()) {
    if (const std::optional<base::Json> rec = applianceRecord(*s, id)) {
      container = applianceNameIn(member(*rec, "identity"), "container");
    }
  }

  // Stays empty when the containers or the VM's forwarded ports cannot be read, so
  // foreignPortRefusal then has no port to refuse.
  std::vector<int> foreign;
  std::string listing;
  bool listed = true;
  try {
    listing = limactl(ctx, shellCall({"docker", "ps", "--format", "{{.Names}}\t{{.Ports}}"}));
  } catch (const std::exception&) {
    listed = false;
  }
  if (listed) {
    std::vector<int> taken = hw::TakenPorts(listing, container);
    const forwardedPorts forwarded = vmForwardedPorts(ctx);
    // Ports that the VM forwards are busy on this computer too. Unless they are known, they would
    // pass for another program's, so the search for foreign ports is left out.
    if (forwarded.known) {
      std::set<int> skip = forwarded.ports;
      // Here the own container counts as well: its port is busy because of the appliance, not
      // because of another program.
      for (int port : hw::TakenPorts(listing, "")) skip.insert(port);
      foreign = foreignBusyPorts(ctx, skip);
      if (!foreign.empty()) {
        a.log.Printf("appliance ports in use on this computer by other programs: %s",
                     portList(foreign));
        taken = mergePorts(taken, foreign);
      }
    }
    if (!taken.empty()) body["taken_ports"] = taken;
  }

  const base::Json token = s->Client->Post(volumePath(id) + "/appliance/token", body);
  const base::Json& identity = member(token, "identity");
  const std::string named = base::JsonText(identity, "container");
  // Has to wait for the token, whose identity it checks against the foreign ports, but must come
  // before the block runs.
  foreignPortRefusal(ctx, named, identity, foreign);

  const std::string block = base::JsonText(token, "run_command");
  if (block.empty()) throw localError("the control plane returned no run command");
  // Splits the server's text into argument lists before anything is run, and checks its form
  // against the container name.
  const std::vector<std::vector<std::string>> lines = runBlockLines(block, named);

  if (const std::string caPath = caMountIn(block); !caPath.empty()) {
    try {
      // A failure here is only logged: the block still runs, and its own result decides the
      // deploy.
      engineCAEnsure(ctx, s.get(), caPath);
    } catch (const std::exception& e) {
      a.log.Printf("engine CA %s: %v", caPath, e);
    }
  }
  a.Publish("appliance.progress",
            {{"volume_id", id}, {"message", "starting the appliance in the Velx VM"}});

  const blockRun ran = runBlock(ctx, lines);
  const std::string& output = ran.output;
  if (!ran.ok) {
    // A known engine fault is thrown as its own error type; other failures carry one line picked
    // from the output.
    if (std::optional<engineFaultError> fault = engineFault(output)) throw *fault;
    throw localError("the run block failed: " + errorLine(output));
  }

  // The form check took the name as an appliance's.
  std::string listedName;
  // A list that could not be read proves nothing, so only one that was read and lacks the name
  // fails the deploy.
  bool answeredList = true;
  try {
    // The -a also lists a container that has already exited, which is left to watchAppliance. The
    // anchors keep "velx-a" from matching "velx-ab".
    listedName = std::string(base::TrimSpace(limactl(
        ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^" + named + "$", "--format",
                        "{{.Names}}"}))));
  } catch (const std::exception&) {
    answeredList = false;
  }
  if (answeredList && listedName != named) {
    throw localError(base::Sprintf("the run block ended without starting the appliance %s: %s",
                                   named, errorLine(output)));
  }
  // If the engine can reach the server, the container's failure stands as it is. If not,
  // reachability is asked again: a reason that persists becomes network advice, while a cleared
  // one earns the container a second and last watch.
  if (std::optional<localError> failed = watchAppliance(ctx, named)) {
    if (a.engineCannotReach(ctx, s->APIBase).empty()) throw *failed;
    if (const std::string reason = a.engineCannotReach(ctx, s->APIBase); !reason.empty()) {
      throw engineLANAdviceGeneric(hostOf(s->APIBase), reason,
                                   !engineAppliances(ctx, false).others.empty());
    }
    if (std::optional<localError> again = watchAppliance(ctx, named)) throw *again;
  }
  remountLater(ctx);
  // Called for its side effect: it rewrites the appliances-here record so that it includes the new
  // container.
  appliancesHere(ctx);
  return base::OrderedJson{{"volume_id", id},
                           {"identity", base::OrderedJson(identity)},
                           {"output", output},
                           {"mount", base::OrderedJson(member(token, "mount"))}};
}

// The engine's stand-ins, for an EngineServices that is not the engine.
base::OrderedJson EngineServices::applianceDeploy(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceMove(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceStop(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceRemove(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

// During an account close, closeLocalCleanup catches this error, logs it and returns before
// removing appliances; the close itself goes on.
base::OrderedJson EngineServices::applianceList(const base::Context&) { throw unbuiltError(); }

base::OrderedJson EngineServices::applianceLogs(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
