# Install layout. `cmake --install` puts everything under one prefix (default /opt/skelmor):
#   bin/<every program>               programs added with skelmor_install_program()
#   bin/defaults/*.json               the defaults the service copies into its work directory
#   share/doc/skelmor/                a commented example configuration
#   lib/systemd/system/skelmor.service
# and creates the work directory /var/lib/skelmor: data/ and data/proc/ (mode 0700; the unit makes
# them the service user's at every start) and defaults, a link to bin/defaults.
# The Debian package (cmake/package.cmake) ships the unit in /lib/systemd/system instead, where
# systemd finds it, and leaves data/ to its maintainer scripts, which create it for the user.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/skelmor CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(SKELMOR_USER skelmor CACHE STRING "System user the service runs as")
set(SKELMOR_WORK_DIR /var/lib/skelmor CACHE PATH "Work directory of the installed service (-c)")
# About five times the peak resident memory measured under load (18 MB: the README, "Install on a
# hub").
set(SKELMOR_MEMORY_MAX 96M CACHE STRING "MemoryMax= of the systemd unit")

set(SKELMOR_INSTALL_DEFAULTS_DIR ${CMAKE_INSTALL_BINDIR}/defaults)
# systemd's StateDirectory= names directories below /var/lib.
string(REGEX REPLACE "^/var/lib/" "" SKELMOR_STATE_SUBDIR "${SKELMOR_WORK_DIR}")
if(SKELMOR_STATE_SUBDIR STREQUAL SKELMOR_WORK_DIR)
  message(FATAL_ERROR "SKELMOR_WORK_DIR must lie below /var/lib (it is ${SKELMOR_WORK_DIR})")
endif()
set(SKELMOR_UNIT_NAME skelmor.service)

# Installs a program into bin/ of the prefix and of the Debian package; one call per program,
# next to its add_executable(). The target "programs" builds every one of them.
add_custom_target(programs)
function(skelmor_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
  add_dependencies(programs ${target})
endfunction()

install(FILES ${PROJECT_SOURCE_DIR}/defaults/config.json ${PROJECT_SOURCE_DIR}/defaults/influxdb.json
              ${PROJECT_SOURCE_DIR}/defaults/app-manifest.json
        DESTINATION ${SKELMOR_INSTALL_DEFAULTS_DIR} COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.example.jsonc
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)

# The service reads its defaults from <work directory>/defaults.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${SKELMOR_WORK_DIR}\")
  file(CREATE_LINK \"${CMAKE_INSTALL_PREFIX}/${SKELMOR_INSTALL_DEFAULTS_DIR}\"
       \"\$ENV{DESTDIR}${SKELMOR_WORK_DIR}/defaults\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}${SKELMOR_WORK_DIR}/defaults (link)\")"
  COMPONENT service)

configure_file(${PROJECT_SOURCE_DIR}/packaging/skelmor.service.in
               ${PROJECT_BINARY_DIR}/packaging/${SKELMOR_UNIT_NAME} @ONLY)
# Plain installs: the unit under the prefix (`systemctl link` it) and the data directories.
install(FILES ${PROJECT_BINARY_DIR}/packaging/${SKELMOR_UNIT_NAME}
        DESTINATION lib/systemd/system COMPONENT local)
install(DIRECTORY DESTINATION ${SKELMOR_WORK_DIR}/data
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT local)
install(DIRECTORY DESTINATION ${SKELMOR_WORK_DIR}/data/proc
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT local)
# The package: the unit where systemd looks for units of packages.
install(FILES ${PROJECT_BINARY_DIR}/packaging/${SKELMOR_UNIT_NAME}
        DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
