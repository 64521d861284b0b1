# Installs the guard's systemd unit and its configuration file, run at
# install time (install(SCRIPT) in sentrel_guard_install.cmake), so that the
# unit names the paths of this very install: `cmake --install build --prefix
# /usr/local` gives ExecStart=/usr/local/sbin/... --config
# /usr/local/etc/sentrel/sshd.conf, the packages' /usr gives /usr/sbin and
# /etc. DESTDIR (as CPack sets it) is honoured by file(INSTALL).
#
# Set before it runs: SENTREL_UNIT_TEMPLATE, SENTREL_GUARD_CONF and
# SENTREL_GUARD_SUDOERS (empty when there is none), SENTREL_UNIT_WORK_DIR, and the install folders as
# GNUInstallDirs names them, relative or absolute: SENTREL_SBINDIR,
# SENTREL_SYSCONFDIR, SENTREL_DATADIR.

# A folder of this install, absolute.
function(sentrel_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

sentrel_install_path(SENTREL_SBINDIR "${SENTREL_SBINDIR}")
sentrel_install_path(SENTREL_DATADIR "${SENTREL_DATADIR}")
# The configuration folder where GNUInstallDirs puts it: /etc for the prefix
# /usr (and /), /etc/opt/... for /opt/..., PREFIX/etc otherwise.
if(IS_ABSOLUTE "${SENTREL_SYSCONFDIR}")
  # as given
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(SENTREL_SYSCONFDIR "/${SENTREL_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
  set(SENTREL_SYSCONFDIR "/${SENTREL_SYSCONFDIR}${CMAKE_INSTALL_PREFIX}")
else()
  set(SENTREL_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/${SENTREL_SYSCONFDIR}")
endif()

configure_file("${SENTREL_UNIT_TEMPLATE}" "${SENTREL_UNIT_WORK_DIR}/sentrel-sshd.service" @ONLY)
file(INSTALL "${SENTREL_UNIT_WORK_DIR}/sentrel-sshd.service"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(SENTREL_GUARD_CONF)
  file(INSTALL "${SENTREL_GUARD_CONF}" DESTINATION "${SENTREL_SYSCONFDIR}/sentrel")
endif()
# sudo reads only files of mode 0440 in sudoers.d.
if(SENTREL_GUARD_SUDOERS)
  file(INSTALL "${SENTREL_GUARD_SUDOERS}" DESTINATION "${SENTREL_SYSCONFDIR}/sudoers.d"
    RENAME sentrel PERMISSIONS OWNER_READ GROUP_READ)
endif()
