# cpack: Debian packages on Linux (one per install component), a ZIP of the
# DLL and what a Windows host needs on Windows.  The version is the
# project's one.
set(CPACK_PACKAGE_NAME tav)
set(CPACK_PACKAGE_VENDOR "TAV Client developers")
set(CPACK_PACKAGE_VERSION ${TAV_VERSION})
set(CPACK_PACKAGE_CONTACT "TAV Client developers <tav-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TAV_Client: NPKI certificates kept on a central server")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME TAV_Client-${TAV_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL client dev server)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${TAV_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  # The run-time libraries each program needs, from dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tav-client)
  set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "TAV_Client library, its stand-in certificate toolkit and the tav command\n"
    "libTAV_Client.so keeps NPKI certificates on a TAV server; libSKComdIF.so\n"
    "beside it is a stand-in for the vendor's certificate toolkit, and tav\n"
    "drives the library from the command line.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME tav-client-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "tav-client (= ${TAV_VERSION}-1)")
  set(CPACK_COMPONENT_DEV_DESCRIPTION
    "TAV_Client development files\n"
    "tav_client.h, the pkg-config file tav-client.pc and the CMake package\n"
    "(find_package(TAV_Client) gives TAV_Client::TAV_Client).")

  set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tav-server)
  set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS systemd)
  # The unit's ExecReload= runs /bin/kill; the maintainer scripts enable the
  # units with deb-systemd-helper.
  set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "procps, init-system-helpers")
  set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "TAV certificate server\n"
    "tav-server serves TAV clients from SQLite or PostgreSQL, with its\n"
    "administration commands, a systemd service that starts once\n"
    "/etc/tav-server/access-codes exists, and a nightly backup timer.")
  # conffiles: an upgrade keeps an administrator's tav-server.conf.
  set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/server/deploy/debian/conffiles
    ${CMAKE_SOURCE_DIR}/server/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/server/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/server/deploy/debian/postrm)
  set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
