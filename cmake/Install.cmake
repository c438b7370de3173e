# What `cmake --install` puts in place on Linux, in three components that
# are also the Debian packages (cmake/Packaging.cmake):
#   client  libTAV_Client.so.N (versioned soname), the toolkit as
#           libSKComdIF.so beside it, tav, tav(1), tav's completion
#   dev     tav_client.h, the libTAV_Client.so link, tav-client.pc and the
#           CMake package (find_package(TAV_Client) -> TAV_Client::TAV_Client)
#   server  tav-server, tav-server(8), its completion, the systemd units, the
#           sysusers.d and tmpfiles.d entries, the nightly backup script and
#           the settings file (cmake/install_units.cmake says where)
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

# --- man pages -------------------------------------------------------------
# Made from the programs' own --help and --version by help2man, with every
# command's own --help (cmake/man_commands.cmake), so the page and the
# program never disagree.
find_program(TAV_HELP2MAN help2man)
set(TAV_TAV_SUMMARY "keep NPKI certificates on a TAV server, from the command line")
set(TAV_SERVER_SUMMARY "the TAV certificate server and its administration tools")
if(TAV_HELP2MAN)
  set(_tav_man ${CMAKE_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${_tav_man}/tav.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_tav_man}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:tav> -DOUTPUT=${_tav_man}/tav.commands
            -P ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake
    COMMAND ${TAV_HELP2MAN} --no-info --section=1 --include=${_tav_man}/tav.commands
            --name=${TAV_TAV_SUMMARY} --output=${_tav_man}/tav.1 $<TARGET_FILE:tav>
    DEPENDS tav ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake
    VERBATIM)
  set(_tav_man_outputs ${_tav_man}/tav.1)
  install(FILES ${_tav_man}/tav.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
  if(TARGET tav-server)
    add_custom_command(OUTPUT ${_tav_man}/tav-server.8
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_tav_man}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:tav-server> -DOUTPUT=${_tav_man}/tav-server.commands
              -P ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake
      COMMAND ${TAV_HELP2MAN} --no-info --section=8 --include=${_tav_man}/tav-server.commands
              --include=${CMAKE_SOURCE_DIR}/server/deploy/tav-server.files.h2m
              --name=${TAV_SERVER_SUMMARY} --output=${_tav_man}/tav-server.8 $<TARGET_FILE:tav-server>
      DEPENDS tav-server ${CMAKE_SOURCE_DIR}/cmake/man_commands.cmake
              ${CMAKE_SOURCE_DIR}/server/deploy/tav-server.files.h2m
      VERBATIM)
    list(APPEND _tav_man_outputs ${_tav_man}/tav-server.8)
    install(FILES ${_tav_man}/tav-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
  endif()
  add_custom_target(man_pages ALL DEPENDS ${_tav_man_outputs})
else()
  message(WARNING "help2man not found (tools/install-deps.sh installs it): no man pages")
endif()
