// The deleted volumes of the `volume` family: listing them, bringing one back, destroying one's
// data for good, and `rediscover`, which asks the control plane to list the volumes the
// account's storage holds and the account has no record of among them.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "cli/command.h"
#include "cmd/app.h"

namespace velx::cmd {

// The type column of one deleted volume: its presentation type, ", encrypted" added for a
// customer key; "-" when no type is recorded, encrypted or not.
std::string deletedTypeLabel(const base::Json& entry);

// `deleted` with list, restore and purge.
std::unique_ptr<cli::Command> newVolumeDeletedCmd(app& a);
// `rediscover`.
std::unique_ptr<cli::Command> newVolumeRediscoverCmd(app& a);

}  // namespace velx::cmd
