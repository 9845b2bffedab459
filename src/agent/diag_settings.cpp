#include "agent/diag_settings.h"

#include "base/files.h"
#include "base/json.h"
#include "paths/paths.h"

namespace velx::agent {

std::filesystem::path diagSettingsPath() { return paths::ConfigDir() / "diagnostics.json"; }

bool loadDiagSettings() {
  diagSettings s;
  try {
    std::optional<std::string> text = base::ReadFileIfExists(diagSettingsPath());
    if (!text) return s.Auto;
    base::Json doc = base::ParseJSON(*text);
    if (!doc.is_object()) return s.Auto;
    auto it = doc.find("auto");
    if (it != doc.end() && it->is_boolean()) s.Auto = it->get<bool>();
  } catch (const std::exception&) {
    // Unreadable or not JSON: the setting stays on.
  }
  return s.Auto;
}

void saveDiagSettings(bool autoSend) {
  std::filesystem::path path = diagSettingsPath();
  base::MkdirAll(path.parent_path(), 0700);
  base::OrderedJson doc = {{"auto", autoSend}};
  base::WriteFile(path, base::WriteJSON(doc), 0600);
}

}  // namespace velx::agent
