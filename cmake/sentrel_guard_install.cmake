# Install rules of the SSH guard, component `guard` (the Debian package
# sentrel): its programs, its systemd unit, its configuration file and a man
# page for each program. Each piece is installed once it exists in the tree,
# so the rules follow the guard as it grows:
#   sentrel_sshd_watch, sentrelctl   targets, into sbin (they need root)
#   guard/sentrel-sshd.service       into lib/systemd/system
#   guard/sshd.conf                  as /etc/sentrel/sshd.conf
#   guard/man/*.[1-8]                compressed, into share/man/manN

set(SENTREL_GUARD_DIR ${PROJECT_SOURCE_DIR}/guard)

foreach(program sentrel_sshd_watch sentrelctl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT guard)
  endif()
endforeach()

if(EXISTS ${SENTREL_GUARD_DIR}/sentrel-sshd.service)
  install(FILES ${SENTREL_GUARD_DIR}/sentrel-sshd.service
    DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system COMPONENT guard)
endif()

# With the prefix /usr, GNUInstallDirs makes this /etc.
if(EXISTS ${SENTREL_GUARD_DIR}/sshd.conf)
  install(FILES ${SENTREL_GUARD_DIR}/sshd.conf
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/sentrel COMPONENT guard)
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
