// The run block: the text the control plane gives a deploy to start the appliance container in
// the engine. The agent never hands it to a shell: it checks the block's form and runs each of
// its lines as one limactl process with the words the check read, so exactly what was checked
// runs.
//
// Form of a block that may run (every other block is refused and nothing of it runs):
//   - the appliance's name is "velx-" and one or more letters, digits, "_", "." or "-";
//   - only printable ASCII and tabs; lines end in a line feed, a carriage return before it is
//     dropped; at least one line is not blank;
//   - a line's words are split at blanks and tabs; a stretch in single or double quotes belongs
//     to its word and loses its quotes; a word that begins with an unquoted "#" ends the line
//     (the rest is a comment); outside quotes none of ; | & < > ( ) { } $ @ and the backtick,
//     inside double quotes neither $ nor the backtick;
//   - every line that is not blank is "limactl" or "limactl.exe" (any letter case), "shell", and
//     then, as the first word that neither begins with "-" nor follows "--workdir", "velx"; the
//     words between are only "--workdir" and its value, "--workdir=<folder>", "--tty",
//     "--tty=false" or "--tty=true";
//   - at least one line holds after that word "docker" and "run" one right after the other and
//     names the appliance: "--name" and the name as the next word, or "--name=" and the name as
//     one word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velx::agent {

// The words of each line of block that is not blank, in order, when the block has the form
// above for the appliance container; else throws the failure on this computer "the run block for
// <container> was not run: a run block may only start that appliance in the engine through
// limactl shell".
std::vector<std::vector<std::string>> runBlockLines(std::string_view block,
                                                    std::string_view container);

}  // namespace velx::agent
