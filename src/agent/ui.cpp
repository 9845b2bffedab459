#include "agent/ui.h"

#include <mutex>

#include "agent/kept_files.h"
#include "base/json.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

// Orders the agent's read-change-write turns of the file, so two changes at once cannot lose
// one of them. Taken alone.
std::mutex& settingsLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::filesystem::path uiSettingsPath() { return paths::ConfigDir() / "ui.json"; }

bool loadUISettings() {
  // The settings are a few bytes; anything far larger is no settings file of ours.
  const std::optional<base::Json> doc = readKeptJSON(uiSettingsPath(), 64 << 10);
  return doc && base::JsonFlag(base::ObjectOrEmpty(*doc), "help");
}

void saveUISettings(bool help) {
  writeKept(uiSettingsPath(), base::WriteJSON(base::Json{{"help", help}}));
}

base::Json uiSettingsMethod(const base::Json& params) {
  std::lock_guard lock(settingsLock());
  bool help = loadUISettings();
  const base::Json& wanted = base::ObjectOrEmpty(params);
  if (auto it = wanted.find("help"); it != wanted.end() && it->is_boolean()) {
    help = it->get<bool>();
    saveUISettings(help);
  }
  return {{"help", help}, {"path", uiSettingsPath().string()}};
}

}  // namespace velx::agent
