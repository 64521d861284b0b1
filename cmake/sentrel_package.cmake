# Debian packages, split as Debian splits a library that comes with a daemon:
#   libsentrel1     component library      the shared library libsentrel.so.1
#   libsentrel-dev  component development  headers, static library, .so link,
#                                          CMake package, sentrel.pc
#   sentrel         component guard        the SSH guard, sentrelctl, the unit,
#                                          /etc/sentrel/sshd.conf, man pages
# and, where the fleet library is built, the same split for it:
#   libsentrel-fleet1     component fleet_library      libsentrel_fleet.so.1
#   libsentrel-fleet-dev  component fleet_development  vekdor/fleet.hpp, the
#                                          .so link, its part of the CMake
#                                          package, sentrel-fleet.pc
# `cmake --workflow --preset package` configures a release build for /usr,
# builds it and writes the .deb files into build/package. What the
# packages hold beyond the build (copyright, changelog, maintainer scripts)
# is in packaging/. The packages need the shared library: without
# SENTREL_BUILD_SHARED no packaging rule is made.
if(NOT TARGET sentrel_shared)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/sentrel_package_needs.cmake)

set(SENTREL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(SENTREL_DEBIAN_REVISION 1)
set(SENTREL_DEBIAN_VERSION ${PROJECT_VERSION}-${SENTREL_DEBIAN_REVISION})

# The changelog's newest entry must name the version being packaged.
file(STRINGS ${SENTREL_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^sentrel \\(${SENTREL_DEBIAN_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${changelog_head}\"; "
    "its newest entry must be for sentrel ${SENTREL_DEBIAN_VERSION}")
endif()

# Each package carries the copyright file and the changelog, compressed with
# gzip -9n (no name or time stamp) as Debian wants it.
find_program(SENTREL_GZIP gzip REQUIRED)
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${SENTREL_PACKAGING_DIR}/changelog ${changelog}
  COMMAND ${SENTREL_GZIP} -9nf ${changelog}
  DEPENDS ${SENTREL_PACKAGING_DIR}/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(sentrel_debian_changelog ALL DEPENDS ${changelog}.gz)

set(SENTREL_PACKAGES library:libsentrel1 development:libsentrel-dev)
if(TARGET sentrel_fleet_shared)
  list(APPEND SENTREL_PACKAGES fleet_library:libsentrel-fleet1
    fleet_development:libsentrel-fleet-dev)
endif()
if(TARGET sentrel_sshd_watch)
  list(APPEND SENTREL_PACKAGES guard:sentrel)
endif()
set(CPACK_COMPONENTS_ALL)
foreach(entry ${SENTREL_PACKAGES})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES ${SENTREL_PACKAGING_DIR}/copyright ${changelog}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  # A package's lintian overrides, where it has any (packaging/lintian/NAME,
  # each override below a comment that says why).
  if(EXISTS ${SENTREL_PACKAGING_DIR}/lintian/${package})
    install(FILES ${SENTREL_PACKAGING_DIR}/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR vekdor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's synopsis is the first line of its own description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "vekdor maintainers <maintainers@vekdor.example>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SENTREL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE sentrel)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps finds the library the guard links in the package tree
# being built; the dependency on it is the exact one below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
if(TARGET sentrel_fleet_shared)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/fleet)
endif()
# libsentrel1 gets the ldconfig trigger and its Multi-Arch field afterwards.
set(CPACK_SENTREL_PACKAGING_DIR ${SENTREL_PACKAGING_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sentrel_deb_library.cmake)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "library that bans misbehaving IP addresses through the firewall
sentrel keeps a registry of banned IP addresses for a host program: it
counts failed attempts, bans an address through ufw or an nftables set,
keeps its bans in a store file so that they survive a restart, and lifts
them when they expire.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
# `pkg-config --cflags --libs sentrel` is one of the two ways in.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "pkgconf | pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "library that bans misbehaving IP addresses - development files
sentrel keeps a registry of banned IP addresses for a host program: it
counts failed attempts, bans an address through ufw or an nftables set,
keeps its bans in a store file so that they survive a restart, and lifts
them when they expire.

This package holds the headers, the static library, the CMake package
(find_package(sentrel)) and the pkg-config file sentrel.pc.")

set(CPACK_DEBIAN_FLEET_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_FLEET_LIBRARY_DEPENDS library)
set(CPACK_DEBIAN_FLEET_LIBRARY_DESCRIPTION "library that shares sentrel's bans between hosts through NATS
The sentrel fleet library joins one sentrel ban registry to a NATS
JetStream key-value bucket that every host of a fleet shares: each ban a
host makes is applied by the others with its own expiry and lifted when
its origin lifts it. Entries from other hosts are read strictly, and each
host gives every other one a budget of bans.

This package holds the shared library.")

set(CPACK_DEBIAN_FLEET_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_FLEET_DEVELOPMENT_DEPENDS fleet_library development)
set(CPACK_DEBIAN_FLEET_DEVELOPMENT_DESCRIPTION "library that shares sentrel's bans between hosts - development files
The sentrel fleet library joins one sentrel ban registry to a NATS
JetStream key-value bucket that every host of a fleet shares: each ban a
host makes is applied by the others with its own expiry and lifted when
its origin lifts it. Entries from other hosts are read strictly, and each
host gives every other one a budget of bans.

This package holds the header vekdor/fleet.hpp, the CMake package
component (find_package(sentrel CONFIG COMPONENTS fleet)) and the
pkg-config file sentrel-fleet.pc.")

set(CPACK_DEBIAN_GUARD_PACKAGE_SECTION net)
set(CPACK_COMPONENT_GUARD_DEPENDS library)
if(TARGET sentrel_fleet_shared)
  list(APPEND CPACK_COMPONENT_GUARD_DEPENDS fleet_library)
endif()
# The library runs the firewall's tools through `sudo -n` (ufw, or nft where
# libnftables is missing) and cuts a banned peer's open connections with the
# conntrack tool, which the guard does by default.
set(CPACK_DEBIAN_GUARD_PACKAGE_DEPENDS "ufw | nftables, conntrack, sudo")
set(CPACK_DEBIAN_GUARD_PACKAGE_CONTROL_EXTRA
  ${SENTREL_PACKAGING_DIR}/sentrel/postinst
  ${SENTREL_PACKAGING_DIR}/sentrel/prerm
  ${SENTREL_PACKAGING_DIR}/sentrel/postrm)
# The configuration file is a conffile: dpkg keeps the administrator's
# changes across upgrades and removes it only on purge.
if(EXISTS ${SENTREL_GUARD_DIR}/sshd.conf)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles
    "${CMAKE_INSTALL_FULL_SYSCONFDIR}/sentrel/sshd.conf\n"
    "${CMAKE_INSTALL_FULL_SYSCONFDIR}/sudoers.d/sentrel\n")
  list(APPEND CPACK_DEBIAN_GUARD_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_GUARD_DESCRIPTION "SSH guard that bans addresses failing to log in
sentrel_sshd_watch follows OpenSSH's log in the systemd journal, counts
each failed login by the address sshd names, and bans an address that
fails too often, through ufw or an nftables set; the ban is lifted when it
expires. sentrelctl lists, adds and lifts bans through the guard's control
socket.

The service sentrel-sshd is enabled and started on installation and reads
/etc/sentrel/sshd.conf.")

include(CPack)
