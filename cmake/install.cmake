# Install rules: `cmake --install <build> --prefix <prefix>` lays out the
# client, the project tools, the service files, the manual pages and the
# documentation. Two install components follow Debian's split by audience
# (cmake/package.cmake makes one package of each; `cmake --install
# --component client` installs one alone):
#
# client (package vornex), what a volunteer runs:
#   <prefix>/bin/vnx3                          the client
#   <prefix>/bin/vnx3-status                   what the clients of this machine are doing
#   <prefix>/sbin/vnx3-setup                   prepares a machine-wide install
#   <prefix>/lib/systemd/system/vornex.service the service unit
#   <prefix>/lib/systemd/system/vornex@.service one of several clients (instance N)
#   <prefix>/libexec/vornex/vnx3-shared-id     shares a user ID among instances
#   <prefix>/lib/sysusers.d/vornex.conf        the dedicated system user
#   <prefix>/share/man/man1/vnx3.1.gz, vnx3-status.1.gz, man8/vnx3-setup.8.gz
#   <prefix>/share/doc/vornex/                 README, operations and configuration
#                                              guides, an example client.cfg
#
# server (package vornex-server), what a project runs:
#   <prefix>/bin/vnxserver, vnxsign            reference server, signing tool
#   <prefix>/libexec/vornex/samplecore         the sample core (sign it into a bundle)
#   <prefix>/lib/systemd/system/vornex-server.service  the server as a service
#   <prefix>/lib/sysusers.d/vornex-server.conf the server's system user
#   <prefix>/share/man/man1/vnxserver.1.gz, vnxsign.1.gz
#   <prefix>/share/doc/vornex-server/          the kit's guide (README.md), the
#                                              performance and reliability guides,
#                                              examples/haproxy.cfg and
#                                              examples/vornex-server.default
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
set(VNX_SERVER_USER "vornex-server" CACHE STRING "The unprivileged user the server's service runs as")

set(VNX_SERVER_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vornex-server)
set(VNX_CLIENT_PROGRAMS vnx3 vnx3-status)
set(VNX_SERVER_PROGRAMS vnxserver vnxsign)
foreach(program ${VNX_CLIENT_PROGRAMS} ${VNX_SERVER_PROGRAMS})
  if(TARGET ${program})
    if(program IN_LIST VNX_CLIENT_PROGRAMS)
      set(component client)
    else()
      set(component server)
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  endif()
endforeach()
if(TARGET vnx3-status)
  target_compile_definitions(vnx3-status PRIVATE VNX_STATE_DIR="${VNX_STATE_DIR}")
endif()
if(TARGET samplecore)
  install(TARGETS samplecore RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornex COMPONENT server)
endif()
# A stripped install (`cmake --install --strip`, and every package) also
# drops the compiler's .comment section, as Debian's own packages do.
set(vnx_stripped_client ${CMAKE_INSTALL_BINDIR}/vnx3 ${CMAKE_INSTALL_BINDIR}/vnx3-status)
set(vnx_stripped_server ${CMAKE_INSTALL_BINDIR}/vnxserver ${CMAKE_INSTALL_BINDIR}/vnxsign
    ${CMAKE_INSTALL_LIBEXECDIR}/vornex/samplecore)
