# Writes a C++ source that holds each shell's completion script of the folder as bytes, one
# function per shell (bash.sh is BashScript(), powershell.ps1 PowerShellScript()).
# cmake -DDIR=<script folder> -DOUT=<source to write> -P embed_completion.cmake
set(text "// Written by embed_completion.cmake from the completion folder; do not edit.
#include \"cli/completion_scripts.h\"

namespace velx::cli {
namespace {
")
set(functions "")
foreach(pair bash.sh:Bash zsh.zsh:Zsh fish.fish:Fish powershell.ps1:PowerShell)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 shell)
  file(READ ${DIR}/${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "const unsigned char k${shell}[] = {${bytes}};\n")
  string(APPEND functions "std::string_view ${shell}Script() {
  return {reinterpret_cast<const char*>(k${shell}), sizeof k${shell}};
}

")
endforeach()
string(APPEND text "}  // namespace

${functions}}  // namespace velx::cli
")
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake)
write_if_changed(${OUT} "${text}")
