# SPDX-License-Identifier: Apache-2.0
# The version macros of the public header against the project's version,
# which the DLL's version resource, the shared library's and `tav --version`
# are made from: the header is installed as it is, so a version raised in
# the top-level CMakeLists.txt must be raised in it too.
#   cmake -DHEADER=include/tav_client.h -DVERSION=x.y.z -P check_header_version.cmake
file(READ ${HEADER} text)
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(problems "")
foreach(case "TAV_CLIENT_VERSION|\"${VERSION}\"" "TAV_CLIENT_VERSION_MAJOR|${major}"
             "TAV_CLIENT_VERSION_MINOR|${minor}" "TAV_CLIENT_VERSION_PATCH|${patch}")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 want)
  # Each macro defined exactly once, as a plain value.
  string(REGEX MATCHALL "\n#[ \t]*define[ \t]+${name}[ \t]+[^ \t\n]+" found "\n${text}")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    string(APPEND problems "  ${name}: defined ${n} times\n")
    continue()
  endif()
  string(REGEX REPLACE ".*[ \t]" "" got "${found}")
  if(NOT got STREQUAL want)
    string(APPEND problems "  ${name} is ${got}, the project's version gives ${want}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${HEADER} does not match version ${VERSION}:\n${problems}")
endif()
message(STATUS "${HEADER}: version ${VERSION}")
