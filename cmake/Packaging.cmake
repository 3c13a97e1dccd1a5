# Install rules and the Debian package: the two programs, the template unit, the relay's
# user and its folder, the rotation of the roots' logs, the manual page, the README and an
# example for ageing Sent and Response.
include(GNUInstallDirs)

# Beside the prefix unless given (-DKARVENT_UNIT_DIR=...): systemd looks in /usr/lib and
# /usr/local/lib alike.
if(NOT KARVENT_UNIT_DIR)
  set(KARVENT_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
if(NOT KARVENT_SYSUSERS_DIR)
  set(KARVENT_SYSUSERS_DIR "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")
endif()
if(NOT KARVENT_TMPFILES_DIR)
  set(KARVENT_TMPFILES_DIR "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d")
endif()
# /etc/logrotate.d with the prefix /usr.
if(NOT KARVENT_LOGROTATE_DIR)
  set(KARVENT_LOGROTATE_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d")
endif()
set(SYSUSERS_FILE "${KARVENT_SYSUSERS_DIR}/karvent.conf")
set(TMPFILES_FILE "${KARVENT_TMPFILES_DIR}/karvent.conf")

set(pkg ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/karvent@.service.in ${pkg}/karvent@.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/postinst.in ${pkg}/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS karvent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET karvent-banksim)
  install(TARGETS karvent-banksim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${pkg}/karvent@.service DESTINATION ${KARVENT_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/karvent.sysusers DESTINATION ${KARVENT_SYSUSERS_DIR} RENAME karvent.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/karvent.tmpfiles DESTINATION ${KARVENT_TMPFILES_DIR} RENAME karvent.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/karvent.logrotate DESTINATION ${KARVENT_LOGROTATE_DIR} RENAME karvent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/karvent-ageing.tmpfiles DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  RENAME karvent-ageing.conf)
install(FILES ${CMAKE_SOURCE_DIR}/docs/karvent.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Karvent relay developers <karvent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relay between a back office and a bank's firm-banking host")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # karvent_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktop mode needs Qt's platform plugins; headless needs neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, qt6-qpa-plugins")
# The logrotate file is the administrator's to edit: an upgrade asks before replacing it.
file(WRITE ${pkg}/conffiles "${KARVENT_LOGROTATE_DIR}/karvent\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${pkg}/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm ${pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
