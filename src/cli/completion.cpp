/*
 * Turns a shell's script template into a finished script and writes it to the caller's stream. The
 * four generators differ only in the template they pass to Fill, which walks the text once and
 * swaps its fields for values taken from the root command. The descriptions switch only decides
 * which hidden request the script sends.
 */
#include "cli/completion.h"

#include <string>
#include <string_view>

#include "cli/completion_scripts.h"

namespace velx::cli {
namespace {

// Scripts are templates: @NAME@ is the command word, @FN@ the same made into a valid identifier,
// @REQ@ the hidden request that answers.
std::string Fill(std::string_view text, const Command& root, bool descriptions) {
  std::string name = root.Name();
  std::string fn = name;
  for (char& c : fn) {
    // Tested byte by byte, so a character of two UTF-8 bytes becomes two underscores.
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) c = '_';
  }
  std::string req(descriptions ? kCompleteRequest : kCompleteNoDescRequest);
  std::string out;
  while (!text.empty()) {
    auto at = text.find('@');
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at);
    if (text.substr(0, 6) == "@NAME@") {
      out += name;
      text.remove_prefix(6);
    } else if (text.substr(0, 4) == "@FN@") {
      out += fn;
      text.remove_prefix(4);
    } else if (text.substr(0, 5) == "@REQ@") {
      out += req;
      text.remove_prefix(5);
    } else {
      // An "@" that starts no field, as in the shell's "$@", is copied, and the scan goes on right
      // after it.
      out += '@';
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

void GenBashCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(BashScript(), root, descriptions);
}

void GenZshCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(ZshScript(), root, descriptions);
}

void GenFishCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(FishScript(), root, descriptions);
}

void GenPowerShellCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(PowerShellScript(), root, descriptions);
}

}  // namespace velx::cli
