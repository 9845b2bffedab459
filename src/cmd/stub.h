// Stand-ins for the commands that are not built yet: each has its name, aliases, short help
// and subcommands, and every leaf fails with "this command is not built yet". A family that is
// partly built keeps stand-in leaves beside its real commands.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "cli/command.h"

namespace velx::cmd {

struct Stub {
  std::string_view use;
  std::string_view shortHelp;
  std::initializer_list<std::string_view> aliases = {};
  std::initializer_list<Stub> children = {};
  // A command that is built: it takes the stand-in's place, and the texts above are unused.
  std::function<std::unique_ptr<cli::Command>()> real = {};
};

// The command the stub describes, with its subcommands.
std::unique_ptr<cli::Command> buildStub(const Stub& stub);

}  // namespace velx::cmd
