// The `config` family: shows and edits the command line's profiles file, that is the top-level
// profile "default", the named profiles for other control planes, and which one is current.
// `show` prints the settings a command would use after the environment and the flags are
// applied; `set`, `use`, `delete` and `profiles` work on the file as stored; `path` prints
// where it lies. The root registers the family through newConfigCmd (cmd/families.h).
//
// Writers change the file under its lock (config::Update), so a failure saves nothing.
#pragma once

#include <string>
#include <string_view>

#include "cmd/app.h"

namespace velx::cmd {

// How a token is shown: "(none)" when empty, "****" for 1 to 10 characters, else its first 6
// characters, "…" and its last 4.
std::string maskToken(std::string_view token);

struct ConfigSetOptions {
  std::string key;  // any letter case
  std::string value;
};

struct ConfigProfileOptions {
  std::string name;  // "" and "default" name the top-level profile
};

// The resolved settings, token masked; resolution errors pass through unchanged.
void runConfigShow(app& a);
// Sets one key of the --profile profile, else of the current one (VELX_PROFILE plays no
// part). An unknown key or a refused address is an exitError of code 2.
void runConfigSet(app& a, const ConfigSetOptions& opts);
// Makes a profile current; a name the file lacks is an exitError of code 4.
void runConfigUse(app& a, const ConfigProfileOptions& opts);
// The profiles as stored: "default" first, then the named ones in byte order.
void runConfigProfiles(app& a);
// Removes a profile (empties the top-level one); a name the file lacks is no error.
void runConfigDelete(app& a, const ConfigProfileOptions& opts);
// The file's path and a newline, whatever the output format and --quiet say.
void runConfigPath(app& a);

}  // namespace velx::cmd
