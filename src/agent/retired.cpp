/*
 * Keeps a per-user record of retired containers and finds refused encryption keys in appliance
 * logs. Each change reads the whole file, edits the map and writes it back under one process-wide
 * lock, while lookups take the same lock and read the file anew, so nothing is cached. The log
 * search is separate from the record: Volumes fetches the latest lines from the engine and
 * keyRefusedIn judges the text.
 */
#include "agent/retired.h"

#include <mutex>

#include "agent/agent.h"
#include "agent/engine.h"
#include "agent/volumes.h"
#include "base/strings.h"

#include "base/files.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The record holds a few entries per volume of this computer; anything far larger is no record.
constexpr std::size_t kRetiredLimit = 4 << 20;

// The retired lock: one for the process, as the record is one per user.
std::mutex& retiredLock() {
  static std::mutex mu;
  return mu;
}

using retiredMap = std::map<std::string, retiredRecord>;

// A file that is missing, too large or malformed reads as an empty record. The caller must hold
// the lock, as this does not take it.
retiredMap readRetired() {
  retiredMap out;
  base::Json doc;
  try {
    doc = base::ParseJSON(base::ReadFileLimit(retiredPath(), kRetiredLimit));
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_object()) return out;
  for (const auto& [name, entry] : doc.items()) {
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

// Failures are swallowed, so callers are not told whether the change was saved.
void writeRetired(const retiredMap& record) {
  const fs::path path = retiredPath();
  try {
    base::MkdirAll(path.parent_path(), 0700);
  } catch (const std::exception&) {
    return;
  }
  base::OrderedJson doc = base::OrderedJson::object();
  for (const auto& [name, r] : record) {
    doc[name] = {{"when", r.When},
                 {"volume_id", r.VolumeID},
                 {"volume", r.Volume},
                 {"stopped_at", r.StoppedAt}};
  }
  try {
    base::WriteFileThroughTmp(path, base::WriteJSON(doc, {.indent = 2}), 0600);
  } catch (const std::exception&) {
  }
}

}  // namespace

fs::path retiredPath() { return paths::ConfigDir() / "retired.json"; }

void rememberRetired(const std::string& container, const retiredRecord& rec) {
  std::lock_guard lock(retiredLock());
  retiredMap record = readRetired();
  record[container] = rec;
  writeRetired(record);
}

void forgetRetired(const std::string& container) {
  std::lock_guard lock(retiredLock());
  retiredMap record = readRetired();
  // A container that is not recorded leaves the file untouched.
  if (record.erase(container) == 0) return;
  writeRetired(record);
}

std::optional<retiredRecord> retiredRecorded(const std::string& container) {
  std::lock_guard lock(retiredLock());
  retiredMap record = readRetired();
  auto it = record.find(container);
  if (it == record.end()) return std::nullopt;
  return it->second;
}

// Reads from the newest line back, so the latest verdict counts: a key verified after a refusal
// cancels it, and a refusal after a verified key stands.
keyRefusal keyRefusedIn(std::string_view log) {
  const std::vector<std::string> lines = base::Split(log, "\n");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (base::Contains(*line, "encryption key verified")) return {};
    if (!base::Contains(*line, "NOT the key volume")) continue;
    keyRefusal found{"", true};
    if (const std::size_t at = line->find("fingerprint "); at != std::string::npos) {
      // 12 is the length of "fingerprint " with its blank. The first word after it is taken
      // without surrounding punctuation; if there is none, the refusal is still reported, with an
      // empty fingerprint.
      const std::vector<std::string> words = base::Fields(std::string_view(*line).substr(at + 12));
      if (!words.empty()) found.fingerprint = std::string(base::Trim(words[0], ").,"));
    }
    return found;
  }
  return {};
}

keyRefusal Volumes::keyRefusedInLog(const base::Context& ctx, const std::string& container) {
  // Only a valid appliance name may reach the docker command.
  if (!isApplianceName(container)) return {};
  try {
    return keyRefusedIn(
        a.engine->limactl(ctx, shellCall({"docker", "logs", "--tail", "80", container})));
  } catch (const std::exception&) {
    // An unreadable log gives the same answer as one without a refusal.
    return {};
  }
}

}  // namespace velx::agent
