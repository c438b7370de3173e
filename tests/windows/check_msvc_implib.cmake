# SPDX-License-Identifier: Apache-2.0
# The MSVC import library lists, for every export of the .def, the two
# symbols an MSVC host links against (_NAME and __imp__NAME, the i386
# __cdecl decoration), and nothing that is not in the .def; each entry
# imports the DLL's undecorated name (name type "noprefix": _TAV_Connect in
# the host, TAV_Connect in the DLL's export table).
#   cmake -DNM=llvm-nm-14 -DREADOBJ=llvm-readobj-14 -DIMPLIB=TAV_Client.lib -DDEF=tav_client.def
#         -P check_msvc_implib.cmake
execute_process(COMMAND ${NM} ${IMPLIB} OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${IMPLIB}: ${err}")
endif()
file(STRINGS ${DEF} lines REGEX "^[ \t]+TAV_[A-Za-z]+ @[0-9]+")
set(names)
foreach(line IN LISTS lines)
  string(REGEX MATCH "TAV_[A-Za-z]+" name "${line}")
  list(APPEND names ${name})
  foreach(symbol _${name} __imp__${name})
    if(NOT listing MATCHES "[ \n]T ${symbol}\n" AND NOT listing MATCHES "[ \n][A-Z] ${symbol}\n")
      message(FATAL_ERROR "${IMPLIB} lacks ${symbol}:\n${listing}")
    endif()
  endforeach()
endforeach()
list(LENGTH names count)
if(count LESS 12)
  message(FATAL_ERROR "only ${count} exports read from ${DEF}")
endif()
string(REGEX MATCHALL "__imp__TAV_[A-Za-z]+" imports "${listing}")
list(REMOVE_DUPLICATES imports)
list(LENGTH imports found)
if(NOT found EQUAL count)
  message(FATAL_ERROR "${IMPLIB} has ${found} __imp__ entries, the .def ${count}:\n${listing}")
endif()
execute_process(COMMAND ${READOBJ} ${IMPLIB} OUTPUT_VARIABLE members RESULT_VARIABLE rc)
string(REGEX MATCHALL "Format: COFF-import-file\nType: code\nName type: noprefix\nSymbol: __imp__TAV_[A-Za-z]+"
       entries "${members}")
list(LENGTH entries good)
if(NOT rc EQUAL 0 OR NOT good EQUAL count)
  message(FATAL_ERROR "${good} of ${count} entries import an undecorated code name:\n${members}")
endif()
message(STATUS "${IMPLIB}: ${count} exports, each as _NAME and __imp__NAME")
