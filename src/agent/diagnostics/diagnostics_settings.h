// diagnostics.json in the agent's state folder: whether diagnostics reports go out by
// themselves. One JSON object with one boolean, {"auto":true}, written compact with no line
// feed after it, in place, 0600. Anything unreadable or unexpected reads as true.
#pragma once

#include <filesystem>

namespace velx::agent {

struct diagSettings {
  bool Auto = true;  // auto
};

std::filesystem::path diagSettingsPath();

// auto as the file says it: true when the file is missing or unreadable, is not JSON, is not an
// object, or has no boolean auto. Read on every call; a read that meets a half-written file
// gives true.
bool loadDiagSettings();

// Makes the state folder (0700) when missing and rewrites the file. Throws the folder's or the
// file's error unchanged.
void saveDiagSettings(bool autoSend);

}  // namespace velx::agent
