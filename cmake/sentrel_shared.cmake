# The shared library libsentrel.so.1 (target sentrel_shared), built from the
# static library's own objects, so each source is compiled once for both.
# With it, vekdor::sentrel names the shared library: the SSH guard and the
# installed CMake package use it, while the tests keep linking the static
# library `sentrel` and its internals. Included by the top-level
# CMakeLists.txt when SENTREL_BUILD_SHARED is on.

set(SENTREL_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/libsentrel.map)

add_library(sentrel_shared SHARED $<TARGET_OBJECTS:sentrel> $<TARGET_OBJECTS:sentrel_common>
  $<TARGET_OBJECTS:sentrel_exec> $<TARGET_OBJECTS:sentrel_firewall>)
add_library(vekdor::sentrel ALIAS sentrel_shared)
# Linking the archive as well brings in what its objects need (threads, and
# any system library a source file adds); none of its members is pulled in,
# since the objects above define them all.
target_link_libraries(sentrel_shared
  PUBLIC Threads::Threads
  PRIVATE sentrel)
target_link_options(sentrel_shared PRIVATE
  "LINKER:--version-script=${SENTREL_VERSION_SCRIPT}"
  "LINKER:--no-undefined")
target_compile_features(sentrel_shared INTERFACE cxx_std_17)
target_include_directories(sentrel_shared INTERFACE
  $<BUILD_INTERFACE:$<TARGET_PROPERTY:sentrel,INTERFACE_INCLUDE_DIRECTORIES>>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(sentrel_shared PROPERTIES
  OUTPUT_NAME sentrel
  EXPORT_NAME sentrel
  VERSION ${SENTREL_SOVERSION}.0.0
  SOVERSION ${SENTREL_SOVERSION}
  LINK_DEPENDS ${SENTREL_VERSION_SCRIPT})
# Installed beside it for static linking: vekdor::sentrel_static.
set_target_properties(sentrel PROPERTIES EXPORT_NAME sentrel_static)
