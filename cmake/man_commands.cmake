# SPDX-License-Identifier: Apache-2.0
# Writes a help2man include file with one subsection per command of a
# program, each the program's own `PROGRAM COMMAND --help`, so that the man
# page carries every command's options from the same text as the program.
#   cmake -DPROGRAM=path -DOUTPUT=file -P man_commands.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help exited ${rc}")
endif()
string(REGEX MATCH "\ncommands:\n(  [^\n]*\n)+" block "${top}")
string(REGEX MATCHALL "\n  [a-z][a-z-]*" names "${block}")
set(out "[COMMANDS]\n")
set(count 0)
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${PROGRAM} ${name} --help OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${name} --help exited ${rc}")
  endif()
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND out ".SS ${name}\n.nf\n${text}.fi\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no commands found in ${PROGRAM} --help")
endif()
file(WRITE ${OUTPUT} "${out}")
