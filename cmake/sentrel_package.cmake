# Debian package of the install tree: `cpack -G DEB` in the build directory
# writes sentrel_VERSION_ARCH.deb, installed under /usr.

set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR vekdor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vekdor maintainers <maintainers@vekdor.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "A C++17 library for host programs that ban misbehaving IP addresses.
It inserts deny rules through sudo ufw, keeps its bans in a small store
file so that they survive a restart, and lifts them in the background
when they expire. Holds the library, its headers, and its CMake and
pkg-config files")
if(TARGET sentrel_demo)
  string(APPEND CPACK_PACKAGE_DESCRIPTION ",\nand the sentrel_demo program")
endif()
string(APPEND CPACK_PACKAGE_DESCRIPTION ".")
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ufw, sudo")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The C and C++ runtime the installed programs link against, when
# dpkg-shlibdeps (Debian's dpkg-dev) is there to name them.
find_program(SENTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SENTREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
