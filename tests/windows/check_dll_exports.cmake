# SPDX-License-Identifier: Apache-2.0
# check_dll_exports.cmake - TAV_Client.dll exports exactly the twelve TAV_
# functions, undecorated, at ordinals 1..12 in the alphabetical order of
# the names, and nothing else (no extra name, no ordinal-only entry).
#   cmake -DOBJDUMP=... -DLIBRARY=TAV_Client.dll -P check_dll_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()

if(NOT out MATCHES "Ordinal Base[ \t]+([0-9]+)")
  message(FATAL_ERROR "no export table in ${LIBRARY}")
endif()
set(base ${CMAKE_MATCH_1})

# "[Ordinal/Name Pointer] Table" lists "[index] name"; the ordinal is the
# index plus the base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)*)" table "${out}")
set(table "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\\[[ 0-9]+\\] [^\n]+" entries "${table}")
set(got "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND got "${CMAKE_MATCH_2}@${ordinal}")
endforeach()

# Entries of the address table: named or not, each one is an export.
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" addresses "${out}")
list(LENGTH addresses address_count)

set(expected
  TAV_ChangePassword@1 TAV_Connect@2 TAV_DelCert@3 TAV_Disconnect@4 TAV_GetCert@5
  TAV_GetErrorCode@6 TAV_GetErrorMsg@7 TAV_Init@8 TAV_IsCertNew@9 TAV_LocalDelCert@10
  TAV_SetCert@11 TAV_VerifyPassword@12)
list(SORT got)
list(SORT expected)
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n  got      ${got}\n  expected ${expected}")
endif()
if(NOT address_count EQUAL 12)
  message(FATAL_ERROR "the export address table has ${address_count} entries, expected 12")
endif()
message(STATUS "exports: ${got}")
