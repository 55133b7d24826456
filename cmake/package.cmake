# The Debian packages: `cpack -G DEB` in a build tree (or `cmake --build
# <build> --target package`) makes two packages from the install components
# of cmake/install.cmake, under /usr, split by audience as Debian does:
#
#   vornex_<version>-<revision>_<arch>.deb         the client, vnx3-status, vnx3-setup,
#                                                  the service units, the sysusers
#                                                  declaration, the volunteer's guides
#   vornex-server_<version>-<revision>_<arch>.deb  vnxserver, vnxsign, the sample core,
#                                                  the server's service unit and
#                                                  sysusers declaration, the
#                                                  project's guides
#
# Dependencies on Debian's library packages are taken from the binaries
# themselves (dpkg-shlibdeps), so they name exactly what was linked: the
# client needs libbz2-1.0 and the C++ runtime, the kit also libsqlite3-0,
# libssl3 and libpq5. The binaries are stripped (and lose their .comment
# section); cmake/hardening.cmake builds them with Debian's hardening flags.
# The client package's maintainer scripts (dist/postinst.in, prerm.in,
# postrm.in) create the service user and stop, restart and clean up the
# services.
#
# A project's own client package is a build with its key and servers:
#   cmake -S . -B build-deb -DVNX_TESTS=OFF -DVNX_CORE_KEY=... -DVNX_ASSIGN_SERVERS=...
#   cmake --build build-deb -j 4 --target package
set(VNX_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(VNX_DIST_DIR ${CMAKE_CURRENT_LIST_DIR}/../dist)

# Debian's documentation files of each package: the copyright notice and
# the changelog, compressed reproducibly (no name or time stamp in the gzip
# header).
find_program(VNX_GZIP gzip REQUIRED)
foreach(item "client|vornex|${CMAKE_INSTALL_DOCDIR}" "server|vornex-server|${VNX_SERVER_DOCDIR}")
  string(REPLACE "|" ";" parts "${item}")
  list(GET parts 0 component)
  list(GET parts 1 VNX_PACKAGE)
  list(GET parts 2 docdir)
  configure_file(${VNX_DIST_DIR}/changelog.in ${VNX_PACKAGE_DIR}/${component}/changelog @ONLY)
  execute_process(COMMAND ${VNX_GZIP} -n -9 -f -k ${VNX_PACKAGE_DIR}/${component}/changelog)
  # A package with a Debian revision keeps its changelog as changelog.Debian.
  install(FILES ${VNX_PACKAGE_DIR}/${component}/changelog.gz DESTINATION ${docdir}
          RENAME changelog.Debian.gz COMPONENT ${component})
  install(FILES ${VNX_DIST_DIR}/copyright DESTINATION ${docdir} COMPONENT ${component})
endforeach()

# The client package's maintainer scripts, with the installed paths.
set(vnx_control_extra "")
foreach(script postinst prerm postrm)
  configure_file(${VNX_DIST_DIR}/${script}.in ${VNX_PACKAGE_DIR}/client/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  list(APPEND vnx_control_extra ${VNX_PACKAGE_DIR}/client/${script})
endforeach()
# The server package's: its user, the password file, stopping and
# restarting the server.
set(vnx_server_control_extra "")
set(VNX_SERVER_STATE_NAME vornex-server)
foreach(script postinst prerm postrm)
  configure_file(${VNX_DIST_DIR}/vornex-server.${script}.in ${VNX_PACKAGE_DIR}/server/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  list(APPEND vnx_server_control_extra ${VNX_PACKAGE_DIR}/server/${script})
endforeach()
# What lintian reports that does not apply, each with the reason.
install(FILES ${VNX_DIST_DIR}/lintian-overrides.vornex DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME vornex COMPONENT client)
install(FILES ${VNX_DIST_DIR}/lintian-overrides.vornex-server
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME vornex-server COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_PACKAGE_NAME vornex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: 1 was one package of the client and the kit, 2 splits
# them. An upgrade from revision 1 moves the kit's files to vornex-server,
# which therefore replaces (and breaks) the vornex of before the split.
set(CPACK_DEBIAN_PACKAGE_RELEASE 2)
set(VNX_DEB_SPLIT_VERSION 3.24-2)
set(CPACK_PACKAGE_CONTACT "Vornex project <help@vornex.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "http://www.vornex.example/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# Each description is the synopsis, then the text below it.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vornex)
set(CPACK_COMPONENT_CLIENT_DISPLAY_NAME "Vornex client")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
  "volunteer computing client of the Vornex project\n"
  "The console client fetches units of scientific work from the project's\n"
  "servers, has each computed by a signed core program and returns the\n"
  "results. The package holds the client, the service units for one or\n"
  "several clients per machine, vnx3-setup, which prepares them, and\n"
  "vnx3-status, which shows what the clients of the machine are doing.")
string(REPLACE ";" "" CPACK_DEBIAN_CLIENT_DESCRIPTION "${CPACK_DEBIAN_CLIENT_DESCRIPTION}")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA "${vnx_control_extra}")
# The maintainer scripts create the user with one of these.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "passwd | systemd")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vornex-server)
set(CPACK_COMPONENT_SERVER_DISPLAY_NAME "Vornex project kit")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "project kit of the Vornex volunteer computing client\n"
  "What a lab needs to run a volunteer project of its own: vnxserver, a\n"
  "reference project server (assignment, work and core download on SQLite\n"
  "or PostgreSQL), vnxsign, which makes signing keys and signed core\n"
  "bundles, and a sample core that integrates a small N-body problem. The\n"
  "server comes with a hardened service unit and its system user.")
string(REPLACE ";" "" CPACK_DEBIAN_SERVER_DESCRIPTION "${CPACK_DEBIAN_SERVER_DESCRIPTION}")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS vornex)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA "${vnx_server_control_extra}")
# The maintainer scripts create the user with one of these.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd | systemd")
set(CPACK_DEBIAN_SERVER_PACKAGE_REPLACES "vornex (<< ${VNX_DEB_SPLIT_VERSION})")
set(CPACK_DEBIAN_SERVER_PACKAGE_BREAKS "vornex (<< ${VNX_DEB_SPLIT_VERSION})")
include(CPack)
