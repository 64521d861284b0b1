# What the Debian packages promise, checked when the package build is
# configured: a package built without one of these pieces would install and
# then fail (a guard whose shipped configuration reads a journal it cannot
# read, restarted by systemd forever), or carry wrong metadata (a library
# with no Depends). With SENTREL_DEBIAN_PACKAGES on (the package preset) a
# missing piece stops the configuration, naming the Debian package to
# install; in another shared build it is a warning. debian-packages.txt lists
# every package named here.
option(SENTREL_DEBIAN_PACKAGES
  "Configure for the Debian packages: fail when a piece they need is missing" OFF)

set(sentrel_package_missing "")
# sentrel_package_needs(HAVE WHAT DEBIAN_PACKAGE): records WHAT as missing
# unless HAVE is true.
function(sentrel_package_needs have what debian_package)
  if(NOT have)
    set(sentrel_package_missing
      "${sentrel_package_missing}\n  ${what}: apt-get install ${debian_package}" PARENT_SCOPE)
  endif()
endfunction()

get_property(sentrel_reads_journal GLOBAL PROPERTY SENTREL_GUARD_READS_JOURNAL)
get_property(sentrel_with_libnftables GLOBAL PROPERTY SENTREL_BUILT_WITH_LIBNFTABLES)
find_program(SENTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(SENTREL_FILE_PROGRAM file)

if(TARGET sentrel_sshd_watch)
  sentrel_package_needs("${sentrel_reads_journal}"
    "libsystemd, for the journal the guard's shipped configuration reads" libsystemd-dev)
endif()
sentrel_package_needs("${sentrel_with_libnftables}"
  "libnftables, for the kernel-set firewall's in-process batches" libnftables-dev)
# A program counts where the path found exists (a test names a missing one
# with -DSENTREL_FILE_PROGRAM=/nonexistent).
foreach(program SENTREL_DPKG_SHLIBDEPS SENTREL_FILE_PROGRAM)
  set(${program}_EXISTS OFF)
  if(${program} AND EXISTS "${${program}}")
    set(${program}_EXISTS ON)
  endif()
endforeach()
sentrel_package_needs(${SENTREL_DPKG_SHLIBDEPS_EXISTS}
  "dpkg-shlibdeps, for the packages' Depends on the libraries they link" dpkg-dev)
sentrel_package_needs(${SENTREL_FILE_PROGRAM_EXISTS}
  "file, which CPack's Debian generator runs" file)

if(sentrel_package_missing)
  string(CONCAT sentrel_package_message "the Debian packages need what this machine lacks:"
    "${sentrel_package_missing}\nInstall it and configure again, or install everything the "
    "project needs: apt-get install --no-install-recommends "
    "$(sed 's/#.*//' debian-packages.txt)")
  if(SENTREL_DEBIAN_PACKAGES)
    message(FATAL_ERROR "${sentrel_package_message}")
  else()
    message(WARNING "${sentrel_package_message}\n(SENTREL_DEBIAN_PACKAGES is off: the packages "
      "this build makes lack it)")
  endif()
endif()
