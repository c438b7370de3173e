# SPDX-License-Identifier: Apache-2.0
# The Windows targets: TAV_Client.dll with its exports fixed by a
# module-definition file, importing the toolkit by name from SKComdIF.dll
# through an import library of our own.  Everything is linked statically,
# so the DLL and the test executables need only Windows' own DLLs (and
# SKComdIF.dll) beside them.

# Nothing of ours may use an API newer than Windows XP.
add_compile_definitions(_WIN32_WINNT=0x0501 WINVER=0x0501 WIN32_LEAN_AND_MEAN NOMINMAX)
# No MinGW runtime DLL at run time (libgcc, libstdc++, winpthread).
add_link_options(-static)

# Every DLL and executable in one folder, as at deployment: the loader finds
# SKComdIF.dll beside TAV_Client.dll and beside each test.
set(TAV_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${TAV_BIN_DIR})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${TAV_LIB_DIR})

# --- The toolkit's import library -----------------------------------------
set(TAV_SK_DEF ${CMAKE_SOURCE_DIR}/src/toolkit/SKComdIF.def)
set(TAV_SK_IMPLIB ${TAV_LIB_DIR}/libSKComdIF_import.a)
add_custom_command(OUTPUT ${TAV_SK_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAV_LIB_DIR}
  COMMAND ${CMAKE_DLLTOOL} -d ${TAV_SK_DEF} -l ${TAV_SK_IMPLIB} -D SKComdIF.dll
  DEPENDS ${TAV_SK_DEF}
  COMMENT "Import library for SKComdIF.dll"
  VERBATIM)
add_custom_target(SKComdIF_import_lib DEPENDS ${TAV_SK_IMPLIB})
add_library(SKComdIF_import STATIC IMPORTED GLOBAL)
set_target_properties(SKComdIF_import PROPERTIES IMPORTED_LOCATION ${TAV_SK_IMPLIB})
add_dependencies(SKComdIF_import SKComdIF_import_lib)

# --- TAV_Client.dll ---------------------------------------------------------
set(TAV_DEF ${CMAKE_SOURCE_DIR}/src/core/tav_client.def)
configure_file(${CMAKE_SOURCE_DIR}/src/api/win32/version.rc.in
  ${CMAKE_BINARY_DIR}/generated/tav_client_version.rc @ONLY)

add_library(TAV_Client SHARED
  src/api/win32/dll_main.cpp
  src/api/win32/xp_compat.cpp
  ${TAV_DEF}
  ${CMAKE_BINARY_DIR}/generated/tav_client_version.rc)
target_link_libraries(TAV_Client PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,tav_api>"
  # Every layer before the toolkit, which the layers beneath the exports call.
  ${TAV_LAYERS_BENEATH_API} SKComdIF_import)
target_link_options(TAV_Client PRIVATE -Wl,--no-undefined)
set_target_properties(TAV_Client PROPERTIES
  PREFIX ""
  IMPORT_PREFIX "lib"
  OUTPUT_NAME TAV_Client
  RUNTIME_OUTPUT_DIRECTORY ${TAV_BIN_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${TAV_LIB_DIR}
  LINK_DEPENDS ${TAV_DEF})

# An import library for MSVC hosts, from the same module-definition file:
# llvm-dlltool writes the COFF short-import form MSVC's linker reads (the
# MinGW one, libTAV_Client.dll.a, comes from the linker itself).
find_program(TAV_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(TAV_LLVM_DLLTOOL)
  set(TAV_MSVC_IMPLIB ${TAV_LIB_DIR}/TAV_Client.lib)
  add_custom_command(OUTPUT ${TAV_MSVC_IMPLIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAV_LIB_DIR}
    COMMAND ${TAV_LLVM_DLLTOOL} -m i386 -d ${TAV_DEF} -l ${TAV_MSVC_IMPLIB} -D TAV_Client.dll
    DEPENDS ${TAV_DEF}
    COMMENT "MSVC import library for TAV_Client.dll"
    VERBATIM)
  add_custom_target(TAV_Client_msvc_implib ALL DEPENDS ${TAV_MSVC_IMPLIB})
else()
  message(WARNING "llvm-dlltool-14 not found (tools/install-deps.sh installs llvm-14): no MSVC import library")
endif()

# The ZIP (cpack), the kit a Windows host's developer starts from: the DLL
# and tav.exe, the header, the .def and both import libraries, the example
# host's source, the README for host developers at the top and the
# documentation under docs/, where the header's pointers lead.
install(TARGETS TAV_Client RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES include/tav_client.h DESTINATION include)
install(FILES ${TAV_DEF} DESTINATION lib)
if(TAV_LLVM_DLLTOOL)
  install(FILES ${TAV_MSVC_IMPLIB} DESTINATION lib)
endif()
install(FILES LICENSE DESTINATION .)
install(FILES docs/windows-host.md DESTINATION . RENAME README.md)
install(DIRECTORY docs/ DESTINATION docs)
install(FILES examples/host/host.c DESTINATION examples/host)

if(TAV_BUILD_TESTS)
  # The scripted test toolkit, built as SKComdIF.dll beside TAV_Client.dll.
  add_subdirectory(tests/scripted_toolkit)
  set_target_properties(SKComdIF_scripted PROPERTIES
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${TAV_BIN_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${TAV_LIB_DIR})
endif()
