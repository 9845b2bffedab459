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

}  // namespace velx::cmd
