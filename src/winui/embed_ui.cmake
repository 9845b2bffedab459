# Writes a C++ source that holds every file of the page folder, by name, as bytes.
# cmake -DDIR=<page folder> -DOUT=<source to write> -P embed_ui.cmake
file(GLOB names RELATIVE ${DIR} ${DIR}/*)
list(SORT names)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY ${DIR}/${name})
    continue()
  endif()
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    string(APPEND entries "    {\"${name}\", {}},\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}};\n")
    string(APPEND entries
           "    {\"${name}\", {reinterpret_cast<const char*>(kFile${i}), sizeof kFile${i}}},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Written by embed_ui.cmake from the page folder; do not edit.
#include \"winui/assets.h\"

namespace velx::winui {
namespace {
${arrays}
const PageFile kFiles[] = {
${entries}};
}  // namespace

std::span<const PageFile> EmbeddedFiles() { return kFiles; }

}  // namespace velx::winui
")
# Rewritten only when it changes, so an unchanged page folder rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
