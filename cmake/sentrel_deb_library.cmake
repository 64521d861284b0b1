# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS),
# to finish libsentrel0's control area as Debian wants a shared library's:
# - CPack gives a package that installs a shared library into /usr/lib a
#   postinst and a postrm that call ldconfig; Debian runs ldconfig through
#   dpkg's trigger instead (packaging/libsentrel0/triggers);
# - CPack writes no Multi-Arch field; the library is "Multi-Arch: same", so
#   that the libraries of several architectures can be installed together.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libsentrel0_.*\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(COPY ${CPACK_SENTREL_PACKAGING_DIR}/libsentrel0/triggers DESTINATION ${tree}/DEBIAN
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
