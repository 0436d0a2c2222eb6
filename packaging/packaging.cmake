# Installing on a box (cmake --install) and the Debian package (cpack).
# A box installs system-wide: the default prefix is /usr, so that the
# service unit and the device-manager rules land where systemd and udev read
# them and the unit's ExecStart names the installed agent.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(tillnex_pkg ${PROJECT_SOURCE_DIR}/packaging)
configure_file(${tillnex_pkg}/tillnex.service.in ${PROJECT_BINARY_DIR}/packaging/tillnex.service @ONLY)

install(TARGETS tillnex-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${tillnex_pkg}/tillnex-setup-printer DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/tillnex.service DESTINATION lib/systemd/system)
install(FILES ${tillnex_pkg}/70-tillnex.rules DESTINATION lib/udev/rules.d)
install(FILES ${tillnex_pkg}/env.example ${tillnex_pkg}/allowed_peripherals.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tillnex)
install(PROGRAMS ${tillnex_pkg}/postinst DESTINATION ${CMAKE_INSTALL_DATADIR}/tillnex
        RENAME box-setup.sh)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tillnex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tillnex maintainers <tillnex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Till-side agent: receipt printer and cash drawer for a cloud point-of-sale")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, bash, sed, usbutils, cups-bsd, cups-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${tillnex_pkg}/postinst ${tillnex_pkg}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
