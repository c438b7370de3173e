# SPDX-License-Identifier: Apache-2.0
# The Windows ZIP made by cpack holds what a Windows host's developer needs.
#   cmake -DBUILD=build-win -DWORK=dir -P check_zip.cmake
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
              lib/libTAV_Client.dll.a lib/TAV_Client.lib doc/README.md doc/windows.md)
  if(NOT listing MATCHES "/${entry}\n")
    message(FATAL_ERROR "${zips} lacks ${entry}:\n${listing}")
  endif()
endforeach()
# The licence, at the top of the ZIP's one directory.
if(NOT listing MATCHES "(^|\n)[^/\n]+/LICENSE\n")
  message(FATAL_ERROR "${zips} lacks LICENSE at its top:\n${listing}")
endif()
message(STATUS "${zips}:\n${listing}")
