# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS),
# to finish the control areas of the shared libraries' packages (libsentrel1,
# libsentrel-fleet1) as Debian wants them:
# - CPack gives a package that installs a shared library into /usr/lib a
#   postinst and a postrm that call ldconfig; Debian runs ldconfig through
#   dpkg's trigger instead (packaging/PACKAGE/triggers);
# - CPack writes no Multi-Arch field; a library is "Multi-Arch: same", so
#   that the libraries of several architectures can be installed together.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^(libsentrel1|libsentrel-fleet1)_.*\\.deb$")
    continue()
  endif()
  set(package ${CMAKE_MATCH_1})
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(COPY ${CPACK_SENTREL_PACKAGING_DIR}/${package}/triggers DESTINATION ${tree}/DEBIAN
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "\nMulti-Arch:")
    string(REGEX REPLACE "\n(Priority:)" "\nMulti-Arch: same\n\\1" control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
