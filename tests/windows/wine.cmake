# SPDX-License-Identifier: Apache-2.0
# wine.cmake - how the cross-built tests run: GoogleTest built from
# Debian's sources with the mingw compilers, and every test executable run
# under Wine in a prefix inside the build tree.
#
# Two prefixes, one per Windows version the library is tested against:
#   win7  reports 6.1 (the per-user store first) - every test runs here;
#   xp    reports 5.1 (the shared store only) - the tests of the real
#         Win32 implementation run here as well.
# tools/test-windows.sh creates them and starts their wineservers detached
# before ctest runs; tools/wine-run.sh, the toolchain's emulator, picks the
# prefix (win7 unless a test's TAV_WINE_PREFIX names another).

set(TAV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${TAV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own sources are not ours to keep warning-free; its headers
# come in as system includes (SYSTEM above), so TAV_WERROR judges our code.
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)

# The main the test programs link in place of gtest_main: GoogleTest's
# main, which then waits for the program's threads still starting, since
# Wine kills a process that ends while a thread starts (test_main.cpp).
add_library(tav_wine_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_include_directories(tav_wine_test_main PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tav_wine_test_main PUBLIC GTest::gtest)
set(TAV_GTEST_MAIN tav_wine_test_main)

set(TAV_WINE_ROOT ${CMAKE_BINARY_DIR}/wine CACHE INTERNAL "")

# The name Wine reports for the user: the Linux account running the tests.
execute_process(COMMAND id -un OUTPUT_VARIABLE TAV_WINE_USER OUTPUT_STRIP_TRAILING_WHITESPACE)

# Each prefix's settings, in <root>/<version>.env: what winecfg is told
# (tools/test-windows.sh makes the prefix from it) and what the tests
# running there must see (tools/wine-run.sh exports them).
foreach(entry win7:win7:6 xp:winxp:5)
  string(REPLACE ":" ";" fields "${entry}")
  list(GET fields 0 version)
  list(GET fields 1 winecfg_version)
  list(GET fields 2 major)
  file(WRITE ${TAV_WINE_ROOT}/${version}.env
    "TAV_WINECFG_VERSION=${winecfg_version}\n"
    "TAV_EXPECT_OS_MAJOR=${major}\n"
    "TAV_EXPECT_USER=${TAV_WINE_USER}\n")
endforeach()

# tav_wine_gtest(target [VERSIONS v...] [PROPERTIES ...])
#
# Registers the target's GoogleTest cases, run under Wine in each named
# prefix (default: win7 only), named "<version>.<suite>.<case>".  Each case
# sees TAV_EXPECT_OS_MAJOR and TAV_EXPECT_USER, what the prefix must report
# (from <version>.env, by tools/wine-run.sh).
#
# Every case takes its prefix's C: drive lock: the store lives at fixed
# paths on the prefix's drive C and in its registry, so cases that touch
# them cannot share a prefix at the same time.
function(tav_wine_gtest target)
  cmake_parse_arguments(ARG "" "" "VERSIONS;PROPERTIES" ${ARGN})
  if(NOT ARG_VERSIONS)
    set(ARG_VERSIONS win7)
  endif()
  foreach(version IN LISTS ARG_VERSIONS)
    gtest_discover_tests(${target} NO_PRETTY_VALUES
      TEST_PREFIX "${version}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES
        ENVIRONMENT "TAV_WINE_PREFIX=${TAV_WINE_ROOT}/${version}"
        RESOURCE_LOCK "wine-drive-${version}"
        TIMEOUT 60
        ${ARG_PROPERTIES})
  endforeach()
endfunction()
