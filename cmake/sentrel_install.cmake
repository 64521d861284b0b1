# Install rules: the library, its public headers, a CMake package
# (find_package(sentrel CONFIG) gives vekdor::sentrel), a pkg-config file and,
# when it is built, the demo program. Included by the top-level
# CMakeLists.txt once every target exists; packaging follows in
# sentrel_package.cmake.

option(SENTREL_INSTALL "Generate the install and packaging rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT SENTREL_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)

set(SENTREL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sentrel)
set(SENTREL_GENERATED_DIR ${PROJECT_BINARY_DIR}/sentrel_package)

install(TARGETS sentrel EXPORT sentrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public headers only; registry/src keeps the internal ones.
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/registry/include/vekdor
    ${PROJECT_SOURCE_DIR}/exec/include/vekdor
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT sentrelTargets
  NAMESPACE vekdor::
  DESTINATION ${SENTREL_CMAKE_PACKAGE_DIR})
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
  DESTINATION ${SENTREL_CMAKE_PACKAGE_DIR})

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
configure_file(${CMAKE_CURRENT_LIST_DIR}/sentrel.pc.in ${SENTREL_GENERATED_DIR}/sentrel.pc @ONLY)
install(FILES ${SENTREL_GENERATED_DIR}/sentrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET sentrel_demo)
  if(BUILD_SHARED_LIBS)
    # The installed demo finds the shared library beside its own prefix.
    file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_property(TARGET sentrel_demo APPEND PROPERTY INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
  install(TARGETS sentrel_demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/sentrel_package.cmake)
