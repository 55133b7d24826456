# Install rules: `cmake --install <build> --prefix <prefix>` lays out the
# client, the project tools, the service files and the documentation.
#
#   <prefix>/bin/vnx3                          the client
#   <prefix>/bin/vnx3-status                   what the clients of this machine are doing
#   <prefix>/bin/vnxserver, vnxsign            reference server, signing tool
#   <prefix>/libexec/vornex/samplecore         the sample core (sign it into a bundle)
#   <prefix>/sbin/vnx3-setup                   prepares a machine-wide install
#   <prefix>/lib/systemd/system/vornex.service the service unit
#   <prefix>/lib/systemd/system/vornex@.service one of several clients (instance N)
#   <prefix>/libexec/vornex/vnx3-shared-id     shares a user ID among instances
#   <prefix>/lib/sysusers.d/vornex.conf        the dedicated system user
#   <prefix>/share/doc/vornex/                 README, operations, configuration, performance
#                                              and reliability guides, tools/README.md (the
#                                              project kit), an example client.cfg
#
# The unit names the installed client by its full path, so it is generated
# here for the chosen prefix.
include(GNUInstallDirs)

set(VNX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the service unit is installed, relative to the prefix")
set(VNX_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the system user declaration is installed, relative to the prefix")
set(VNX_STATE_DIR "/var/lib/vornex" CACHE PATH
  "Working directory of the machine-wide client (created by the service)")
set(VNX_SERVICE_USER "vornex" CACHE STRING "The unprivileged user the service runs as")

foreach(program vnx3 vnx3-status vnxserver vnxsign)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET vnx3-status)
  target_compile_definitions(vnx3-status PRIVATE VNX_STATE_DIR="${VNX_STATE_DIR}")
endif()
if(TARGET samplecore)
  install(TARGETS samplecore RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornex)
endif()

# The unit, the user declaration and the helper carry the installed paths.
# They are generated at install time, straight into the destination, so that
# `cmake --install --prefix` (which may differ from CMAKE_INSTALL_PREFIX) is
# honoured and several installs of one build tree at once do not share a
# generated file.
set(VNX_DIST_DIR ${CMAKE_CURRENT_LIST_DIR}/../dist)
install(CODE "
  set(VNX_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(VNX_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}\")
  set(VNX_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(VNX_SYSUSERS_FILE \"\${CMAKE_INSTALL_PREFIX}/${VNX_SYSUSERS_DIR}/vornex.conf\")
  set(VNX_STATE_DIR \"${VNX_STATE_DIR}\")
  set(VNX_SERVICE_USER \"${VNX_SERVICE_USER}\")
  get_filename_component(VNX_STATE_NAME \"\${VNX_STATE_DIR}\" NAME)
  foreach(item
      \"vornex.service.in|${VNX_SYSTEMD_UNIT_DIR}/vornex.service|644\"
      \"vornex@.service.in|${VNX_SYSTEMD_UNIT_DIR}/vornex@.service|644\"
      \"vnx3-shared-id.in|${CMAKE_INSTALL_LIBEXECDIR}/vornex/vnx3-shared-id|755\"
      \"vornex.sysusers.in|${VNX_SYSUSERS_DIR}/vornex.conf|644\"
      \"vnx3-setup.in|${CMAKE_INSTALL_SBINDIR}/vnx3-setup|755\")
    string(REPLACE \"|\" \";\" parts \"\${item}\")
    list(GET parts 0 template)
    list(GET parts 1 target)
    list(GET parts 2 mode)
    file(READ \"${VNX_DIST_DIR}/\${template}\" text)
    string(CONFIGURE \"\${text}\" text @ONLY)
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${target}\")
    message(STATUS \"Installing: \${path}\")
    file(WRITE \"\${path}\" \"\${text}\")
    if(mode STREQUAL 755)
      file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/\${target}\")
  endforeach()
")

install(FILES
  ${CMAKE_CURRENT_LIST_DIR}/../docs/operations.md
  ${CMAKE_CURRENT_LIST_DIR}/../docs/configuration.md
  ${CMAKE_CURRENT_LIST_DIR}/../docs/performance.md
  ${CMAKE_CURRENT_LIST_DIR}/../docs/reliability.md
  ${VNX_DIST_DIR}/client.cfg.example
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/tools)
# The guides lie flat in the documentation directory, so the README's links
# into docs/ lose that part; its link to tools/README.md stays as it is.
install(CODE "
  file(READ \"${CMAKE_CURRENT_LIST_DIR}/../README.md\" text)
  string(REPLACE \"[docs/\" \"[\" text \"\${text}\")
  string(REPLACE \"](docs/\" \"](\" text \"\${text}\")
  set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/README.md\")
  message(STATUS \"Installing: \${path}\")
  file(WRITE \"\${path}\" \"\${text}\")
  file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/README.md\")
")
