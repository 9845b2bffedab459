#include "agent/ui.h"

#include <mutex>

#include "base/files.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

// Orders the agent's reads and rewrites of the file: a rewrite empties the file before it writes,
// so a read or a second rewrite beside it would see or leave a torn file. Taken alone.
std::mutex& settingsLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::filesystem::path uiSettingsPath() { return paths::ConfigDir() / "ui.json"; }

bool loadUISettings() {
  try {
    const auto text = base::ReadFileIfExists(uiSettingsPath());
    if (!text) return false;
    return base::JsonFlag(base::ObjectOrEmpty(base::ParseJSON(*text)), "help");
  } catch (const std::exception&) {
    return false;
  }
}

void saveUISettings(bool help) {
  const std::filesystem::path path = uiSettingsPath();
  base::MkdirAll(path.parent_path(), 0700);
  base::WriteFile(path, base::WriteJSON(base::Json{{"help", help}}), 0600);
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
