# SPDX-License-Identifier: Apache-2.0
# check_dll_imports.cmake - a module's import table names only Windows' own
# DLLs (and SKComdIF.dll), so nothing of the MinGW runtime has to ship
# beside it.  With TOOLKIT_DEF, also: the thirteen toolkit functions listed
# there are all imported by name from SKComdIF.dll, and nothing else is;
# and no function Windows XP lacks is imported.
#   cmake -DOBJDUMP=... -DLIBRARY=X.dll [-DTOOLKIT_DEF=SKComdIF.def]
#         [-DALLOW="A.dll;B.dll"] -P check_dll_imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()

set(system_dlls kernel32.dll advapi32.dll ws2_32.dll msvcrt.dll user32.dll crypt32.dll)
set(allowed ${system_dlls} skcomdif.dll)
foreach(extra IN LISTS ALLOW)
  string(TOLOWER "${extra}" extra)
  list(APPEND allowed "${extra}")
endforeach()

# Introduced after Windows XP, by Microsoft's documentation; pulled in by
# runtime libraries more than by our own code.
set(newer_than_xp
  GetTickCount64 InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared
  ReleaseSRWLockExclusive ReleaseSRWLockShared TryAcquireSRWLockExclusive
  InitializeConditionVariable SleepConditionVariableCS SleepConditionVariableSRW
  WakeConditionVariable WakeAllConditionVariable InitOnceExecuteOnce
  InitOnceBeginInitialize InitOnceComplete FlsAlloc FlsFree FlsGetValue FlsSetValue
  CreateSymbolicLinkA CreateSymbolicLinkW GetFinalPathNameByHandleA
  GetFinalPathNameByHandleW GetFileInformationByHandleEx SetFileInformationByHandle
  CancelIoEx QueryFullProcessImageNameA QueryFullProcessImageNameW
  CompareStringEx LCMapStringEx GetLocaleInfoEx GetUserDefaultLocaleName
  inet_pton inet_ntop WSAPoll)

string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(dll "")
set(dlls "")
set(toolkit_imports "")
set(problems "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    set(dll "${CMAKE_MATCH_1}")
    string(TOLOWER "${dll}" dll_lower)
    list(APPEND dlls "${dll}")
    list(FIND allowed "${dll_lower}" at)
    if(at EQUAL -1)
      list(APPEND problems "imports from ${dll}, which is not a Windows system DLL")
    endif()
  elseif(dll AND line MATCHES "^\t[0-9a-f]+\t +([0-9]+) +(.+)$")
    set(name "${CMAKE_MATCH_2}")
    if(dll_lower STREQUAL "skcomdif.dll")
      if(name STREQUAL "<none>")
        list(APPEND problems "imports ordinal ${CMAKE_MATCH_1} of SKComdIF.dll without a name")
      else()
        list(APPEND toolkit_imports "${name}")
      endif()
    endif()
    list(FIND newer_than_xp "${name}" newer)
    if(DEFINED TOOLKIT_DEF AND NOT newer EQUAL -1)
      list(APPEND problems "imports ${name} from ${dll}, which Windows XP lacks")
    endif()
  elseif(line STREQUAL "")
    set(dll "")
  endif()
endforeach()

if(NOT dlls)
  list(APPEND problems "no import table found")
endif()

if(DEFINED TOOLKIT_DEF)
  file(STRINGS ${TOOLKIT_DEF} def_lines REGEX "^[ \t]+sk_if_")
  set(expected "")
  foreach(l IN LISTS def_lines)
    string(STRIP "${l}" l)
    list(APPEND expected "${l}")
  endforeach()
  list(LENGTH expected n)
  if(NOT n EQUAL 13)
    list(APPEND problems "${TOOLKIT_DEF} names ${n} functions, expected 13")
  endif()
  list(SORT expected)
  list(SORT toolkit_imports)
  if(NOT toolkit_imports STREQUAL expected)
    string(JOIN " " got_text ${toolkit_imports})
    string(JOIN " " expected_text ${expected})
    list(APPEND problems
      "toolkit imports differ:\n    got      ${got_text}\n    expected ${expected_text}")
  endif()
endif()

if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${LIBRARY}:\n  ${problems}")
endif()
message(STATUS "${LIBRARY} imports from: ${dlls}")
