// `velx batch`: many command lines run one after another in this process, each with a fresh
// run context of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/app.h"

namespace velx::cmd {

// The words of one line, split like a simple shell: blanks and tabs separate words; single
// quotes keep everything up to the next single quote; within double quotes a backslash takes
// the next character as it is; outside quotes a backslash takes the next character (a blank
// included) and a final one is dropped; "" and '' are empty words. Nothing else is special.
// Throws base::Error "unterminated quote" when a quote is still open at the end.
std::vector<std::string> splitArgs(std::string_view line);

// The batch's own global flags that a line's words do not name themselves, in the order yes,
// quiet, output, profile, api, token, ca-cert, insecure, each put as its long flag (and value).
// A word names a flag when it is one of its names or begins with one followed by "=". The
// output format is always given.
std::vector<std::string> inheritedGlobals(const app& a, const std::vector<std::string>& words);

}  // namespace velx::cmd
