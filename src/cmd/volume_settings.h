// The settings commands of the volume family: compression, iSCSI, reclaim and write-back. Each
// reads its group of settings without setting flags and writes it with them, then prints the
// control plane's answer and when a change takes effect.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "cli/command.h"
#include "cmd/app.h"

namespace velx::cmd {

std::unique_ptr<cli::Command> newVolumeCompressionCmd(app& a);
std::unique_ptr<cli::Command> newVolumeIscsiCmd(app& a);
std::unique_ptr<cli::Command> newVolumeReclaimCmd(app& a);
std::unique_ptr<cli::Command> newVolumeWritebackCmd(app& a);

// The write-back profile of an answer: its name ("files" when unset), with the profile's label
// and whether it is the default in brackets when the answer's profiles describe it.
std::string writebackLabel(const base::Json& answer);

// Prints what an initiator needs to reach an iSCSI target: seven rows (JSON: the answer as it
// came), then the Linux and Windows commands and the notes as notices. The CHAP secret is shown
// to the user who asked and nowhere else.
void printIscsiFacts(app& a, const base::Json& answer);

}  // namespace velx::cmd
