/*
 * Finds appliance containers still running here whose volume has moved to another computer, then
 * unmounts, stops and sometimes removes them. A throttled sweep checks each candidate against the
 * engine, the control plane and the appliance's own report, and passes at most one on to be
 * retired. What could not be removed is written to a JSON record on disk, which later sweeps
 * consult so that they pass it over. Access to that record is serialised by one process-wide
 * mutex. A separate part reads a container's log for a refused encryption key.
 */
#include "agent/engine/retired.h"

#include <mutex>

#include "agent/engine/engine.h"
#include "agent/server/kept_files.h"
#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The record holds a few entries per volume of this computer; anything far larger is no record.
constexpr std::size_t kRetiredLimit = 4 << 20;

// The retired lock: one for the process, as the record is one per user.
std::mutex& retiredLock() {
  // Built on first use, which C++ makes thread-safe. It is not recursive, and readRetired and
  // writeRetired do not take it: their callers must already hold it.
  static std::mutex mu;
  return mu;
}

using RetiredMap = std::map<std::string, retiredRecord>;

RetiredMap readRetired() {
  RetiredMap out;
  const std::optional<base::Json> doc = readKeptJSON(retiredPath(), kRetiredLimit);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [name, entry] : doc->items()) {
    // A typed reader refuses a record whose entries are not objects of these members.
    if (!entry.is_object()) return {};
    retiredRecord r;
    r.When = base::JsonText(entry, "when");
    r.VolumeID = base::JsonInt(entry, "volume_id");
    r.Volume = base::JsonText(entry, "volume");
    r.StoppedAt = base::JsonText(entry, "stopped_at");
    out.emplace(name, std::move(r));
  }
  return out;
}

void writeRetired(const RetiredMap& record) {
  // Members keep the order written below, and the map hands out containers sorted by name, so
  // equal records give equal text.
  base::OrderedJson doc = base::OrderedJson::object();
  for (const auto& [name, r] : record) {
    doc[name] = {{"when", r.When},
                 {"volume_id", r.VolumeID},
                 {"volume", r.Volume},
                 {"stopped_at", r.StoppedAt}};
  }
  writeKeptQuietly(retiredPath(), base::WriteJSON(doc, {.indent = 2}));
}

// Docker's grace for the stop of an appliance that moved away: it serves nothing here.
constexpr std::string_view kRetiredStopGrace = "60";

// The first volume of the listing that names the container as its appliance's.
const base::Json* volumeNaming(const base::Json& listed, const std::string& container) {
  if (!listed.is_array()) return nullptr;
  for (const base::Json& v : listed) {
    if (base::JsonText(base::ObjectOrEmpty(v, "appliance"), "container") == container) return &v;
  }
  return nullptr;
}

// Compares the whole key text. A missing list, or one that is not an array, answers false, which
// sweepOnce takes as no longer a peer.
bool peerOf(const base::Json& record, const std::string& key) {
  const base::Json& state = base::ObjectOrEmpty(record, "state");
  const auto peers = state.find("peer_pubkeys");
  if (peers == state.end() || !peers->is_array()) return false;
  for (const base::Json& p : *peers) {
    if (p.is_string() && p.get<std::string>() == key) return true;
  }
  return false;
}

}  // namespace

fs::path retiredPath() { return paths::ConfigDir() / "retired.json"; }

void rememberRetired(const std::string& container, const retiredRecord& rec) {
  std::lock_guard lock(retiredLock());
  RetiredMap record = readRetired();
  record[container] = rec;
  writeRetired(record);
}

void forgetRetired(const std::string& container) {
  std::lock_guard lock(retiredLock());
  RetiredMap record = readRetired();
  if (record.erase(container) == 0) return;
  writeRetired(record);
}

std::optional<retiredRecord> retiredRecorded(const std::string& container) {
  std::lock_guard lock(retiredLock());
  RetiredMap record = readRetired();
  auto it = record.find(container);
  if (it == record.end()) return std::nullopt;
  return it->second;
}

