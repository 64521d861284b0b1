# Install rules of the fleet library, included by cmake/sentrel_install.cmake.
# They are in component `fleet`, which a full `cmake --install` skips and no
# Debian package holds (the packages do not depend on libnats):
#   cmake --install BUILD --component fleet
# adds the library, vekdor/fleet.hpp and sentrelFleetTargets.cmake to an
# installed sentrel, after which find_package(sentrel CONFIG COMPONENTS fleet)
# gives vekdor::sentrel_fleet.
install(TARGETS sentrel_fleet EXPORT sentrelFleetTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT fleet EXCLUDE_FROM_ALL
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT fleet EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/include/vekdor/fleet.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vekdor
  COMPONENT fleet EXCLUDE_FROM_ALL)
install(EXPORT sentrelFleetTargets
  NAMESPACE vekdor::
  DESTINATION ${SENTREL_CMAKE_PACKAGE_DIR}
  COMPONENT fleet EXCLUDE_FROM_ALL)
