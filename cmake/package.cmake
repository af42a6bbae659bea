# The Debian package (scripts/package): the programs, the defaults, the example configuration, the
# unit in /lib/systemd/system and the work directory's link to the defaults. Its maintainer scripts
# create the system user and data/, data/proc/ for it, and enable and (re)start the unit.
# The defaults are conffiles: an operator's edits (broker, database) survive upgrades, and a reset
# to defaults returns to them. data/config.json is the service's own and no package file.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skelmor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turns a home-automation hub's MQTT traffic into time series")
set(CPACK_PACKAGE_DESCRIPTION "Skelmor listens to the hub's BRIX messages, keeps the measurement events that pass its collection processes' filters and writes them in batches to InfluxDB 1.x, InfluxDB 2.x or CSV files. It answers admin commands on its own command topic.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Skelmor developers <skelmor@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()

# The packages of the shared libraries the programs link (dpkg -S on each library ldd shows; the
# package test checks that the list still covers them), and adduser for the system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libpaho-mqttpp3-1, libpaho-mqtt1.3, libcurl4, zlib1g, libsqlite3-0, libfmt9, libsimdjson14, libstdc++6, libgcc-s1, libc6, adduser")

# The package holds the unit in /lib/systemd/system (component "system"), not the plain install's
# unit under the prefix and empty data directories (component "local").
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL service system)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)

set(SKELMOR_CONFFILES "${CMAKE_INSTALL_PREFIX}/${SKELMOR_INSTALL_DEFAULTS_DIR}/config.json
${CMAKE_INSTALL_PREFIX}/${SKELMOR_INSTALL_DEFAULTS_DIR}/influxdb.json
")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/debian/conffiles CONTENT "${SKELMOR_CONFFILES}")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in
                 ${PROJECT_BINARY_DIR}/packaging/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/conffiles ${PROJECT_BINARY_DIR}/packaging/debian/postinst
    ${PROJECT_BINARY_DIR}/packaging/debian/prerm ${PROJECT_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
