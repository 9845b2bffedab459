// Words for a POSIX shell, for the commands the programs print for people to paste.
#pragma once

#include <string>
#include <string_view>

namespace velx::base {

// text as one word of a POSIX shell command line: as it is when it is not empty and holds only
// letters, digits and @ % + = : , . / _ - (nothing a shell expands or splits at); otherwise in
// single quotes, each ' written as '\'' . Pasted into sh, the word is text byte for byte.
std::string ShellQuote(std::string_view text);

}  // namespace velx::base
