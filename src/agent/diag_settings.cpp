/*
 * Keeps one switch, whether error reports go out by themselves, as the boolean auto in
 * diagnostics.json. Loading falls back to the default of diagSettings when the document or the
 * value has the wrong type.
 */
#include "agent/diag_settings.h"

#include "agent/kept_files.h"
#include "base/json.h"
#include "paths/paths.h"

namespace velx::agent {

std::filesystem::path diagSettingsPath() { return paths::ConfigDir() / "diagnostics.json"; }

bool loadDiagSettings() {
  diagSettings s;
  // Unreadable, far too large or not JSON: the setting stays on.
  const std::optional<base::Json> doc = readKeptJSON(diagSettingsPath(), 64 << 10);
  if (!doc || !doc->is_object()) return s.Auto;
  auto it = doc->find("auto");
  if (it != doc->end() && it->is_boolean()) s.Auto = it->get<bool>();
  return s.Auto;
}

void saveDiagSettings(bool autoSend) {
  base::OrderedJson doc = {{"auto", autoSend}};
  writeKept(diagSettingsPath(), base::WriteJSON(doc));
}

}  // namespace velx::agent
