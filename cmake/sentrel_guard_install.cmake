# Install rules of the SSH guard, component `guard` (the Debian package
# sentrel): its programs, its systemd unit, its configuration file and a man
# page for each program. Each piece is installed once it exists in the tree,
# so the rules follow the guard as it grows:
#   sentrel_sshd_watch, sentrelctl   targets, into sbin (they need root)
#   guard/sentrel-sshd.service.in    configured with this install's paths,
#                                    into lib/systemd/system
#   guard/sshd.conf                  as ETC/sentrel/sshd.conf (/etc for /usr)
#   guard/nftables-capabilities.conf into share/sentrel
#   guard/sudoers                    as ETC/sudoers.d/sentrel, mode 0440
#   guard/man/*.[1-8]                compressed, into share/man/manN

set(SENTREL_GUARD_DIR ${PROJECT_SOURCE_DIR}/guard)

foreach(program sentrel_sshd_watch sentrelctl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT guard)
  endif()
endforeach()

# The unit and the configuration file, at install time, so that the unit
# names the paths of the install it belongs to (cmake/sentrel_unit_install.cmake).
if(EXISTS ${SENTREL_GUARD_DIR}/sentrel-sshd.service.in)
  set(conf "")
  if(EXISTS ${SENTREL_GUARD_DIR}/sshd.conf)
    set(conf ${SENTREL_GUARD_DIR}/sshd.conf)
  endif()
  set(sudoers "")
  if(EXISTS ${SENTREL_GUARD_DIR}/sudoers)
    set(sudoers ${SENTREL_GUARD_DIR}/sudoers)
  endif()
  install(CODE "
    set(SENTREL_UNIT_TEMPLATE \"${SENTREL_GUARD_DIR}/sentrel-sshd.service.in\")
    set(SENTREL_GUARD_CONF \"${conf}\")
    set(SENTREL_GUARD_SUDOERS \"${sudoers}\")
    set(SENTREL_UNIT_WORK_DIR \"${PROJECT_BINARY_DIR}/unit\")
    set(SENTREL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    set(SENTREL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(SENTREL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")" COMPONENT guard)
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/sentrel_unit_install.cmake COMPONENT guard)
endif()

# The drop-in that narrows the unit's capabilities for the kernel set, for
# the administrator to link into /etc/systemd/system/sentrel-sshd.service.d/.
if(EXISTS ${SENTREL_GUARD_DIR}/nftables-capabilities.conf)
  install(FILES ${SENTREL_GUARD_DIR}/nftables-capabilities.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/sentrel COMPONENT guard)
endif()

# Man pages are installed compressed as Debian wants them: gzip -9n, so that
# no name or time stamp makes two builds differ.
find_program(SENTREL_GZIP gzip)
file(GLOB SENTREL_MAN_PAGES CONFIGURE_DEPENDS ${SENTREL_GUARD_DIR}/man/*.[1-8])
if(SENTREL_MAN_PAGES AND NOT SENTREL_GZIP)
  message(WARNING "gzip not found; the man pages are not installed")
elseif(SENTREL_MAN_PAGES)
  set(compressed_pages)
  foreach(page ${SENTREL_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${name})
    set(copy ${PROJECT_BINARY_DIR}/man/${name})
    set(compressed ${copy}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${copy}
      COMMAND ${SENTREL_GZIP} -9nf ${copy}
      DEPENDS ${page}
      COMMENT "Compressing the man page ${name}"
      VERBATIM)
    list(APPEND compressed_pages ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT guard)
  endforeach()
  add_custom_target(sentrel_man_pages ALL DEPENDS ${compressed_pages})
endif()
