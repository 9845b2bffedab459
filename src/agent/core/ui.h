// The pages' own settings, kept by the agent so that every page and every reinstall of the desktop
// app sees the same. File ui.json in the agent's state folder:
//   {"help":true}   compact JSON, no final line feed, 0600 in a 0700 folder, rewritten in place
//   help            bool: the pages show their help hints; false when missing
// A missing, unreadable or damaged file reads as help false; unknown keys are ignored.
#pragma once

#include <filesystem>

#include "base/json.h"

namespace velx::agent {

std::filesystem::path uiSettingsPath();

// Never fails.
bool loadUISettings();

// Makes the state folder when missing and rewrites the file; failures are thrown unchanged.
void saveUISettings(bool help);

// The local method ui.settings: a boolean `help` is written first (a failure is the answer);
// calls run one at a time, so concurrent ones never tear the file;
// any other `help`, or none, only reads. Answers {help: the value in force, path}.
base::Json uiSettingsMethod(const base::Json& params);

}  // namespace velx::agent
