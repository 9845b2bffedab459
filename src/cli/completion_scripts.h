// The four shells' completion scripts as templates (see completion.cpp for their fields), kept
// as files in completion/ and compiled in by a generated source at build time.
#pragma once

#include <string_view>

namespace velx::cli {

std::string_view BashScript();
std::string_view ZshScript();
std::string_view FishScript();
std::string_view PowerShellScript();

}  // namespace velx::cli
