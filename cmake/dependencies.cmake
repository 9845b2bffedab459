# Libraries from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(TRAY REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 libnotify)
# The benchmarks build the tests' support library too.
if(VELX_BUILD_TESTS OR VELX_BUILD_BENCH)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()

# The command line starts once for every line of a script, and each shared object it loads at
# its start costs about as much as the rest of a short command. So a program whose target has
# the property VELX_LEAN_START links the small libraries from their archives and loads OpenSSL,
# libarchive and ICU on their first call (src/platform/on_use_*.cpp); every other program and
# the tests link the shared libraries. Such a program also links the C++ runtime and fmt in
# (src/base/fmt_compiled): resolving the runtime's own symbols at every start cost more than the
# rest of a short command. A library loaded later that needs the shared runtime (ICU) brings its
# own copy; no C++ object crosses between them, as those libraries are called through C. The
# packages link these velx_dep_<name> targets instead of the libraries, and the program that
# links them chooses.
set(velx_lean "$<BOOL:$<TARGET_PROPERTY:VELX_LEAN_START>>")
function(velx_lean_dependency name)
  cmake_parse_arguments(D "" "" "SHARED;LEAN" ${ARGN})
  add_library(velx_dep_${name} INTERFACE)
  foreach(shared IN LISTS D_SHARED)
    target_include_directories(velx_dep_${name} SYSTEM INTERFACE
      $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(velx_dep_${name} INTERFACE
      $<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_OPTIONS>)
    target_compile_definitions(velx_dep_${name} INTERFACE
      $<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  foreach(lean IN LISTS D_LEAN)
    target_link_libraries(velx_dep_${name} INTERFACE "$<${velx_lean}:${lean}>")
  endforeach()
  foreach(shared IN LISTS D_SHARED)
    target_link_libraries(velx_dep_${name} INTERFACE "$<$<NOT:${velx_lean}>:${shared}>")
  endforeach()
endfunction()

# The archive of a library found by pkg-config (lib<name>.a in its folder of libraries).
function(velx_archive var lib)
  find_library(${var} NAMES lib${lib}.a REQUIRED NO_CACHE)
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
velx_archive(sodium_archive sodium)
velx_archive(zstd_archive zstd)
velx_archive(z_archive z)
velx_archive(pugixml_archive pugixml)
velx_archive(re2_archive re2)

velx_lean_dependency(sodium SHARED PkgConfig::SODIUM LEAN ${sodium_archive} Threads::Threads)
velx_lean_dependency(zstd SHARED PkgConfig::ZSTD LEAN ${zstd_archive} Threads::Threads)
velx_lean_dependency(zlib SHARED ZLIB::ZLIB LEAN ${z_archive})
velx_lean_dependency(pugixml SHARED PkgConfig::PUGIXML LEAN ${pugixml_archive})
velx_lean_dependency(re2 SHARED PkgConfig::RE2 LEAN ${re2_archive} Threads::Threads)
velx_lean_dependency(openssl SHARED OpenSSL::SSL OpenSSL::Crypto LEAN velx_platform_on_use)
velx_lean_dependency(libarchive SHARED PkgConfig::LIBARCHIVE LEAN velx_platform_on_use)
velx_lean_dependency(icu SHARED PkgConfig::ICU LEAN velx_platform_on_use)
velx_lean_dependency(fmt SHARED fmt::fmt LEAN velx_fmt_compiled)
add_library(velx_lean_runtime INTERFACE)
target_link_options(velx_lean_runtime INTERFACE "$<${velx_lean}:-static-libstdc++;-static-libgcc>")
