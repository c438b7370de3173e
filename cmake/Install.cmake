# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in place on Linux, in three components that
# are also the Debian packages (cmake/Packaging.cmake):
#   client  libTAV_Client.so.N (versioned soname), the toolkit as
#           libSKComdIF.so beside it, tav, tav(1), tav's completion
#   dev     tav_client.h, the libTAV_Client.so link, tav-client.pc and the
#           CMake package (find_package(TAV_Client) -> TAV_Client::TAV_Client)
#   server  tav-server, tav-server(8), its completion, the systemd units, the
#           sysusers.d and tmpfiles.d entries, the nightly backup script and
#           the settings file (cmake/install_units.cmake says where)
# and each its copyright file and Debian changelog under share/doc/PACKAGE.
# Only the shipped targets are named here; how they are built is not this
# file's concern.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# systemd, sysusers.d and tmpfiles.d look under PREFIX/lib (also for
# /usr/local), never under a multiarch library directory.
set(TAV_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "systemd system units, relative to the prefix")
set(TAV_SYSUSERSDIR lib/sysusers.d CACHE STRING "sysusers.d entries, relative to the prefix")
set(TAV_TMPFILESDIR lib/tmpfiles.d CACHE STRING "tmpfiles.d entries, relative to the prefix")
set(TAV_SERVER_LIBEXECDIR lib/tav-server CACHE STRING "tav-server's helper scripts, relative to the prefix")
set(TAV_COMPLETIONDIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# --- client ----------------------------------------------------------------
# The library finds the toolkit in its own directory ($ORIGIN); tav finds
# the library from the program directory, wherever the tree is installed.
file(RELATIVE_PATH _tav_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(TAV_Client PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(tav PROPERTIES INSTALL_RPATH "$ORIGIN/${_tav_bin_to_lib}")

install(TARGETS TAV_Client
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_COMPONENT dev)
# The toolkit keeps the plain name the library asks for (libSKComdIF.so, as
# the vendor's does), so the vendor's copy can be put in its place.
install(TARGETS ${TAV_SHIPPED_TOOLKIT}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_SKIP)
install(TARGETS tav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES tools/completion/tav-completion.bash DESTINATION ${TAV_COMPLETIONDIR} RENAME tav COMPONENT client)

# --- dev -------------------------------------------------------------------
install(FILES include/tav_client.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
set(TAV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TAV_Client)
# The imported target is written out here rather than exported: the
# library's build-time links (its static layers, the toolkit) are no
# host's business.
configure_package_config_file(cmake/TAV_ClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/TAV_ClientConfig.cmake INSTALL_DESTINATION ${TAV_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/TAV_ClientConfigVersion.cmake
  VERSION ${TAV_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/TAV_ClientConfig.cmake
              ${CMAKE_BINARY_DIR}/install/TAV_ClientConfigVersion.cmake
        DESTINATION ${TAV_CMAKE_DIR} COMPONENT dev)
# Relocatable: the prefix is found from the .pc file's own place, so the
# same file serves /usr, /usr/local and a DESTDIR or --prefix tree.
file(RELATIVE_PATH TAV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TAV_PC_TO_PREFIX "${TAV_PC_TO_PREFIX}")
configure_file(cmake/tav-client.pc.in ${CMAKE_BINARY_DIR}/install/tav-client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/tav-client.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# --- server ----------------------------------------------------------------
if(TARGET tav-server)
  install(TARGETS tav-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES tools/completion/tav-completion.bash DESTINATION ${TAV_COMPLETIONDIR} RENAME tav-server COMPONENT server)
  install(FILES server/deploy/tav-server.sysusers DESTINATION ${TAV_SYSUSERSDIR}
    RENAME tav-server.conf COMPONENT server)
  install(FILES server/deploy/tav-server.tmpfiles DESTINATION ${TAV_TMPFILESDIR}
    RENAME tav-server.conf COMPONENT server)
  install(FILES server/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tav-server COMPONENT server)
  # The units and the backup script name the installed tav-server, so they
  # are written at install time, when the prefix is final (cpack installs
  # with its own prefix).
  install(CODE "
    set(TAV_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
    set(TAV_STAGE_DIR \"${CMAKE_BINARY_DIR}/install/units\")
    set(TAV_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")
    set(TAV_SYSTEMD_UNITDIR_REL \"${TAV_SYSTEMD_UNITDIR}\")
    set(TAV_SERVER_LIBEXECDIR_REL \"${TAV_SERVER_LIBEXECDIR}\")
  " COMPONENT server)
  install(SCRIPT cmake/install_units.cmake COMPONENT server)
endif()

# --- copyright and changelog ----------------------------------------------
# Each package's /usr/share/doc/PACKAGE: the machine-readable copyright
# file (Apache-2.0) and a Debian changelog, compressed as Debian wants
# (gzip -9n: no name, no time stamp).  The changelog's date is the
# configure time, or SOURCE_DATE_EPOCH when that is set.
# The packages' Maintainer, and the name in their changelogs.  The project
# has no mail address of its own: the default is a placeholder in a
# reserved domain (RFC 2606), for a distributor to replace with their own.
set(TAV_PACKAGE_MAINTAINER "The TAV_Client developers <tav-client@example.org>"
  CACHE STRING "the Debian packages' maintainer, NAME <ADDRESS>")
find_program(TAV_GZIP gzip REQUIRED)
string(TIMESTAMP TAV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_tav_docs_outputs)
foreach(_pair client:tav-client dev:tav-client-dev server:tav-server)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _component)
  list(GET _pair 1 TAV_DEB_PACKAGE)
  if(_component STREQUAL "server" AND NOT TARGET tav-server)
    continue()
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/install/doc/${TAV_DEB_PACKAGE})
  configure_file(cmake/debian/changelog.in ${_dir}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${_dir}/changelog.Debian.gz
    COMMAND ${TAV_GZIP} -9nkf ${_dir}/changelog.Debian
    DEPENDS ${_dir}/changelog.Debian
    VERBATIM)
  list(APPEND _tav_docs_outputs ${_dir}/changelog.Debian.gz)
  install(FILES cmake/debian/copyright ${_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TAV_DEB_PACKAGE} COMPONENT ${_component})
endforeach()
add_custom_target(package_docs ALL DEPENDS ${_tav_docs_outputs})

# --- man pages -------------------------------------------------------------
# Made from the programs' own --help and --version by help2man, with every
# command's own --help (cmake/man_commands.cmake), so the page and the
# program never disagree; the exit status, environment, files and the
# references come from each program's hand-written include file.  The
# installed pages are compressed (gzip -9n); the plain ones stay in the
# build tree.
find_program(TAV_HELP2MAN help2man)
set(TAV_TAV_SUMMARY "keep NPKI certificates on a TAV server, from the command line")
set(TAV_SERVER_SUMMARY "the TAV certificate server and its administration tools")
if(TAV_HELP2MAN)
  set(_tav_man ${CMAKE_BINARY_DIR}/man)
  set(_tav_h2m ${CMAKE_SOURCE_DIR}/tools/tav/tav.h2m)
  add_custom_command(OUTPUT ${_tav_man}/tav.1 ${_tav_man}/tav.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_tav_man}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:tav> -DOUTPUT=${_tav_man}/tav.commands
            -P ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake
    COMMAND ${TAV_HELP2MAN} --no-info --section=1 --include=${_tav_man}/tav.commands
            --include=${_tav_h2m} --name=${TAV_TAV_SUMMARY} --output=${_tav_man}/tav.1 $<TARGET_FILE:tav>
    COMMAND ${TAV_GZIP} -9nkf ${_tav_man}/tav.1
    DEPENDS tav ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake ${_tav_h2m}
    VERBATIM)
  set(_tav_man_outputs ${_tav_man}/tav.1.gz)
  install(FILES ${_tav_man}/tav.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
  if(TARGET tav-server)
    set(_server_h2m ${CMAKE_SOURCE_DIR}/server/deploy/tav-server.h2m)
    add_custom_command(OUTPUT ${_tav_man}/tav-server.8 ${_tav_man}/tav-server.8.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_tav_man}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:tav-server> -DOUTPUT=${_tav_man}/tav-server.commands
              -P ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake
      COMMAND ${TAV_HELP2MAN} --no-info --section=8 --include=${_tav_man}/tav-server.commands
              --include=${_server_h2m} --name=${TAV_SERVER_SUMMARY} --output=${_tav_man}/tav-server.8
              $<TARGET_FILE:tav-server>
      COMMAND ${TAV_GZIP} -9nkf ${_tav_man}/tav-server.8
      DEPENDS tav-server ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake ${_server_h2m}
      VERBATIM)
    list(APPEND _tav_man_outputs ${_tav_man}/tav-server.8.gz)
    install(FILES ${_tav_man}/tav-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
  endif()
  add_custom_target(man_pages ALL DEPENDS ${_tav_man_outputs})
else()
  # The main job (tools/main-job.sh) builds only the programs and needs no
  # pages; tests/install/check_package_metadata.sh fails on packages made
  # without them.
  message(STATUS "help2man not found: no man pages, for cmake --install nor the packages "
    "(the tests profile of tools/install-deps.sh installs help2man)")
endif()
