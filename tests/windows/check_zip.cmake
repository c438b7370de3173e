# SPDX-License-Identifier: Apache-2.0
# The Windows ZIP made by cpack holds what a Windows host's developer needs.
#   cmake -DBUILD=build-win -DSOURCE=sources -DWORK=dir -P check_zip.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP -B ${WORK}
  WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack: ${out}")
endif()
file(GLOB zips ${WORK}/*.zip)
list(LENGTH zips n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one ZIP, got: ${zips}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zips} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
foreach(entry bin/TAV_Client.dll bin/tav.exe include/tav_client.h lib/tav_client.def
              lib/libTAV_Client.dll.a lib/TAV_Client.lib README.md docs/outcomes.md
              docs/windows.md docs/windows-host.md examples/host/host.c)
  # Under the one top folder, nowhere deeper.
  if(NOT "\n${listing}" MATCHES "\n[^/\n]+/${entry}\n")
    message(FATAL_ERROR "${zips} lacks ${entry}:\n${listing}")
  endif()
endforeach()
# The README at the top is the one for Windows host developers.
file(MAKE_DIRECTORY ${WORK}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zips} WORKING_DIRECTORY ${WORK}/unpacked
  RESULT_VARIABLE rc)
file(GLOB readme ${WORK}/unpacked/*/README.md)
if(NOT rc EQUAL 0 OR NOT readme)
  message(FATAL_ERROR "cannot unpack ${zips}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${readme} ${SOURCE}/docs/windows-host.md
  RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "the ZIP's README.md is not docs/windows-host.md")
endif()
# The licence, at the top of the ZIP's one directory.
if(NOT listing MATCHES "(^|\n)[^/\n]+/LICENSE\n")
  message(FATAL_ERROR "${zips} lacks LICENSE at its top:\n${listing}")
endif()
message(STATUS "${zips}:\n${listing}")
