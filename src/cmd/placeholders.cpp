// Stand-ins for the command families that are not built yet (cmd/stub.h). A family's real
// builder replaces its stand-in here.
#include "base/errors.h"
#include "cmd/families.h"
#include "cmd/stub.h"

namespace velx::cmd {

std::unique_ptr<cli::Command> buildStub(const Stub& stub) {
  if (stub.real) return stub.real();
  auto cmd = std::make_unique<cli::Command>(std::string(stub.use), std::string(stub.shortHelp));
  for (std::string_view alias : stub.aliases) cmd->aliases.emplace_back(alias);
  for (const Stub& child : stub.children) cmd->AddCommand(buildStub(child));
  if (stub.children.size() == 0) {
    cmd->args = cli::ArbitraryArgs();
    cmd->run = [](cli::Command&, const cli::Args&) {
      throw base::Error("this command is not built yet");
    };
  }
  return cmd;
}

std::unique_ptr<cli::Command> newRestorePointsCmd(app&) {
  return buildStub({"restore-points",
                    "List the points in time a volume can be restored to",
                    {"rp", "recovery-points"},
                    {{"list <volume>", "List a volume's restore points"}}});
}

std::unique_ptr<cli::Command> newRestoreCmd(app&) {
  return buildStub({"restore <volume> <time>", "Make a new volume from a point in time"});
}

std::unique_ptr<cli::Command> newRecoveryCmd(app&) {
  return buildStub({"recovery",
                    "Manage the recovery volumes that restore made",
                    {"recoveries"},
                    {
                        {"list [volume]", "List recovery volumes"},
                        {"promote <id>", "Make a recovery volume an ordinary volume"},
                        {"delete <id>", "Delete a recovery volume"},
                    }});
}

std::unique_ptr<cli::Command> newViewCmd(app&) {
  return buildStub({"view",
                    "Read-only views of a volume at a moment in time",
                    {},
                    {
                        {"list", "List open views"},
                        {"open", "Open a read-only view"},
                        {"release", "Release a view"},
                        {"forget", "Forget a view"},
                        {"prune", "Prune views"},
                    }});
}

std::unique_ptr<cli::Command> newHistoryCmd(app&) {
  return buildStub({"history",
                    "A volume's retention policy and history",
                    {},
                    {
                        {"show", "Show a volume's retention policy"},
                        {"set", "Change a volume's retention policy"},
                        {"collapse", "Collapse a volume's history"},
                        {"retention", "A volume's retention"},
                        {"progress", "Progress of a history change"},
                    }});
}

std::unique_ptr<cli::Command> newSnapshotCmd(app&) {
  return buildStub({"snapshot",
                    "Named moments that retention does not thin out",
                    {},
                    {
                        {"create", "Create a snapshot"},
                        {"list", "List snapshots"},
                        {"delete", "Delete a snapshot"},
                    }});
}

std::unique_ptr<cli::Command> newExportCmd(app&) {
  return buildStub({"export",
                    "Physical exports of a volume",
                    {},
                    {
                        {"keygen", "Make an export key"},
                        {"prepare", "Prepare an export"},
                        {"download", "Download an export"},
                        {"show", "Show an export"},
                        {"verify", "Verify an export"},
                        {"open", "Open an export"},
                        {"extract", "Extract files from an export"},
                    }});
}

}  // namespace velx::cmd