// Splits at the first "=", so "A=b=c" gives A the value "b=c". Lines without "=" are skipped, and
// a repeated name keeps its last value.
std::map<std::string, std::string> parseKV(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

void Volumes::retiredSweep(const base::Context& ctx) {
  const auto now = a.clock.Steady();
  if (sweptAt && now - *sweptAt < a.settings.retiredSweepEvery) return;
  // Set before the work, so a sweep that fails also waits the full interval before the next try.
  sweptAt = now;
  // Silent: a failure ends the sweep or passes a container over, and a later sweep tries again.
  try {
    sweepOnce(ctx);
  } catch (const std::exception&) {
  }
}

// Goes through the running appliances and drops a candidate at the first check it does not pass.
// The questions put to the control plane come after the local ones, and the method ends after the
// first container it retires, leaving others to later sweeps.
void Volumes::sweepOnce(const base::Context& ctx) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) return;
  // The checks below run docker inside the engine, so there is nothing to ask unless it is
  // running.
  const base::OrderedJson engine = a.engine->vmStatus(ctx);
  if (!engine.is_object() || !engine.value("exists", false) ||
      engine.value("status", "") != "Running") {
    return;
  }
  const std::string running = a.engine->look(
      ctx, shellCall({"docker", "ps", "--filter", "name=^velx-", "--format", "{{.Names}}"}));

  std::optional<base::Json> listed;  // GET /v1/volumes, once per sweep
  for (const std::string& container : base::Fields(running)) {
    if (!isApplianceName(container)) continue;
    const std::optional<std::string> when = a.engine->applianceRetired(ctx, container);
    // A recorded container was already handled by an earlier sweep, so it is not announced and
    // stopped again.
    if (!when || retiredRecorded(container)) continue;
    // The appliance's own WireGuard public key, compared below with the peers the control plane
    // lists for the volume.
    std::string key;
    try {
      key = base::TrimSpace(a.engine->limactl(
          ctx, shellCall({"docker", "exec", container, "wg", "show", "wg0", "public-key"})));
    } catch (const std::exception&) {
      continue;
    }
    // Fetched when the first candidate needs it. A failure here is not caught in the loop, so it
    // ends the whole sweep.
    if (!listed) listed = s->Client->Get("/v1/volumes");
    const base::Json* volume = volumeNaming(*listed, container);
    if (!volume) continue;
    const std::int64_t id = base::JsonInt(*volume, "id");
    const std::string name = base::JsonText(*volume, "name");
    if (!isPlainName(name)) continue;  // only such a name goes into the dispatch command
    base::Json record;
    try {
      record = s->Client->Get("/v1/volumes/" + std::to_string(id) + "/appliance",
                              {{"os", {"windows"}}});
    } catch (const std::exception&) {
      continue;
    }
    // The control plane still counts it as a peer of the volume.
    if (peerOf(record, key)) continue;

    // Stays false when the report cannot be read: the container is then stopped but kept, along
    // with its cache.
    bool clean = false;
    try {
      std::map<std::string, std::string> report = parseKV(a.engine->limactl(
          ctx, shellCall({"docker", "exec", "-e", "SSH_ORIGINAL_COMMAND=retire-status " + name,
                          container, "/root/velx-remote-dispatch.sh"})));
      // A name missing from the report reads as empty text, which fails both tests, so an
      // incomplete report leaves the appliance running.
      if (report["DIRTY_BLOCKS"] != "0" || report["COHERENT"] != "yes") {
        a.Publish("appliance.progress",
                  {{"volume_id", id},
                   {"message", base::Sprintf("%s moved away but its appliance here still holds %s "
                                             "blocks to upload (cache coherent: %s): left running "
                                             "until they are gone",
                                             name, report["DIRTY_BLOCKS"], report["COHERENT"])}});
        continue;
      }
      clean = true;
    } catch (const std::exception&) {
      // The agent stopping is no failed report: nothing is retired then.
      if (ctx.Done()) return;
    }
    retire(ctx, container, {*when, id, name, ""}, clean);
    return;
  }
}

