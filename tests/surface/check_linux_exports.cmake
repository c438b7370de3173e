# SPDX-License-Identifier: Apache-2.0
# Checks that the shared library exports exactly the twelve TAV_ functions.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[ \t][TtWwDdBbRrVvi][ \t]+[A-Za-z_][A-Za-z0-9_@.]*" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".*[ \t]" "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected TAV_ChangePassword TAV_Connect TAV_DelCert TAV_Disconnect TAV_GetCert
  TAV_GetErrorCode TAV_GetErrorMsg TAV_Init TAV_IsCertNew TAV_LocalDelCert TAV_SetCert
  TAV_VerifyPassword)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n  got      ${names}\n  expected ${expected}")
endif()
execute_process(COMMAND objdump -p ${LIBRARY} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "NEEDED +libSKComdIF.so\n")
  message(FATAL_ERROR "the library does not link libSKComdIF.so dynamically")
endif()
message(STATUS "exports: ${names}")
