# SPDX-License-Identifier: Apache-2.0
# check_layers.cmake - an include that runs up a layer does not build.
# Run by ctest, once per case:
#
#   cmake -DCXX=COMPILER -DHEADER=layer/file.h -DBENEATH=LAYER-TARGET
#         -DBENEATH_INCLUDES="dir|dir|..." -DOWNER_INCLUDES="dir|dir|..."
#         -DWORK=DIR [-DOWN=layer/file.h] [-DSTD=c++17]
#         [-DBENEATH_DEFINES="NAME|NAME=VALUE|..."] [-DOWNER_DEFINES=...]
#         -P check_layers.cmake
#
# A source of the layer beneath (BENEATH_INCLUDES: the include path its
# own sources are compiled with, the layers it links included) includes
# HEADER of a layer above it: the compile must fail because HEADER is not
# found.  The same source compiled with the include path of a target that
# may use HEADER (OWNER_INCLUDES) must build, so the failure is the
# layer's and not the file's.
#
# OWN is the layer's own header that the source includes first (the client
# library's layers have theirs named below); STD the language standard
# (c++20, the client library's); the DEFINES are the targets' compile
# definitions, for headers that need some to parse.
cmake_minimum_required(VERSION 3.20)

foreach(var CXX HEADER BENEATH BENEATH_INCLUDES OWNER_INCLUDES WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers.cmake: ${var} not given")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK})
string(MAKE_C_IDENTIFIER "${BENEATH}_${HEADER}" stem)
set(source ${WORK}/${stem}.cpp)
if(NOT DEFINED STD)
  set(STD c++20)
endif()
# A layer's own header first, as its sources begin.
string(REGEX REPLACE "^tav_" "" layer "${BENEATH}")
if(DEFINED OWN)
  set(own "${OWN}")
elseif(layer STREQUAL "toolkit")
  set(own "toolkit/sk_toolkit.h")
elseif(layer STREQUAL "platform")
  set(own "platform/platform.h")
elseif(layer STREQUAL "protocol")
  set(own "protocol/exchange.h")
elseif(layer STREQUAL "store")
  set(own "store/store.h")
elseif(layer STREQUAL "core")
  set(own "core/client_state.h")
elseif(layer STREQUAL "certops")
  set(own "certops/certops.h")
elseif(layer STREQUAL "tav")
  # The command-line host: a host of the library's public header.
  set(own "tav_client.h")
else()
  message(FATAL_ERROR "check_layers.cmake: no header known for ${BENEATH}")
endif()
file(WRITE ${source} "#include \"${own}\"\n#include \"${HEADER}\"\nint main() { return 0; }\n")

function(compile includes defines result output)
  string(REPLACE "|" ";" dirs "${includes}")
  string(REPLACE "|" ";" names "${defines}")
  set(flags)
  foreach(dir ${dirs})
    list(APPEND flags -I${dir})
  endforeach()
  foreach(name ${names})
    list(APPEND flags -D${name})
  endforeach()
  execute_process(COMMAND ${CXX} -std=${STD} -fsyntax-only ${flags} ${source}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

compile("${BENEATH_INCLUDES}" "${BENEATH_DEFINES}" rc out)
if(rc EQUAL 0)
  message(FATAL_ERROR "${BENEATH} reaches ${HEADER}: an include up a layer built")
endif()
string(REGEX REPLACE "([.+])" "\\\\\\1" quoted "${HEADER}")
if(NOT out MATCHES "${quoted}'?:? *(No such file or directory|file not found)")
  message(FATAL_ERROR "${BENEATH} including ${HEADER} failed, but not for want of the header:\n${out}")
endif()

compile("${OWNER_INCLUDES}" "${OWNER_DEFINES}" rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the same source does not build where ${HEADER} may be used:\n${out}")
endif()
file(REMOVE ${source})
message(STATUS "${BENEATH} cannot include ${HEADER}: passed")
