# SPDX-License-Identifier: Apache-2.0
# The project's one version, for trees that are configured on their own
# (server/, skcomdif/) as well as for the whole project: taken from the
# top-level project(TAV_Client VERSION ...) and written into tav_version.h
# under BINARY_DIR/generated.
if(NOT DEFINED TAV_VERSION)
  if(DEFINED TAV_Client_VERSION AND NOT TAV_Client_VERSION STREQUAL "")
    set(TAV_VERSION ${TAV_Client_VERSION})
  else()
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt _tav_project
         REGEX "^project\\(TAV_Client VERSION [0-9]+\\.[0-9]+\\.[0-9]+")
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" TAV_VERSION "${_tav_project}")
    if(TAV_VERSION STREQUAL "")
      message(FATAL_ERROR "no project(TAV_Client VERSION x.y.z) in the top-level CMakeLists.txt")
    endif()
  endif()
endif()
string(REPLACE "." ";" _tav_parts ${TAV_VERSION})
list(GET _tav_parts 0 TAV_VERSION_MAJOR)
list(GET _tav_parts 1 TAV_VERSION_MINOR)
list(GET _tav_parts 2 TAV_VERSION_PATCH)
set(TAV_VERSION_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tav_version.h.in ${TAV_VERSION_INCLUDE_DIR}/tav_version.h @ONLY)
