// The mounts the user wants back after a restart (mounts.json) and the remount run that brings
// them back once the engine and its appliances are up.
#include <mutex>
#include <set>

#include "agent/agent.h"
#include "agent/kept_files.h"
#include "agent/local.h"
#include "agent/volumes.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The list names the volumes of one computer; anything far larger is no record.
constexpr std::size_t kWantedLimit = 4 << 20;

// The wanted-mounts lock: one for the process, as the file is one per user.
std::mutex& wantedLock() {
  static std::mutex mu;
  return mu;
}

// Whether the control plane says the volume is gone: its refusal with 404, or with "not found"
// in its text. A failure on this computer that says "not found" (a network path not found yet)
// is a failure to retry.
bool volumeGone(const std::exception& e) {
  const api::Error* refused = base::As<api::Error>(e);
  return refused && (refused->Status == 404 || base::Contains(refused->what(), "not found"));
}

}  // namespace

fs::path wantedMountsPath() { return paths::ConfigDir() / "mounts.json"; }

std::vector<wantedMount> VolumesServices::readWantedMounts() { return {}; }
void VolumesServices::rememberMount(std::int64_t, const std::string&) { throw unbuiltError(); }
void VolumesServices::forgetMount(std::int64_t, const std::string&) { throw unbuiltError(); }

std::vector<wantedMount> Volumes::readWantedMounts() {
  const std::optional<base::Json> doc = readKeptJSON(wantedMountsPath(), kWantedLimit);
  if (!doc || !doc->is_array()) return {};
  std::vector<wantedMount> out;
  for (const base::Json& row : *doc) {
    if (!row.is_object()) return {};
    out.push_back({base::JsonInt(row, "volume_id"), base::JsonText(row, "name")});
  }
  return out;
}

void writeWantedMounts(const std::vector<wantedMount>& rows) {
  std::string text = "null";
  if (!rows.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const wantedMount& m : rows) list.push_back({{"volume_id", m.VolumeID}, {"name", m.Name}});
    text = base::WriteJSON(list, {.indent = 2});
  }
  writeKeptQuietly(wantedMountsPath(), text);
}

void Volumes::rememberMount(std::int64_t volumeID, const std::string& name) {
  if (volumeID < 1 || name.empty()) return;
  std::lock_guard lock(wantedLock());
  std::vector<wantedMount> rows = readWantedMounts();
  for (const wantedMount& m : rows) {
    if (m.VolumeID == volumeID) return;
  }
  rows.push_back({volumeID, name});
  writeWantedMounts(rows);
}

void Volumes::forgetMount(std::int64_t volumeID, const std::string& name) {
  std::lock_guard lock(wantedLock());
  std::vector<wantedMount> rows = readWantedMounts();
  std::erase_if(rows, [&](const wantedMount& m) {
    return (volumeID >= 1 && m.VolumeID == volumeID) || (!name.empty() && m.Name == name);
  });
  writeWantedMounts(rows);
}

bool Volumes::seedWantedMounts() {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) return false;
  base::Json listed;
  try {
    listed = s->Client->Get("/v1/volumes");
  } catch (const std::exception&) {
    return false;
  }
  std::map<std::string, std::int64_t> ids;
  if (listed.is_array()) {
    for (const base::Json& v : listed) ids[base::JsonText(v, "name")] = base::JsonInt(v, "id");
  }
  std::vector<wantedMount> rows;
  for (const base::Json& row : mountState()) {
    const std::string name = mountName(row);
    if (auto it = ids.find(name); it != ids.end()) rows.push_back({it->second, name});
  }
  std::lock_guard lock(wantedLock());
  // A file written meanwhile (an attach or detach of the user's) is kept as it is.
  std::error_code ec;
  if (!fs::exists(wantedMountsPath(), ec)) writeWantedMounts(rows);
  return true;
}

void Volumes::restoreMounts(const base::Context& ctx) {
  // Elapsed time, so a wall clock that is set (as at start-up) neither ends nor stretches the run.
  const auto end = a.clock.Steady() + a.settings.remountRun;
  bool seeded = false;
  std::set<std::int64_t> givenUp;
  while (a.clock.Steady() < end) {
    if (!base::SleepFor(ctx, a.settings.remountPass)) return;
    if (!seeded && !fs::exists(wantedMountsPath()) && !seedWantedMounts()) continue;
    const std::vector<wantedMount> wanted = readWantedMounts();
    if (wanted.empty()) return;
    seeded = true;

    bool running = false;
    if (a.current()) {
      try {
        const base::OrderedJson status = a.engine->vmStatus(ctx);
        running = status.is_object() && status.value("status", "") == "Running";
      } catch (const std::exception&) {
      }
    }
    if (!running) continue;

    std::set<std::string> present;
    for (const base::Json& row : mountState()) present.insert(mountName(row));
    int failures = 0;
    for (const wantedMount& m : wanted) {
      if (present.contains(m.Name) || givenUp.contains(m.VolumeID)) continue;
      try {
        mountAttach(ctx, base::Json{{"volume_id", m.VolumeID}});
        a.PublishMounts();
      } catch (const std::exception& e) {
        if (base::As<adminStepError>(e)) {
          givenUp.insert(m.VolumeID);
        } else if (volumeGone(e)) {
          forgetMount(m.VolumeID, m.Name);
        } else {
          ++failures;
        }
      }
    }
    if (failures == 0) return;
  }
}

}  // namespace velx::agent
