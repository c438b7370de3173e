# SPDX-License-Identifier: Apache-2.0
# cpack: Debian packages on Linux (one per install component), a ZIP of the
# DLL and what a Windows host needs on Windows.  The version is the
# project's one.
set(CPACK_PACKAGE_NAME tav)
set(CPACK_PACKAGE_VENDOR "The TAV_Client developers")
set(CPACK_PACKAGE_VERSION ${TAV_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: cpack would put that one line
# before every package's description as their common synopsis, where each
# package has its own (the first line of its description below).
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME TAV_Client-${TAV_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  # TAV_PACKAGE_MAINTAINER: cmake/Install.cmake, which writes it into the
  # packages' changelogs too.
  set(CPACK_PACKAGE_CONTACT "${TAV_PACKAGE_MAINTAINER}")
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
  # Each description is one string: the synopsis, then the extended
  # description, paragraphs apart by an empty line (cpack indents the lines
  # and writes " ." for the empty one).  A list of strings would reach the
  # control file with ";" at the line starts.
  set(CPACK_DEBIAN_CLIENT_DESCRIPTION "client library and tool for NPKI certificates kept on a server
libTAV_Client.so moves a workstation's NPKI certificates (one folder per
certificate: signCert.der, signPri.key, CaPubs) between a TAV certificate
server and the local certificate store: download, upload, local removal,
password checks and changes, and renewal within 30 days of the expiry.

libSKComdIF.so beside it is a stand-in for the certification authority's
certificate toolkit, built on OpenSSL; the vendor's library can take its
place.  The tav command drives the library from the command line, for
administrators and scripts.")
  # ld.so.cache is brought up to date by dpkg's trigger.  The shlibs file
  # gives a package built against libTAV_Client.so.MAJOR its dependency on
  # tav-client; it is written here rather than by cpack, which would warn
  # about libSKComdIF.so, unversioned like the vendor's and so without an
  # entry.
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/shlibs.in ${CMAKE_BINARY_DIR}/install/debian/shlibs @ONLY)
  set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/cmake/debian/triggers ${CMAKE_BINARY_DIR}/install/debian/shlibs)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME tav-client-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "tav-client (= ${TAV_VERSION}-1)")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "development files for the TAV_Client certificate library
The C header tav_client.h, with the library's twelve functions and the
codes a host reads after a failure, the libTAV_Client.so link, the
pkg-config file tav-client.pc and the CMake package:
find_package(TAV_Client) gives the imported target TAV_Client::TAV_Client.")

  set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tav-server)
  set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS systemd)
  # The unit's ExecReload= runs /bin/kill; the maintainer scripts enable the
  # units with deb-systemd-helper.
  set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "procps, init-system-helpers (>= 1.54~)")
  set(CPACK_DEBIAN_SERVER_DESCRIPTION "certificate server for TAV clients, on SQLite or PostgreSQL
tav-server keeps each user's NPKI certificate, and its earlier versions,
in an SQLite file or a PostgreSQL database, and serves TAV clients.  Its
administration commands import, export, list, restore, delete, verify
and back up the stored certificates.

The package adds a systemd service running as the tav-server account,
with its settings in /etc/tav-server/tav-server.conf, which starts once
/etc/tav-server/access-codes exists, and a nightly backup timer.")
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
