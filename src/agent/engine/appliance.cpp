// The appliance containers here: the deploy (with its check of a container already here), the
// ownership refusal and the one-iSCSI-volume refusal; the move of a volume's appliance from
// another computer, the stop, the removal, the list of the account's containers and one
// container's log.
#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <optional>
#include <set>

#include "agent/engine/engine.h"
#include "agent/engine/engine_reach.h"
#include "agent/engine/net_watch.h"
#include "agent/engine/retired.h"
#include "agent/engine/run_block.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "hw/hw.h"

namespace velx::agent {
namespace {

// Cache sizes come in these units and are compared in bytes: 2048 of them are 2147483648 bytes,
// already past a 32-bit integer.
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The log lines appliance.logs answers when none are asked for.
constexpr std::int64_t kLogLines = 60;

// The container port an iSCSI appliance publishes.
constexpr std::string_view kISCSIPublished = "->3260/tcp";

std::string volumePath(std::int64_t id) { return "/v1/volumes/" + std::to_string(id); }

// A name from the control plane; one that is not an appliance's counts as none.
std::string applianceNameIn(const base::Json& identity, std::string_view key) {
  // The names end up in docker commands and in a root script, so this form check stands between
  // the server's answer and those command lines.
  std::string name = base::JsonText(identity, key);
  return isApplianceName(name) ? name : "";
}

// "[1445 2049]", as the log shows a list of ports.
std::string portList(const std::vector<int>& ports) {
  std::vector<std::string> texts;
  for (int p : ports) texts.push_back(std::to_string(p));
  return "[" + base::Join(texts, " ") + "]";
}

// The engine path of the certificate-authority mount in the words a run block runs (its
// comments are not among them), or "".
std::string caMountIn(const std::vector<std::vector<std::string>>& lines) {
  // Option and value are separate words of a line, so the words are joined by blanks before
  // matching. "-v /etc/velx/ca-a1.pem:/etc/velx/ca.pem" gives "/etc/velx/ca-a1.pem"; the first
  // line that matches decides.
  static const RE2 mount(R"(-v (/etc/velx/ca-[A-Za-z0-9._-]+\.pem):/etc/velx/ca\.pem)");
  std::string path;
  for (const std::vector<std::string>& words : lines) {
    if (RE2::PartialMatch(base::Join(words, " "), mount, &path)) return path;
  }
  return "";
}

// The container parameter of the per-container methods, which must be an appliance's name.
std::string containerParam(const base::Json& params) {
  std::string container = base::JsonText(params, "container");
  if (!isApplianceName(container)) throw paramError("container must be a velx-* name");
  return container;
}

// The root script that prints each container's marker line and then its status file.
std::string statusScript(const std::vector<std::string>& names) {
  // The names stand unquoted in the loop's list, so callers must pass only names that
  // isApplianceName accepts. The marker is printed even when the status file cannot be read, which
  // keeps the next file from being credited to the wrong container, and the closing "true" keeps
  // one stopped container from failing the whole script.
  return "for c in " + base::Join(names, " ") +
         "; do echo \"VELX-APPLIANCE $c\"; docker exec \"$c\" cat /var/lib/velx/status "
         "2>/dev/null; done; true";
}

// A decimal integer with an optional sign, the whole text; nullopt otherwise.
std::optional<std::int64_t> decimalInt(std::string_view text) {
  // std::from_chars takes a minus but not a plus, so the plus is removed by hand. A number too
  // large for 64 bits or followed by other characters gives nullopt, not a cut value.
  if (base::HasPrefix(text, "+")) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// A deploy's hold of its volume: waits while another deploy of the volume runs (or until ctx
// ends, which is thrown), and lets the next one go when it ends.
class Engine::DeployTurn {
 public:
  DeployTurn(Engine& e, const base::Context& ctx, std::int64_t volumeID) : m_e(e), m_id(volumeID) {
    // The callback takes the mutex before it notifies, so a cancellation cannot slip in between
    // the waiter's check and its sleep. The registration is declared before the lock and therefore
    // destroyed after it, when a callback that waits for the mutex can get it.
    const base::CancelRegistration wake = ctx.OnCancel([&e] {
      std::lock_guard lock(e.deployMu);
      e.deployDone.notify_all();
    });
    std::unique_lock lock(e.deployMu);
    e.deployDone.wait(lock, [&] { return ctx.Done() || !e.deploying.contains(volumeID); });
    // This throws before the volume is marked. A constructor that throws gets no destructor call,
    // so a mark set earlier would block the volume's later deploys for good.
    ctx.Check();
    e.deploying.insert(volumeID);
  }
  ~DeployTurn() {
    std::lock_guard lock(m_e.deployMu);
    m_e.deploying.erase(m_id);
    // Waiters for different volumes share one condition variable, so waking a single one could
    // wake the wrong one.
    m_e.deployDone.notify_all();
  }
  DeployTurn(const DeployTurn&) = delete;
  DeployTurn& operator=(const DeployTurn&) = delete;

 private:
  Engine& m_e;
  std::int64_t m_id;
};

// Reads the output of statusScript line by line: a marker line sets the current container, and a
// key line after it belongs to that container. Containers without a usable value are left out of
// the map, and key lines before the first marker are ignored.
std::map<std::string, std::string> parseOfflineSince(std::string_view output) {
  constexpr std::string_view marker = "VELX-APPLIANCE ";
  constexpr std::string_view key = "OFFLINE_SINCE_EPOCH=";
  // The latest second a time point holds; an appliance's later value is not a moment.
  const std::int64_t latest =
      std::chrono::duration_cast<std::chrono::seconds>(base::TimePoint::max().time_since_epoch())
          .count();
  std::map<std::string, std::string> since;
  std::string current;
  for (const std::string& raw : base::Split(output, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, marker) && line.size() > marker.size()) {
      current = std::string(line.substr(marker.size()));
      continue;
    }
    if (current.empty() || !base::HasPrefix(line, key)) continue;
    const std::optional<std::int64_t> secs = decimalInt(line.substr(key.size()));
    // Zero, a negative number and text that is no number all mean that no moment is recorded. When
    // a container has the key twice, the later usable value wins.
    if (secs && *secs > 0 && *secs <= latest) {
      since[current] = base::FormatRFC3339(base::TimePoint(std::chrono::seconds(*secs)));
    }
  }
  return since;
}

// Builds the error but does not throw it, so the caller decides. A kind other than the three known
// ones, the empty one included, is shown as "another computer".
localError applianceElsewhereSilent(std::string_view kind) {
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

// Each line is "name, tab, ports". The match is on the container's side of the mapping, so
// ":3261->3260/tcp" counts whatever the host port is. An empty own leaves no container out, and
// the first match in listing order is returned.
std::string otherISCSIContainer(std::string_view listing, std::string_view own) {
  for (const std::string& raw : base::Split(listing, "\n")) {
    const std::vector<std::string> fields = base::SplitN(base::TrimSpace(raw), "\t", 2);
    if (fields.size() != 2 || !base::HasPrefix(fields[0], "velx-") || fields[0] == own) continue;
    if (base::Contains(fields[1], kISCSIPublished)) return fields[0];
  }
  return "";
}

// Every failure, a refused request as well as a broken connection, comes back as nullopt, so
// callers cannot tell "no record" from "could not ask" and go on without a container name.
std::optional<base::Json> Engine::applianceRecord(const Session& s, std::int64_t volumeID) {
  try {
    return s.Client->Get(volumePath(volumeID) + "/appliance", {{"os", {"windows"}}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Ownership has to be proven: when nobody is signed in or the account's bucket is not known, the
// container is refused as well. Call it before a change to a container that a caller named.
void Engine::mustOwn(const base::Context& ctx, const std::string& container) {
  const std::string bucket = a.current() ? a.volumes->accountBucket(ctx) : "";
  if (!bucket.empty() && a.volumes->ownedBy(ctx, container, bucket)) return;
  throw localError(base::Sprintf(
      "%s does not belong to the account this app is signed in to (or is not on this computer); "
      "it was not touched",
      container));
}

// Refuses only on a positive finding. When the volume's status or the container list cannot be
// had, it returns and the deploy goes on. It runs before the token request so that a refusal costs
// no enrolment token.
void Engine::iscsiBusyRefusal(const base::Context& ctx, const Session& s, std::int64_t volumeID,
                              const std::string& own) {
  base::Json st;
  try {
    st = s.Client->Get(volumePath(volumeID) + "/status");
  } catch (const std::exception&) {
    return;
  }
  if (!base::Contains(base::JsonText(base::JsonMember(st, "volume"), "presentation_type"), "iscsi")) return;
  std::string listing;
  try {
    listing = look(ctx, shellCall({"docker", "ps", "--format", "{{.Names}}\t{{.Ports}}"}));
  } catch (const std::exception&) {
    return;
  }
  const std::string other = otherISCSIContainer(listing, own);
  if (other.empty()) return;
  const std::string bucket = a.volumes->accountBucket(ctx);
  // The other volume is named only when this account owns it; another account's volume is
  // mentioned without its name.
  const std::string shown = !bucket.empty() && a.volumes->ownedBy(ctx, other, bucket)
                                ? "the iSCSI volume " + std::string(base::TrimPrefix(other, "velx-"))
                                : "an iSCSI volume of another account";
  throw paramError(base::Sprintf(
      "this computer already runs an appliance for %s, and one computer serves one iSCSI volume "
      "at a time. Stop that appliance first, or run this volume on another computer. SMB and NFS "
      "volumes have no such limit.",
      shown));
}

// Runs the lines one after the other and gathers their output, standard error included. As in a
// shell script, the exit code of the last line decides: codes 1, 0, 0 are a success. A line that
// could not be started is remembered apart, since a later line overwrites lastExit. An empty list
// of lines also counts as a success.
Engine::BlockRun Engine::runBlock(const base::Context& ctx,
                                  const std::vector<std::vector<std::string>>& lines) {
  BlockRun run;
  bool started = true;
  int lastExit = 0;
  for (const std::vector<std::string>& words : lines) {
    // The first word is the program's own name, which limactlRun does not take, so every line must
    // hold at least one word.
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
      run.output += std::string(e.what()) + "\n";
      started = false;
      lastExit = -1;
    }
    // A cancelled context ends the block here by an exception, so the lines that are left do not
    // start.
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
    // deployOnce gives nullopt only on its path without rebuild, so setting the flag bounds this
    // loop at two rounds. The volume's turn is released between them, and another deploy that
    // waits may run first.
    if (std::optional<base::OrderedJson> answer = deployOnce(ctx, p)) return *answer;
    p["rebuild"] = true;
  }
}

// One attempt at a deploy. It settles what is already here, checks for an iSCSI conflict, the
// hardware and the ports, then asks for a token, runs its block and watches the new appliance. The
// checks that can refuse without the token's answer come before it. A nullopt result asks the
// caller to start over as a rebuild.
std::optional<base::OrderedJson> Engine::deployOnce(const base::Context& ctx,
                                                    const base::Json& p) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(p, "volume_id");
  if (id < 1) throw paramError("volume_id is required");

  // The container looks and the clearing below run inside the VM, so it has to be up first.
  const vmInfo v = status(ctx);
  if (!v.Exists || v.Status != "Running") vmPrepare(ctx, base::Json::object());

  // One deploy of a volume at a time, from before its appliance record is read until its answer:
  // the one-time enrolment token of a second deploy at once would be spent on a Docker conflict.
  const DeployTurn turn(*this, ctx, id);

  bool rebuild = base::JsonFlag(p, "rebuild");
  std::string container;
  // applianceMove sets cleared_here when it has dealt with the old container itself, so nothing is
  // cleared twice.
  if (rebuild && !base::JsonFlag(p, "cleared_here")) {
    if (const std::optional<base::Json> rec = applianceRecord(*s, id)) {
      container = applianceNameIn(base::JsonMember(*rec, "identity"), "container");
      if (!container.empty()) clearForRebuild(ctx, id, container);
    }
  }
  if (!rebuild) {
    if (const std::optional<base::Json> rec = applianceRecord(*s, id)) {
      a.volumes->keyNeeded(ctx, *s, id, *rec, false);
      const base::Json& identity = base::JsonMember(*rec, "identity");
      container = applianceNameIn(identity, "container");
      if (!container.empty()) {
        base::OrderedJson answer;
        // An existing appliance can settle the request by itself: answered returns what the call
        // filled in, startOver becomes the nullopt that applianceDeploy turns into a rebuild, and
        // goOn continues with the steps below.
        switch (existingAppliance(ctx, *s, id, *rec, container, rebuild, answer)) {
          case ExistingOutcome::answered:
            return answer;
          case ExistingOutcome::startOver:
            return std::nullopt;
          case ExistingOutcome::goOn:
            break;
        }
      }
    }
  }

  iscsiBusyRefusal(ctx, *s, id, container);

  const std::int64_t cacheMB = base::JsonInt(p, "cache_mb");
  // A cache too large to count in bytes needs as much as any: the check caps it at the disk.
  std::int64_t need = 0;
  if (cacheMB > 0) {
    // The division keeps the product from overflowing: the largest cache that is multiplied is
    // 8796093022207, and anything above it is set to the largest 64-bit value.
    need = cacheMB > std::numeric_limits<std::int64_t>::max() / kMiB
               ? std::numeric_limits<std::int64_t>::max()
               : cacheMB * kMiB;
  }
  // Without a cache size the volume's full size is the need. If it cannot be read, need stays 0
  // and the hardware check works with that, so a failed request alone does not stop the deploy.
  if (cacheMB <= 0) {
    try {
      need = base::JsonInt(s->Client->Get(volumePath(id)), "size_bytes");
    } catch (const std::exception&) {
    }
  }
  const hwStatus hs = hwStatusFor(ctx, container, need);
  if (!hs.CanCreate) throw localError(hs.Refusal ? hs.Refusal->Message : "");

  base::Json body = {{"host_os", "windows"}, {"rebuild", rebuild}};
  // When the check is skipped, the figures are left out of the request altogether instead of being
  // sent as unchecked values.
  if (!hardwareCheckSkipped()) {
    body["hardware"] = {{"cpus", hs.HostCPUs},
                        {"mem_gib", hs.HostMemGiB},
                        {"vm_cpus", hs.VMCPUs},
                        {"vm_mem_gib", hs.VMMemGiB},
                        {"running", hs.Running}};
  }
  if (cacheMB > 0) body["cache_mb"] = cacheMB;
  if (base::JsonFlag(p, "force")) body["force"] = true;

  // The name is still empty after a move, on a first deploy or when the record could not be read.
  // It is asked for once more because the port list below needs to know which container is this
  // volume's own.
  if (container.empty()) {
    if (const std::optional<base::Json> rec = applianceRecord(*s, id)) {
      container = applianceNameIn(base::JsonMember(*rec, "identity"), "container");
    }
  }

  std::vector<int> foreign;
  std::string listing;
  // A failed listing is kept apart from an empty one: without a listing no taken_ports are sent,
  // while an empty one still leads to the look for other programs' ports.
  bool listed = true;
  try {
    listing = look(ctx, shellCall({"docker", "ps", "--format", "{{.Names}}\t{{.Ports}}"}));
  } catch (const std::exception&) {
    listed = false;
  }
  if (listed) {
    std::vector<int> taken = hw::TakenPorts(listing, container);
    const ForwardedPorts forwarded = vmForwardedPorts(ctx);
    // Without the VM's forwarded ports, a port the VM itself holds on this computer would look
    // like another program's, so the foreign ports are looked for only when that list is known.
    if (forwarded.known) {
      std::set<int> skip = forwarded.ports;
      // The empty name leaves no container out, so this volume's own ports are skipped too and
      // foreign holds just what other programs use.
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
  const base::Json& identity = base::JsonMember(token, "identity");
  const std::string named = base::JsonText(identity, "container");
  // This refusal has to follow the token request, because only the answer's identity tells which
  // ports the appliance will use.
  foreignPortRefusal(ctx, named, identity, foreign);

  const std::string block = base::JsonText(token, "run_command");
  if (block.empty()) throw localError("the control plane returned no run command");
  const std::vector<std::vector<std::string>> lines = runBlockLines(block, named);

  if (const std::string caPath = caMountIn(lines); !caPath.empty()) {
    // A failure to put the certificate authority in place is only logged; the block still runs,
    // and its own result decides.
    try {
      engineCAEnsure(ctx, s.get(), caPath);
    } catch (const std::exception& e) {
      a.log.Printf("engine CA %s: %v", caPath, e);
    }
  }
  a.Publish("appliance.progress",
            {{"volume_id", id}, {"message", "starting the appliance in the Velx VM"}});

  const BlockRun ran = runBlock(ctx, lines);
  const std::string& output = ran.output;
  if (!ran.ok) {
    // A known engine fault found in the output is thrown as its own error type; other failures
    // carry a line picked from the output.
    if (std::optional<engineFaultError> fault = engineFault(output)) throw *fault;
    throw localError("the run block failed: " + errorLine(output));
  }

  // The form check took the name as an appliance's.
  if (const std::optional<std::string> made = listedAs(ctx, named); made && *made != named) {
    throw localError(base::Sprintf("the run block ended without starting the appliance %s: %s",
                                   named, errorLine(output)));
  }
  if (std::optional<localError> failed = watchAppliance(ctx, named)) {
    if (engineCannotReach(ctx, s->APIBase).empty()) throw *failed;
    if (const std::string reason = engineCannotReach(ctx, s->APIBase); !reason.empty()) {
      throw engineLANAdviceGeneric(hostOf(s->APIBase), reason,
                                   !engineAppliances(ctx, false).others.empty());
    }
    if (std::optional<localError> again = watchAppliance(ctx, named)) throw *again;
  }
  remountLater(ctx);
  appliancesHere(ctx);
  return base::OrderedJson{{"volume_id", id},
                           {"identity", base::OrderedJson(identity)},
                           {"output", output},
                           {"mount", base::OrderedJson(base::JsonMember(token, "mount"))}};
}

// Moves in an order that protects unsent writes: retire the appliance on the other computer, wait
// until it has nothing left to upload, disconnect it, remove a retired leftover here, and only
// then deploy as a rebuild. An exception at one step leaves the later ones undone.
base::OrderedJson Engine::applianceMove(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  if (id < 1) throw paramError("volume_id is required");

  const base::Json record = s->Client->Get(volumePath(id) + "/appliance", {{"os", {"windows"}}});
  const base::Json& identity = base::JsonMember(record, "identity");
  const std::string container = applianceNameIn(identity, "container");
  const std::string movedFrom = base::JsonText(record, "recorded_host_os");
  a.volumes->keyNeeded(ctx, *s, id, record, true);
  // With no connected appliance there is nothing that could be asked to retire, so the request
  // goes on as an ordinary deploy with the caller's own parameters.
  if (!base::JsonFlag(base::JsonMember(record, "state"), "connected")) return applianceDeploy(ctx, params);

  bool leftHere = false;
  // A failed look gives nullopt, which does not equal the name, so it counts as "not here". A
  // container that is here must be a retired one from an earlier move; a live one ends the call
  // before the other side is touched.
  if (!container.empty() && listedAs(ctx, container) == container) {
    if (!applianceRetired(ctx, container)) {
      throw localError("the appliance for this volume is already on this computer");
    }
    leftHere = true;
  }

  const auto progress = [&](const std::string& message) {
    a.Publish("appliance.progress", {{"volume_id", id}, {"message", message}});
  };
  progress(
      "asking the appliance on the other computer to stop: its last writes reach the vault first");
  bool answered = true;
  try {
    s->Client->Post(volumePath(id) + "/appliance/retire", base::Json::object());
  } catch (const std::exception& e) {
    const api::Error* refusal = base::As<api::Error>(e);
    // Only status 502 is read as "the other computer does not answer"; other errors pass through
    // unchanged. With force the move goes on without the confirmation, and what that computer had
    // not uploaded is given up.
    if (refusal == nullptr || refusal->Status != 502) throw;
    if (!base::JsonFlag(params, "force")) {
      throw localError(
          "the computer that runs this volume does not answer (off, asleep or offline), so its "
          "last writes cannot be confirmed in the vault and the volume stays there. Start that "
          "computer and move again. If it is gone for good, deploy the volume here with Rebuild: "
          "whatever it had not uploaded is then given up.");
    }
    answered = false;
  }
  if (answered) awaitRetirement(ctx, *s, id);

  progress("disconnecting the appliance on the other computer");
  // This comes after the wait because it cuts the old appliance off. If it throws, nothing on this
  // computer has been removed yet.
  s->Client->Post(volumePath(id) + "/appliance/disconnect", base::Json::object());

  if (leftHere) {
    progress("removing the appliance " + container + " left here when the volume moved away");
    forgetRetired(container);
    try {
      limactl(ctx, shellCall({"docker", "rm", "-f", container}));
    } catch (const std::exception& e) {
      // The other side is already disconnected at this point, so the message says how far the move
      // got and what is left to do by hand.
      throw localError(base::Sprintf(
          "the volume is stopped on the other computer, and the appliance %s left on this one "
          "could not be removed (%v): remove it (Remove), then Mount",
          container, e));
    }
    // Docker refuses to remove a volume that a container still uses, so the container has to go
    // first.
    if (const std::string stateVolume = applianceNameIn(identity, "state_volume");
        !stateVolume.empty()) {
      try {
        limactl(ctx, shellCall({"docker", "volume", "rm", stateVolume}));
      } catch (const std::exception&) {
        // A state volume left behind only takes room; the deploy makes its own.
      }
    }
  }

  base::Json rebuild = base::ObjectOrEmpty(params);
  // The rebuild flag keeps deployOnce from weighing the old record as an existing appliance, and
  // cleared_here keeps it from clearing a container that this method has already handled.
  rebuild["rebuild"] = true;
  rebuild["cleared_here"] = true;
  base::OrderedJson answer = applianceDeploy(ctx, rebuild);
  if (!answer.is_object()) answer = base::OrderedJson::object();
  answer["moved_from"] = movedFrom;
  answer["old_appliance_answered"] = answered;
  return answer;
}

// Three results: the name when a container has it, running or stopped; an empty text when none
// has; nullopt when docker could not be asked. Docker's name filter also matches parts of names,
// so without the anchors "velx-a" would find "velx-a-2" too.
std::optional<std::string> Engine::listedAs(const base::Context& ctx, const std::string& name) {
  try {
    return std::string(base::TrimSpace(look(
        ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^" + name + "$", "--format",
                        "{{.Names}}"}))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns only when the other appliance has confirmed that it is done; a refusal, the deadline and
// a cancelled context all throw. Failed requests are retried until the deadline, which is measured
// on the steady clock so that a change of the wall clock does not move it.
void Engine::awaitRetirement(const base::Context& ctx, const Session& s, std::int64_t volumeID) {
  const auto deadline = a.clock.Steady() + a.settings.moveRetireWait;
  for (;;) {
    std::optional<base::Json> progress;
    try {
      progress = s.Client->Get(volumePath(volumeID) + "/appliance/retire");
    } catch (const std::exception&) {
      // The next look asks again.
    }
    if (progress) {
      if (const std::string refused = base::JsonText(*progress, "refused"); !refused.empty()) {
        throw localError("the move stopped; the volume stays on the other computer: " + refused);
      }
      const base::Json& dirty = base::JsonMember(*progress, "dirty_blocks");
      const bool answering = base::JsonFlag(*progress, "answering");
      // All the conditions must hold in one and the same answer. The is_number test matters
      // because a missing block count is not a count of zero, and ending the wait on it could lose
      // writes.
      if (answering && base::JsonFlag(*progress, "retired") &&
          !base::JsonFlag(*progress, "mounted") && dirty.is_number() && base::JsonInt(dirty) == 0) {
        return;
      }
      if (answering && dirty.is_number() && base::JsonInt(dirty) > 0) {
        a.Publish("appliance.progress",
                  {{"volume_id", volumeID},
                   {"message", base::Sprintf("the other computer still has %d blocks to upload; "
                                             "its share stays up until nothing is left",
                                             base::JsonInt(dirty))}});
      }
    }
    // The deadline is tested after the look, so even a very short wait asks once, and an appliance
    // that finishes in the last poll is still accepted.
    if (a.clock.Steady() > deadline) {
      throw localError(
          "the appliance on the other computer has not finished stopping after an hour; try "
          "again later, or remove it there and deploy the volume here with Rebuild");
    }
    // A sleep that was cut short ends in an exception through Check when the context was
    // cancelled.
    if (!base::SleepFor(ctx, a.settings.moveRetirePoll)) ctx.Check();
  }
}

// Both tests throw, and ownership comes first, so another account's container is refused before
// its resize state is looked at. The action is a phrase such as "Stopping its appliance", handed
// on for the refusal.
void Engine::mayStop(const base::Context& ctx, const base::Json& params,
                     const std::string& container, const std::string& action) {
  mustOwn(ctx, container);
  if (std::optional<localError> refusal =
          a.volumes->resizeRefusal(ctx, params, "", container, nullptr, action)) {
    throw *refusal;
  }
}

void Engine::stopPatiently(const base::Context& ctx, const std::string& container) {
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(a.settings.applianceStopGrace);
  // Docker kills a container that has not stopped after 10 seconds by default, so the configured
  // grace is passed to let uploads finish. The cast drops parts of a second, and the call can
  // block for the whole grace.
  limactl(ctx, shellCall({"docker", "stop", "-t", std::to_string(grace.count()), container}));
}

base::OrderedJson Engine::applianceStop(const base::Context& ctx, const base::Json& params) {
  const std::string container = containerParam(params);
  mayStop(ctx, params, container, "Stopping its appliance");
  a.Publish("appliance.progress",
            {{"container", container},
             {"message", "stopping " + container + " (waiting for its uploads)"}});
  stopPatiently(ctx, container);
  return {{"stopped", container}};
}

base::OrderedJson Engine::applianceRemove(const base::Context& ctx, const base::Json& params) {
  const std::string container = containerParam(params);
  mayStop(ctx, params, container, "Removing its appliance");
  forgetRetired(container);
  // Ignoring a failed stop is acceptable because the removal below has no force flag: docker
  // refuses to remove a container that still runs, so its pending writes are not thrown away.
  try {
    stopPatiently(ctx, container);
  } catch (const std::exception&) {
    // It may have stopped already; the removal tells.
  }
  limactl(ctx, shellCall({"docker", "rm", container}));
  // The name comes from the caller, so one that is not in an appliance's form is ignored without
  // an error. If this last removal fails, the method throws although the container is already
  // gone.
  if (const std::string stateVolume = base::JsonText(params, "state_volume");
      isApplianceName(stateVolume)) {
    limactl(ctx, shellCall({"docker", "volume", "rm", stateVolume}));
  }
  return {{"removed", container}};
}

base::OrderedJson Engine::applianceList(const base::Context& ctx) {
  std::string listing;
  try {
    listing = look(ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^velx-", "--format",
                                   "{{.Names}}\t{{.Status}}\t{{.Image}}"}));
  } catch (const std::exception&) {
    // A listing that fails, for instance because the VM is not running, is answered as an empty
    // list and not as an error.
    return base::OrderedJson::array();
  }
  const std::string bucket = a.volumes->accountBucket(ctx);
  base::OrderedJson records = base::OrderedJson::array();
  std::vector<std::string> up;
  for (const std::string& line : base::Split(base::TrimSpace(listing), "\n")) {
    const std::vector<std::string> f = base::SplitN(line, "\t", 3);
    // A line without three fields, such as the empty one of an empty listing, is dropped before
    // its name is used, and so are the containers of other accounts.
    if (f.size() != 3 || !a.volumes->ownedBy(ctx, f[0], bucket)) continue;
    base::OrderedJson record = {{"container", f[0]}, {"status", f[1]}, {"image", f[2]}};
    // A retired container is left out of the offline question even when docker reports it as up;
    // only the other running ones go into that list.
    if (const std::optional<std::string> retiredAt = applianceRetired(ctx, f[0])) {
      record["retired"] = true;
      record["retired_at"] = *retiredAt;
      if (const std::optional<retiredRecord> kept = retiredRecorded(f[0])) {
        record["stopped_at"] = kept->StoppedAt;
      }
    } else if (base::HasPrefix(f[1], "Up")) {
      up.push_back(f[0]);
    }
    records.push_back(std::move(record));
  }
  const std::map<std::string, std::string> offline = appliancesOfflineSince(ctx, up);
  for (base::OrderedJson& record : records) {
    const auto it = offline.find(record["container"].get<std::string>());
    if (it != offline.end()) record["offline_since"] = it->second;
  }
  return records;
}

// Asks about all the containers in one script, so they share one call and one time limit. The
// result is a best effort: a container missing from the map has no known offline time, which does
// not prove that it is online.
std::map<std::string, std::string> Engine::appliancesOfflineSince(
    const base::Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> appliances;
  for (const std::string& name : names) {
    // This filter gives statusScript the precondition it needs for its unquoted names.
    if (isApplianceName(name)) appliances.push_back(name);
  }
  if (appliances.empty()) return {};
  auto [limited, cancel] = base::WithTimeout(ctx, a.settings.statusReadLimit);
  std::string output;
  try {
    output = limactl(limited, shellCall({"sudo", "sh", "-c", statusScript(appliances)}));
  } catch (const LimactlFailed& e) {
    // A failed run may have printed some status files already, so its output is parsed too. Other
    // exceptions leave the output empty and give an empty map.
    output = e.Output;
  } catch (const std::exception&) {
  }
  return parseOfflineSince(output);
}

base::OrderedJson Engine::applianceLogs(const base::Context& ctx, const base::Json& params) {
  const std::string container = containerParam(params);
  std::int64_t n = base::JsonInt(params, "lines");
  // A missing count, zero and a negative number all fall back to the default of 60 lines.
  if (n < 1) n = kLogLines;
  std::string log =
      look(ctx, shellCall({"docker", "logs", "--tail", std::to_string(n), container}));
  while (!log.empty() && log.back() == '\n') log.pop_back();
  // The trailing newlines are gone by now, so "a\nb\n" gives the two lines "a" and "b" without an
  // empty one at the end.
  return {{"container", container}, {"lines", base::Split(log, "\n")}};
}

}  // namespace velx::agent
