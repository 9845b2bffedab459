// This computer's side of an appliance's start: the capacity figures of this computer and the
// engine (hwFacts and hardwareFacts in app.h), the hardware check before a token request, the
// token request with the block that starts the appliance, and the printers of the control
// plane's mount commands and removal or cleanup steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/json.h"
#include "cmd/app.h"
#include "cmd/volume_lookup.h"
#include "hw/hw.h"
#include "paths/paths.h"

namespace velx::cmd {

// This computer's processors and memory; holds hw::Probe. Tests replace it.
extern std::function<hw::Host()> hostProbe;
// The free and total bytes of the drive that holds a folder; holds paths::DiskFree (whose
// failures it throws). Tests replace it, so room can be short without filling a disk.
extern std::function<paths::DiskFreeSpace(const std::filesystem::path&)> diskFreeOf;

// The agent's hw.status (30 s) when an agent answers: its figures, with no commit figures.
// Otherwise this computer's own probes: hostProbe, the engine through the limactl on the search
// path, and the engine folder's drive.
hwFacts defaultHardwareFacts();

// What a passed hardware check gives the token request: the `hardware` object and the budget
// line of the block.
struct hardwareChecked {
  base::Json hardware;
  std::string budget;
};

// The hardware check of a block for this computer, for an appliance of size bytes: the figures
// from hardwareFacts, the engine's admission (a refusal ends with the advice to make the block
// for another computer) and the appliance's room on the engine's drive (a refusal ends with the
// engine-move advice too). Refusals are thrown as base::Error with the whole sentence.
hardwareChecked hardwareCheck(std::int64_t size);

// Asks the control plane for the appliance token of v (POST .../appliance/token with body) and
// prints the block that starts the appliance on a computer of os (linux, macos or windows):
// table format only; json and plain print the answer as it came. A 409 ends with the control
// plane's detail alone. budget, when not empty, follows the heading.
void mintAndPrintBlock(app& a, const velx::api::Client& client, const volume& v,
                       std::string_view os, const base::Json& body, std::string_view budget);

// The control plane's mount commands: each note as "# <note>", then each command (table
// format); the answer as JSON otherwise.
void printCommands(app& a, const base::Json& answer);

// The control plane's numbered steps (removal, cleanup): each step's title, notes, note, the
// API call an action stands for, and its commands (table format); the answer as JSON otherwise.
void printSteps(app& a, const base::Json& answer);

}  // namespace velx::cmd
