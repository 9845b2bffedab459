# project_options: language level and sanitizers; project_warnings: warnings as errors.
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(project_options INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(ENABLE_ASAN)
  target_compile_options(project_options INTERFACE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=address)
endif()
if(ENABLE_UBSAN)
  # Without the vptr check: WebKit's JavaScriptCore is built without RTTI and releases its own
  # shared_ptr objects through the shared_ptr code instantiated in our programs, which that check
  # then reports as objects of no known type.
  target_compile_options(project_options INTERFACE -fsanitize=undefined -fno-sanitize=vptr
                                                   -fno-sanitize-recover=undefined)
  target_link_options(project_options INTERFACE -fsanitize=undefined)
endif()

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O3.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)

# Declares a package library velx_<name> from the given sources.
function(velx_package name)
  add_library(velx_${name} STATIC ${ARGN})
  target_link_libraries(velx_${name} PUBLIC project_options PRIVATE project_warnings)
endfunction()

# Declares a unit-test binary <name>_test linked with the given libraries and registers its tests.
# LOCK names a resource its tests hold (ctest's RESOURCE_LOCK): tests of one lock never run at
# the same time.
function(velx_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_LIBS} velx_test_support GTest::gmock GTest::gtest_main
                                             project_options project_warnings)
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1" ${lock})
endfunction()

# Links one program twice, once per edition, into hosted/ and selfhosted/.
# velx_program(<target-base> HOSTED_NAME n SELFHOSTED_NAME n SOURCES ... LIBS ...)
function(velx_program base)
  cmake_parse_arguments(P "" "HOSTED_NAME;SELFHOSTED_NAME" "SOURCES;LIBS" ${ARGN})
  foreach(ed IN ITEMS hosted selfhosted)
    if(ed STREQUAL "hosted")
      set(out ${P_HOSTED_NAME})
    else()
      set(out ${P_SELFHOSTED_NAME})
    endif()
    add_executable(${base}_${ed} ${P_SOURCES})
    target_link_libraries(${base}_${ed} PRIVATE ${P_LIBS} velx_edition_${ed} project_options project_warnings)
    set_target_properties(${base}_${ed} PROPERTIES OUTPUT_NAME ${out}
                          RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${ed})
  endforeach()
endfunction()
