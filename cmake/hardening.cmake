# Debian's hardening flags for every program of the build: fortified
# libc calls, the strong stack protector, format checks, a read-only
# relocation table resolved at start (relro, bindnow). They are taken from
# dpkg-buildflags (all hardening features on) when it is installed, so that
# a build matches what Debian's own packages are built with; elsewhere the
# same flags are used as they stand. Optimisation and debug information stay
# with the build type: -O and -g of dpkg-buildflags are left out, and so is
# the path mapping of its reproducibility feature (a packager who wants it
# passes it in CMAKE_CXX_FLAGS).
#
# The flags go to the installed programs and every library they link (the
# test programs, which are never installed, are built as they were). The
# sanitizer and fuzzing builds go without: the sanitizers replace the
# fortified functions' checks with their own.
option(VNX_HARDENING "Build with Debian's hardening flags (dpkg-buildflags, hardening=+all)" ON)
# Whether this build's programs have them (the package test checks them then).
set(VNX_HARDENED OFF)

if(VNX_HARDENING AND NOT VNX_SANITIZE AND NOT VNX_TSAN AND NOT VNX_FUZZ)
  set(vnx_hardening_compile -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
  set(vnx_hardening_link -Wl,-z,relro -Wl,-z,now)
  find_program(VNX_DPKG_BUILDFLAGS dpkg-buildflags)
  if(VNX_DPKG_BUILDFLAGS)
    set(vnx_hardening_compile "")
    set(vnx_hardening_link "")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-all"
                ${VNX_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      foreach(flag IN LISTS flags)
        if(flag MATCHES "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*|Wdate-time)$")
          continue()
        endif()
        if(kind STREQUAL LDFLAGS)
          list(APPEND vnx_hardening_link ${flag})
        else()
          list(APPEND vnx_hardening_compile ${flag})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES vnx_hardening_compile)
  endif()
  message(STATUS "Hardening: ${vnx_hardening_compile} ${vnx_hardening_link}")
  set(VNX_HARDENED ON)
  set(vnx_hardened ${vnx_layer_libraries} vnxcorekey vnxkitrecords vnxkitwork vnxkitdb
      vnx3 vnx3-status vnxserver vnxsign samplecore)
  foreach(target IN LISTS vnx_hardened)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE ${vnx_hardening_compile})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL EXECUTABLE)
        target_link_options(${target} PRIVATE ${vnx_hardening_link})
      endif()
    endif()
  endforeach()
endif()
