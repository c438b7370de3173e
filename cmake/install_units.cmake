# SPDX-License-Identifier: Apache-2.0
# Run by `cmake --install` (and cpack) for the server component: writes the
# systemd units and the backup script with the installed tav-server's path
# under the prefix in force now, then installs them, and the settings file.  The variables
# TAV_SOURCE_DIR, TAV_STAGE_DIR, TAV_BINDIR_REL, TAV_SYSTEMD_UNITDIR_REL and
# TAV_SERVER_LIBEXECDIR_REL come from the install(CODE) just before.
set(TAV_SERVER_BIN "${CMAKE_INSTALL_PREFIX}/${TAV_BINDIR_REL}/tav-server")
set(TAV_SERVER_BACKUP "${CMAKE_INSTALL_PREFIX}/${TAV_SERVER_LIBEXECDIR_REL}/tav-server-backup")
set(_deploy ${TAV_SOURCE_DIR}/server/deploy)
foreach(unit tav-server.service tav-server-backup.service tav-server-backup.timer)
  configure_file(${_deploy}/${unit} ${TAV_STAGE_DIR}/${unit} @ONLY)
endforeach()
configure_file(${_deploy}/tav-server-backup ${TAV_STAGE_DIR}/tav-server-backup @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAV_SYSTEMD_UNITDIR_REL}" TYPE FILE
  FILES ${TAV_STAGE_DIR}/tav-server.service ${TAV_STAGE_DIR}/tav-server-backup.service
        ${TAV_STAGE_DIR}/tav-server-backup.timer)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAV_SERVER_LIBEXECDIR_REL}" TYPE PROGRAM
  FILES ${TAV_STAGE_DIR}/tav-server-backup)
# The settings file goes where tav-server looks for it, /etc/tav-server,
# under the prefix /usr (the package's: cpack's staging prefix ends in /usr
# too), as GNUInstallDirs puts /usr's sysconfdir in /etc; under any other
# prefix to PREFIX/etc/tav-server, an example to copy or name with --config.
# It is a Debian conffile (server/deploy/debian/conffiles).
if(CMAKE_INSTALL_PREFIX MATCHES "/usr/?$")
  string(REGEX REPLACE "/usr/?$" "" _root "${CMAKE_INSTALL_PREFIX}")
  set(_confdir "${_root}/etc/tav-server")
else()
  set(_confdir "${CMAKE_INSTALL_PREFIX}/etc/tav-server")
endif()
file(INSTALL DESTINATION "${_confdir}" TYPE FILE FILES ${_deploy}/tav-server.conf)
