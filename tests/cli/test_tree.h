// A small command tree named like the program (velx or velx-sh) for the parser's tests: groups,
// aliases, a hidden group, a command with no page, flags of every kind, every argument rule.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace velx::cli::testing {

// Each action and pre-run adds a line to log (when given) and writes it to the output stream:
// "<command path> [args...] flag=value..." with the changed flags in name order.
std::unique_ptr<Command> BuildTestTree(const std::string& name, std::vector<std::string>* log);

}  // namespace velx::cli::testing
