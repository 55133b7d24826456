# The Debian package: `cpack -G DEB` in a build tree (or `cmake --build
# <build> --target package`) makes vornex_<version>_<arch>.deb from the
# install rules (cmake/install.cmake) under /usr: the client, the project
# kit, the service units, the sysusers declaration, vnx3-setup, vnx3-status
# and the documentation. Dependencies on Debian's library packages are taken
# from the binaries themselves (dpkg-shlibdeps), so they name exactly what
# was linked: libbz2-1.0 for all, libsqlite3-0 and libssl3 for the kit.
#
# A project's own client package is a build with its key and servers:
#   cmake -S . -B build-deb -DVNX_TESTS=OFF -DVNX_CORE_KEY=... -DVNX_ASSIGN_SERVERS=...
#   cmake --build build-deb --target package
set(VNX_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

# Debian's documentation files: the copyright notice and the changelog,
# compressed reproducibly (no name or time stamp in the gzip header).
find_program(VNX_GZIP gzip)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../dist/changelog.in ${VNX_PACKAGE_DIR}/changelog @ONLY)
if(VNX_GZIP)
  execute_process(COMMAND ${VNX_GZIP} -n -9 -f -k ${VNX_PACKAGE_DIR}/changelog)
  install(FILES ${VNX_PACKAGE_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../dist/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/../dist/postinst.in ${VNX_PACKAGE_DIR}/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vornex project <help@vornex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "volunteer computing client of the Vornex project")
# The summary above is the synopsis; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The console client fetches units of scientific work from the project's\n"
  "servers, has each computed by a signed core program and returns the\n"
  "results. The package holds the client, the service units for one or\n"
  "several clients per machine, vnx3-setup and vnx3-status, and the\n"
  "project kit (reference server, signing tool, sample core).")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "http://www.vornex.example/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VNX_PACKAGE_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