if(CMAKE_STRIP)
  foreach(component client server)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        foreach(program ${vnx_stripped_${component}})
          set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\")
          if(EXISTS \"\${path}\")
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment \"\${path}\"
                            RESULT_VARIABLE rc)
            if(NOT rc EQUAL 0)
              message(FATAL_ERROR \"could not strip \${path}\")
            endif()
          endif()
        endforeach()
      endif()
    " COMPONENT ${component})
  endforeach()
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
" COMPONENT client)

# The server's unit and user, the same way, for the server package.
install(CODE "
  set(VNX_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(VNX_SERVER_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${VNX_SERVER_DOCDIR}\")
  set(VNX_SERVER_SYSUSERS_FILE \"\${CMAKE_INSTALL_PREFIX}/${VNX_SYSUSERS_DIR}/vornex-server.conf\")
  set(VNX_SERVER_USER \"${VNX_SERVER_USER}\")
  set(VNX_SERVER_STATE_NAME \"vornex-server\")
  foreach(item
      \"vornex-server.service.in|${VNX_SYSTEMD_UNIT_DIR}/vornex-server.service\"
      \"vornex-server.sysusers.in|${VNX_SYSUSERS_DIR}/vornex-server.conf\")
    string(REPLACE \"|\" \";\" parts \"\${item}\")
    list(GET parts 0 template)
    list(GET parts 1 target)
    file(READ \"${VNX_DIST_DIR}/\${template}\" text)
    string(CONFIGURE \"\${text}\" text @ONLY)
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${target}\")
    message(STATUS \"Installing: \${path}\")
    file(WRITE \"\${path}\" \"\${text}\")
    file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/\${target}\")
  endforeach()
" COMPONENT server)
install(FILES ${VNX_DIST_DIR}/vornex-server.default DESTINATION ${VNX_SERVER_DOCDIR}/examples COMPONENT server)

set(VNX_DOCS_DIR ${CMAKE_CURRENT_LIST_DIR}/../docs)
install(FILES ${VNX_DOCS_DIR}/operations.md ${VNX_DOCS_DIR}/configuration.md ${VNX_DIST_DIR}/client.cfg.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)
install(FILES ${VNX_DOCS_DIR}/performance.md ${VNX_DOCS_DIR}/reliability.md
        DESTINATION ${VNX_SERVER_DOCDIR} COMPONENT server)
# A balancer in front of several servers on one database (see the guide).
install(FILES ${VNX_DIST_DIR}/haproxy.cfg.example
        DESTINATION ${VNX_SERVER_DOCDIR}/examples RENAME haproxy.cfg COMPONENT server)

# vnx_install_text(<source> <destination relative to the prefix> <component>
#                  <from> <to> ...): installs a guide with each <from> in
# its text replaced by <to> (the links of the source tree become those of
# the installed layout). Square brackets split CMake's lists unevenly, so
# they are written {LB} and {RB} in <from> and <to>.
function(vnx_install_text source destination component)
  set(replace "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs from to)
    foreach(var from to)
      string(REPLACE "{LB}" "[" ${var} "${${var}}")
      string(REPLACE "{RB}" "]" ${var} "${${var}}")
    endforeach()
    string(APPEND replace "  string(REPLACE \"${from}\" \"${to}\" text \"\${text}\")\n")
  endwhile()
  install(CODE "
  file(READ \"${source}\" text)
${replace}  set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
  message(STATUS \"Installing: \${path}\")
  file(WRITE \"\${path}\" \"\${text}\")
  file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
" COMPONENT ${component})
endfunction()

# The volunteer's guides lie flat in share/doc/vornex, the project's in
# share/doc/vornex-server: the README's links into docs/ lose that part, and
# those to the project's guides lead to the other package's directory.
# The map of the code is for developers and stays in the source tree.
vnx_install_text(${CMAKE_CURRENT_LIST_DIR}/../README.md ${CMAKE_INSTALL_DOCDIR}/README.md client
  "{LB}docs/design.md{RB}(docs/design.md)" "docs/design.md (in the source tree)"
  "{RB}(tools/README.md)" "{RB}(../vornex-server/README.md)"
  "{RB}(docs/performance.md)" "{RB}(../vornex-server/performance.md)"
  "{RB}(docs/reliability.md)" "{RB}(../vornex-server/reliability.md)"
  "{LB}docs/" "{LB}"
  "{RB}(docs/" "{RB}(")
# The kit's guide is the server package's README; its links to the client's
# guides lead to share/doc/vornex.
vnx_install_text(${CMAKE_CURRENT_LIST_DIR}/../tools/README.md ${VNX_SERVER_DOCDIR}/README.md server
  "{RB}(../docs/" "{RB}(../../vornex/")
# The project's guides link the volunteer's guides beside them in the source
# tree; installed, those are in the client package's directory.
foreach(guide performance reliability)
  vnx_install_text(${VNX_DOCS_DIR}/${guide}.md ${VNX_SERVER_DOCDIR}/${guide}.md server
    "{RB}(operations.md" "{RB}(../vornex/operations.md"
    "{RB}(configuration.md" "{RB}(../vornex/configuration.md"
    "{RB}(../tools/README.md" "{RB}(README.md"
    "{RB}(../README.md" "{RB}(../vornex/README.md")
endforeach()

# Manual pages, compressed as Debian does (gzip -9n: no name or time stamp).
find_program(VNX_GZIP gzip REQUIRED)
set(VNX_MAN_DIR ${CMAKE_CURRENT_LIST_DIR}/../docs/man)
foreach(item "vnx3.1|client" "vnx3-status.1|client" "vnx3-setup.8|client" "vnxserver.1|server" "vnxsign.1|server")
  string(REPLACE "|" ";" parts "${item}")
  list(GET parts 0 page)
  list(GET parts 1 component)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  install(CODE "
  set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man${section}/${page}.gz\")
  message(STATUS \"Installing: \${path}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man${section}\")
  execute_process(COMMAND \"${VNX_GZIP}\" -9 -n -c \"${VNX_MAN_DIR}/${page}\" OUTPUT_FILE \"\${path}\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"could not compress ${page}\")
  endif()
  file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man${section}/${page}.gz\")
" COMPONENT ${component})
endforeach()
