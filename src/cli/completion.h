// Shell completion scripts for a command tree. Each script asks the program itself for the
// candidates through its hidden `__complete` request (`__completeNoDesc` without descriptions),
// so the scripts never need regenerating when the tree changes. Function and variable names are
// made from the root's name with every character other than a letter, digit or "_" turned into
// "_", so a command word such as "velx-sh" gives valid names in every shell.
#pragma once

#include <ostream>

#include "cli/command.h"

namespace velx::cli {

void GenBashCompletion(const Command& root, std::ostream& out, bool descriptions = true);
void GenZshCompletion(const Command& root, std::ostream& out, bool descriptions = true);
void GenFishCompletion(const Command& root, std::ostream& out, bool descriptions = true);
void GenPowerShellCompletion(const Command& root, std::ostream& out, bool descriptions = true);

}  // namespace velx::cli
