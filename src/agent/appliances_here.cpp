// The appliances-here record and the look that keeps it, and whether a container here moved
// away.
#include <algorithm>

#include "agent/agent.h"
#include "agent/engine.h"
#include "agent/kept_files.h"
#include "agent/retired.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// A list of container names; anything far larger is no record of ours.
constexpr std::size_t kRecordLimit = 1 << 20;

}  // namespace

fs::path appliancesHereFile() { return paths::ConfigDir() / "appliances-here.json"; }

std::optional<std::vector<std::string>> appliancesHereRecorded() {
  const std::optional<base::Json> doc = readKeptJSON(appliancesHereFile(), kRecordLimit);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const base::Json& n : *doc) {
    if (!n.is_string()) return std::nullopt;
    names.push_back(n.get<std::string>());
  }
  return names;
}

void recordAppliancesHere(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  // A stale record only makes the next agent start the engine when it need not.
  writeKeptQuietly(appliancesHereFile(), base::WriteJSON(base::Json(names), {.finalNewline = true}));
}

std::optional<std::vector<std::string>> Engine::applianceContainers(const base::Context& ctx) {
  std::string out;
  try {
    out = look(ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^velx-", "--format",
                               "{{.Names}}"}));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Only appliance names: another name from the engine reaches no Docker command.
  std::vector<std::string> names;
  for (const std::string& line : base::Split(out, "\n")) {
    std::string name(base::TrimSpace(line));
    if (isApplianceName(name)) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::vector<std::string>> Engine::appliancesHere(const base::Context& ctx) {
  const vmInfo v = status(ctx);
  if (!v.Exists || v.Status != "Running") return std::nullopt;
  std::optional<std::vector<std::string>> all = applianceContainers(ctx);
  if (!all) return std::nullopt;
  std::vector<std::string> names;
  for (std::string& name : *all) {
    if (!applianceRetired(ctx, name)) names.push_back(std::move(name));
  }
  recordAppliancesHere(names);
  return names;
}

std::optional<std::string> Engine::applianceRetired(const base::Context& ctx,
                                                    const std::string& container) {
  if (const std::optional<retiredRecord> rec = retiredRecorded(container)) return rec->When;
  if (!isApplianceName(container)) return std::nullopt;
  try {
    const std::string when(
        base::TrimSpace(look(ctx, shellCall({"docker", "exec", container, "cat",
                                             "/var/lib/velx/retired"}))));
    if (!when.empty()) return when;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace velx::agent