// Each engine step has its own catch, so a failed unmount does not prevent the stop. With clean
// false, the container and its state volume stay on this computer and the record is written
// instead.
void Volumes::retire(const base::Context& ctx, const std::string& container, retiredRecord rec,
                     bool clean) {
  a.Publish("appliance.progress",
            {{"volume_id", rec.VolumeID},
             {"message", rec.Volume + " now runs on another computer: unmounting it here and "
                                      "stopping the idle appliance"}});
  try {
    (void)mountDetach(ctx, {{"volume_id", rec.VolumeID}, {"name", rec.Volume}});
    forgetMount(rec.VolumeID, rec.Volume);
  } catch (const std::exception&) {
  }
  try {
    (void)a.engine->limactl(
        ctx, shellCall({"docker", "stop", "-t", std::string(kRetiredStopGrace), container}));
  } catch (const std::exception&) {
  }

  bool removed = false;
  if (clean) {
    // Has to be read before the container is removed, because the inspection needs the container
    // to exist.
    std::string stateVolume;
    try {
      stateVolume = base::TrimSpace(a.engine->limactl(
          ctx, shellCall({"docker", "inspect", "-f",
                          R"({{range .Mounts}}{{if eq .Destination "/var/lib/velx"}}{{.Name}}{{end}}{{end}})",
                          container})));
    } catch (const std::exception&) {
    }
    // Without a force flag, docker refuses to remove a running container. If the stop above
    // failed, this fails too and the container is recorded below.
    try {
      (void)a.engine->limactl(ctx, shellCall({"docker", "rm", container}));
      removed = true;
    } catch (const std::exception&) {
    }
    if (removed) {
      // The name comes from the engine: only a whole appliance-style name is removed.
      if (isApplianceName(stateVolume)) {
        // Comes after the container's removal, as docker refuses to delete a volume that a
        // container still uses. A failure leaves the volume behind and changes nothing else.
        try {
          (void)a.engine->limactl(ctx, shellCall({"docker", "volume", "rm", stateVolume}));
        } catch (const std::exception&) {
        }
      }
      // Clears an entry an earlier retirement may have left under the same name.
      forgetRetired(container);
      a.Publish("appliance.progress",
                {{"volume_id", rec.VolumeID},
                 {"message", rec.Volume + ": its appliance and local cache were removed from this "
                                          "computer (everything is in the vault)"}});
    }
  }
  if (!removed) {
    rec.StoppedAt = base::FormatRFC3339(a.clock.Now());
    rememberRetired(container, rec);
  }
  a.Publish("appliance.moved",
            {{"volume_id", rec.VolumeID}, {"container", container}, {"retired_at", rec.When}});
  const std::optional<std::vector<std::string>> here = a.engine->appliancesHere(ctx);
  // Idle handling is armed on a list known to be empty; an absent answer does not count as empty.
  if (here && here->empty()) a.engine->armIdle();
}

// Reads from the newest line back, so the latest verdict wins: a verification logged after a
// refusal gives an empty result.
KeyRefusal keyRefusedIn(std::string_view log) {
  const std::vector<std::string> lines = base::Split(log, "\n");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (base::Contains(*line, "encryption key verified")) return {};
    if (!base::Contains(*line, "NOT the key volume")) continue;
    KeyRefusal found{"", true};
    if (const std::size_t at = line->find("fingerprint "); at != std::string::npos) {
      // 12 is the length of "fingerprint " with its blank. From "(fingerprint ab12)." the first
      // word is "ab12).", trimmed to "ab12". Without a fingerprint the refusal is still reported,
      // with empty text.
      const std::vector<std::string> words = base::Fields(std::string_view(*line).substr(at + 12));
      if (!words.empty()) found.fingerprint = std::string(base::Trim(words[0], ").,"));
    }
    return found;
  }
  return {};
}

// A log that cannot be read gives the same empty result as a log without a refusal.
KeyRefusal Volumes::keyRefusedInLog(const base::Context& ctx, const std::string& container) {
  if (!isApplianceName(container)) return {};
  try {
    return keyRefusedIn(
        a.engine->limactl(ctx, shellCall({"docker", "logs", "--tail", "80", container})));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace velx::agent
