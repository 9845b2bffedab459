// The builders of the top-level command families. Each takes the run context and returns its
// command with the subcommands attached; the root adds them in this order.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/app.h"

namespace velx::cmd {

std::unique_ptr<cli::Command> newAuthCmd(app& a);
std::unique_ptr<cli::Command> newTrustCmd(app& a);
std::unique_ptr<cli::Command> newVolumeCmd(app& a);
std::unique_ptr<cli::Command> newRestorePointsCmd(app& a);
std::unique_ptr<cli::Command> newRestoreCmd(app& a);
std::unique_ptr<cli::Command> newRecoveryCmd(app& a);
std::unique_ptr<cli::Command> newViewCmd(app& a);
std::unique_ptr<cli::Command> newHistoryCmd(app& a);
std::unique_ptr<cli::Command> newSnapshotCmd(app& a);
std::unique_ptr<cli::Command> newApplianceCmd(app& a);
std::unique_ptr<cli::Command> newEngineCmd(app& a);
std::unique_ptr<cli::Command> newStoreCmd(app& a);
std::unique_ptr<cli::Command> newExportCmd(app& a);
std::unique_ptr<cli::Command> newAccountCmd(app& a);
std::unique_ptr<cli::Command> newAdminCmd(app& a);
std::unique_ptr<cli::Command> newConfigCmd(app& a);
std::unique_ptr<cli::Command> newVersionCmd(app& a);
std::unique_ptr<cli::Command> newUpdateCmd(app& a);
std::unique_ptr<cli::Command> newUninstallCmd(app& a);
std::unique_ptr<cli::Command> newBatchCmd(app& a);
std::unique_ptr<cli::Command> newCompletionCmd(app& a);
std::unique_ptr<cli::Command> newDocsCmd(app& a);

}  // namespace velx::cmd
