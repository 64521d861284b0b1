# Install rules of the fleet library, included by cmake/sentrel_install.cmake.
# Where the shared library is built, they follow the registry's split into
# Debian packages (cmake/sentrel_package.cmake):
#   fleet_library      libsentrel-fleet1      libsentrel_fleet.so.1
#   fleet_development  libsentrel-fleet-dev   vekdor/fleet.hpp, the .so link,
#                                             sentrelFleetTargets.cmake,
#                                             sentrel-fleet.pc
# and find_package(sentrel CONFIG COMPONENTS fleet) gives vekdor::sentrel_fleet,
# the shared library; it links libnats itself, so an embedder needs no NATS
# headers or library of its own. Without the shared library the static one is
# installed (component fleet_development), and vekdor::sentrel_fleet then
# needs libnats found through pkg-config.
if(TARGET sentrel_fleet_shared)
  install(TARGETS sentrel_fleet_shared EXPORT sentrelFleetTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT fleet_library
      NAMELINK_COMPONENT fleet_development)
  set(SENTREL_FLEET_NEEDS_NATS FALSE)
  # sentrel-fleet.pc is made beside sentrel.pc, with its prefix.
else()
  install(TARGETS sentrel_fleet EXPORT sentrelFleetTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT fleet_development)
  set(SENTREL_FLEET_NEEDS_NATS TRUE)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/include/vekdor/fleet.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vekdor
  COMPONENT fleet_development)
install(EXPORT sentrelFleetTargets
  NAMESPACE vekdor::
  DESTINATION ${SENTREL_CMAKE_PACKAGE_DIR}
  COMPONENT fleet_development)
