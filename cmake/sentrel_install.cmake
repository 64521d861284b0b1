# Install rules, each in the component of the Debian package it belongs to
# (sentrel_package.cmake): `library` (the shared library), `development`
# (headers, static library, the .so link, a CMake package in which
# find_package(sentrel CONFIG) gives vekdor::sentrel, and a pkg-config file)
# and `guard` (the SSH guard with what runs it as a service); the fleet
# library's are `fleet_library` and `fleet_development` (fleet/install.cmake).
# Included by the top-level CMakeLists.txt once every target exists.

option(SENTREL_INSTALL "Generate the install and packaging rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT SENTREL_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)

set(SENTREL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sentrel)
set(SENTREL_GENERATED_DIR ${PROJECT_BINARY_DIR}/sentrel_package)

if(TARGET sentrel_shared)
  install(TARGETS sentrel_shared EXPORT sentrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
      NAMELINK_COMPONENT development)
endif()
install(TARGETS sentrel EXPORT sentrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The public headers only (common/include/common, registry/src and the
# firewall's headers stay inside).
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/registry/include/vekdor
    ${PROJECT_SOURCE_DIR}/exec/include/vekdor
    ${PROJECT_SOURCE_DIR}/common/include/vekdor
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT sentrelTargets
  NAMESPACE vekdor::
  DESTINATION ${SENTREL_CMAKE_PACKAGE_DIR}
  COMPONENT development)
set(SENTREL_FLEET_NEEDS_NATS FALSE)
if(TARGET sentrel_fleet)
  include(${PROJECT_SOURCE_DIR}/fleet/install.cmake)
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/sentrelConfig.cmake.in
  ${SENTREL_GENERATED_DIR}/sentrelConfig.cmake
  INSTALL_DESTINATION ${SENTREL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(
  ${SENTREL_GENERATED_DIR}/sentrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${SENTREL_GENERATED_DIR}/sentrelConfig.cmake
    ${SENTREL_GENERATED_DIR}/sentrelConfigVersion.cmake
  DESTINATION ${SENTREL_CMAKE_PACKAGE_DIR}
  COMPONENT development)

# sentrel.pc finds its prefix from its own place (${pcfiledir}), so one file
# serves every prefix the tree is installed or packaged under. Directories
# given as absolute paths are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(SENTREL_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH pc_dir_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_dir_to_prefix "${pc_dir_to_prefix}")
  set(SENTREL_PC_PREFIX "\${pcfiledir}/${pc_dir_to_prefix}")
endif()
cmake_path(APPEND SENTREL_PC_LIBDIR "\${prefix}" "${CMAKE_INSTALL_LIBDIR}")
cmake_path(APPEND SENTREL_PC_INCLUDEDIR "\${prefix}" "${CMAKE_INSTALL_INCLUDEDIR}")
# A static link also needs the system libraries the sources link by name
# (libnftables, where it was found).
get_target_property(sentrel_links sentrel LINK_LIBRARIES)
set(system_libs)
foreach(link IN LISTS sentrel_links)
  if(link MATCHES "^[A-Za-z0-9_+.-]+$" AND NOT TARGET ${link})
    string(APPEND system_libs " -l${link}")
  endif()
endforeach()
if(TARGET sentrel_shared)
  set(SENTREL_PC_LIBS)
  set(SENTREL_PC_LIBS_PRIVATE "${system_libs}")
else()
  set(SENTREL_PC_LIBS "${system_libs}")
  set(SENTREL_PC_LIBS_PRIVATE)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sentrel.pc.in ${SENTREL_GENERATED_DIR}/sentrel.pc @ONLY)
install(FILES ${SENTREL_GENERATED_DIR}/sentrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
# The shared fleet library's, with the same prefix (libsentrel-fleet-dev).
if(TARGET sentrel_fleet_shared)
  configure_file(${PROJECT_SOURCE_DIR}/fleet/sentrel-fleet.pc.in
    ${SENTREL_GENERATED_DIR}/sentrel-fleet.pc @ONLY)
  install(FILES ${SENTREL_GENERATED_DIR}/sentrel-fleet.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT fleet_development)
endif()


# The demo stays in the build tree: it bans a fixed address on the host's
# firewall and is no program for /usr/bin.

include(${CMAKE_CURRENT_LIST_DIR}/sentrel_guard_install.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sentrel_package.cmake)
