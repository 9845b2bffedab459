# Writes a C++ source that holds every file of the page folder, by name, as bytes. The folder's
# build.js is replaced by one holding the build's settings for the pages (VX.build).
# cmake -DDIR=<page folder> -DOUT=<source to write> -DWORDMARK_PRODUCT=<word>
#       -DWORDMARK_WORD=<word> -DWORDMARK_DOMAIN=<ending> -DHOSTED_DOMAIN=<domain>
#       -DSTORAGE_LABEL=<name> -DSUPPORT_ADDRESS=<address> -DDOWNLOAD_BASE=<address>
#       -DAPI_BASE=<address> -DPROVIDER_DOMAIN=<domain>
#       -P embed_ui.cmake

# text as a JavaScript string literal.
function(js_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
js_string(product "${WORDMARK_PRODUCT}")
js_string(word "${WORDMARK_WORD}")
js_string(domain "${WORDMARK_DOMAIN}")
js_string(hosted_domain "${HOSTED_DOMAIN}")
js_string(storage_label "${STORAGE_LABEL}")
js_string(support_address "${SUPPORT_ADDRESS}")
js_string(download_base "${DOWNLOAD_BASE}")
js_string(api_base "${API_BASE}")
js_string(provider_domain "${PROVIDER_DOMAIN}")
set(build_js "// The build's settings for the pages.
window.VX = window.VX || {};
window.VX.build = { wordmark: [${product}, ${word}, ${domain}], hostedDomain: ${hosted_domain},
  storageLabel: ${storage_label}, supportAddress: ${support_address},
  downloadBase: ${download_base},
  apiBase: ${api_base}, providerDomain: ${provider_domain} };
")
file(GLOB names RELATIVE ${DIR} ${DIR}/*)
list(SORT names)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY ${DIR}/${name})
    continue()
  endif()
  if(name STREQUAL "build.js")
    string(HEX "${build_js}" hex)
  else()
    file(READ ${DIR}/${name} hex HEX)
  endif()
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
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake)
write_if_changed(${OUT} "${text}")
