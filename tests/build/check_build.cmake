# SPDX-License-Identifier: Apache-2.0
# check_build.cmake - configures and builds one part of the project on its
# own in a fresh tree and checks what comes out.  Run by ctest:
#
#   cmake -DMODE=client-only|standin-alone|no-tests -DSOURCE=DIR -DBINARY=DIR
#         [-DJOBS=N] -P check_build.cmake
#
# client-only    the client library and tav with the server, the stand-in
#                and the tests off, and every package the server, the
#                stand-in and the tests would need hidden from find_package:
#                none of them may be looked for (OpenSSL aside, which the
#                library's TLS needs; the library must then link libssl).
# standin-alone  skcomdif/ configured as a project of its own (its tests
#                off): libSKComdIF.so builds from its own tree and exports
#                the thirteen sk_if_ functions.
# no-tests       the whole project with TAV_BUILD_TESTS=OFF: no test is
#                registered, the server's included.
cmake_minimum_required(VERSION 3.20)

foreach(var MODE SOURCE BINARY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_build.cmake: ${var} not given")
  endif()
endforeach()
if(NOT DEFINED JOBS)
  set(JOBS 2)
endif()

file(REMOVE_RECURSE ${BINARY})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "client-only")
  run("configure" ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY}
      -DTAV_BUILD_SERVER=OFF -DTAV_BUILD_STANDIN=OFF -DTAV_BUILD_TESTS=OFF
      -DCMAKE_DISABLE_FIND_PACKAGE_PostgreSQL=ON -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_Threads=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
  run("build" ${CMAKE_COMMAND} --build ${BINARY} --parallel ${JOBS})
  foreach(file lib/libTAV_Client.so lib/libSKComdIF.so lib/tav)
    if(NOT EXISTS ${BINARY}/${file})
      message(FATAL_ERROR "client-only build made no ${file}")
    endif()
  endforeach()
  execute_process(COMMAND objdump -p ${BINARY}/lib/libTAV_Client.so OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "NEEDED +libssl\\.so\\.3")
    message(FATAL_ERROR "the client-only library does not link libssl.so.3:\n${dynamic}")
  endif()
  if(EXISTS ${BINARY}/server OR EXISTS ${BINARY}/skcomdif)
    message(FATAL_ERROR "client-only build went into server/ or skcomdif/")
  endif()
elseif(MODE STREQUAL "standin-alone")
  run("configure" ${CMAKE_COMMAND} -S ${SOURCE}/skcomdif -B ${BINARY} -DTAV_BUILD_TESTS=OFF)
  run("build" ${CMAKE_COMMAND} --build ${BINARY} --parallel ${JOBS})
  set(library ${BINARY}/lib/libSKComdIF.so)
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "the stand-in alone made no ${library}")
  endif()
  find_program(NM nm REQUIRED)
  run("nm" ${NM} -D --defined-only ${library})
  string(REGEX MATCHALL "[ \t]T (sk_if_[A-Za-z0-9_]+)" exports "${run_output}")
  list(LENGTH exports count)
  if(NOT count EQUAL 13)
    message(FATAL_ERROR "the stand-in alone exports ${count} sk_if_ functions, not 13:\n${run_output}")
  endif()
elseif(MODE STREQUAL "no-tests")
  run("configure" ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DTAV_BUILD_TESTS=OFF -DTAV_CHECK_BUILDS=OFF)
  run("list tests" ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY} -N)
  if(NOT run_output MATCHES "Total Tests: 0")
    message(FATAL_ERROR "TAV_BUILD_TESTS=OFF still registered tests:\n${run_output}")
  endif()
  # Nor is any test program left in the build, GoogleTest or not.
  run("list targets" ${CMAKE_COMMAND} --build ${BINARY} --target help)
  string(REGEX MATCHALL "[A-Za-z0-9_]*_tests?[\r\n]" programs "${run_output}")
  if(programs)
    string(REGEX REPLACE "[\r\n]" "" programs "${programs}")
    message(FATAL_ERROR "TAV_BUILD_TESTS=OFF still builds test programs: ${programs}")
  endif()
else()
  message(FATAL_ERROR "check_build.cmake: unknown MODE ${MODE}")
endif()
file(REMOVE_RECURSE ${BINARY})
message(STATUS "${MODE}: passed")
