# Installing korvid, and its Debian package.
#
# The hooks and the agents' tool-server entries run `korvid` from PATH, so the program alone is
# installed, stripped (it is built with debug information); the test, benchmark and probe
# programs install nothing.

include(GNUInstallDirs)
install(TARGETS korvid RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(korvid_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvid\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${korvid_installed}\" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR \"cannot strip \${korvid_installed}\")
  endif()
")

# The Debian package of the library file the loader opens for `soname`, in `${out_var}`; empty
# when the library is not found or no package owns it. The library is looked for where the build
# finds libraries of this architecture, which are the loader's folders. dpkg records a file under
# the path its package shipped it at, /lib or /usr/lib, whichever way the merged /usr links them,
# so the file is asked for as found, at its real path, and at the other of the two.
function(korvid_owning_package soname out_var)
  set(${out_var} "" PARENT_SCOPE)
  find_library(KORVID_RUNTIME_${soname} NAMES ${soname})
  if(NOT KORVID_RUNTIME_${soname})
    return()
  endif()
  set(found "${KORVID_RUNTIME_${soname}}")
  file(REAL_PATH "${found}" real)
  string(REGEX REPLACE "^/usr/" "/" outside_usr "${real}")
  foreach(candidate IN ITEMS "${found}" "${real}" "${outside_usr}" "/usr${outside_usr}")
    execute_process(COMMAND dpkg-query --search "${candidate}" OUTPUT_VARIABLE owners
                    RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    # "libcurl4:amd64: /usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"
    if(status EQUAL 0 AND owners MATCHES "^([^:, ]+)")
      set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The libraries korvid opens with dlopen are named by no ELF entry, so dpkg-shlibdeps cannot see
# them: their packages are added by hand, beside what it finds for the linked ones. git is run
# by every hook.
find_program(KORVID_DPKG_QUERY dpkg-query)
if(NOT KORVID_DPKG_QUERY)
  message(STATUS "No Debian package (`make deb`): dpkg-query is not installed")
  return()
endif()
set(KORVID_DEPENDS "")
foreach(soname IN ITEMS ${KORVID_LIBCURL_SONAME} ${KORVID_LIBSSL_SONAME}
                        ${KORVID_SIMDJSON_SONAME})
  korvid_owning_package(${soname} package)
  if(NOT package)
    message(WARNING "No Debian package (`make deb`): no installed package holds ${soname}")
    return()
  endif()
  list(APPEND KORVID_DEPENDS ${package})
endforeach()
list(APPEND KORVID_DEPENDS git)
list(JOIN KORVID_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvid)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "korvid maintainers <maintainers@korvid.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "attestations and project context for AI-written commits")
# The summary is the first line of the package's description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "korvid records an attestation for every commit (which agent, model, session,
tokens and rules were involved), keeps a hash-chained ledger of each change,
and serves project context to coding agents' sessions through their hooks.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvid.dev")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
