# SPDX-License-Identifier: Apache-2.0
# The Linux targets: libTAV_Client.so, exporting exactly the twelve TAV_
# functions, linked against whichever libSKComdIF.so is beside it at run
# time (RPATH $ORIGIN).

if(TAV_BUILD_STANDIN AND EXISTS ${CMAKE_SOURCE_DIR}/skcomdif/CMakeLists.txt)
  add_subdirectory(skcomdif)
endif()

if(TAV_BUILD_TESTS OR NOT TARGET SKComdIF_standin)
  # The scripted test toolkit, built as a library named SKComdIF of its own;
  # without the stand-in it is also what the library links and ships.
  add_subdirectory(tests/scripted_toolkit)
endif()

if(TARGET SKComdIF_standin)
  set(TAV_SHIPPED_TOOLKIT SKComdIF_standin)
else()
  set(TAV_SHIPPED_TOOLKIT SKComdIF_scripted)
endif()

add_library(TAV_Client SHARED src/api/posix/load_hook.cpp)
target_link_libraries(TAV_Client PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,tav_api>"
  # Every layer before the toolkit, which the layers beneath the exports call.
  ${TAV_LAYERS_BENEATH_API} ${TAV_SHIPPED_TOOLKIT})
target_link_options(TAV_Client PRIVATE
  "-Wl,--version-script=${CMAKE_SOURCE_DIR}/src/core/tav_client.map" "-Wl,--no-undefined")
set_target_properties(TAV_Client PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${TAV_LIB_DIR}
  VERSION ${TAV_VERSION}
  SOVERSION ${TAV_VERSION_MAJOR}
  BUILD_RPATH "$ORIGIN"
  INSTALL_RPATH "$ORIGIN"
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/tav_client.map)

# A copy of the toolkit beside the library, as at deployment.
add_custom_command(TARGET TAV_Client POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          $<TARGET_FILE:${TAV_SHIPPED_TOOLKIT}> ${TAV_LIB_DIR}/libSKComdIF.so)
