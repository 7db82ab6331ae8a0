# Install rules and packages (CPack), run by `make package`:
#   native kind (release preset)  -> xmc-field-update_<version>_<arch>.deb: halvex, xmc-twin, their man
#                                    pages (packaging/man, written by hand; tests/host/man_pages_test.py
#                                    checks them against --help), the firmware images and the docs
#                                    (field guide, copyright) in /usr/share/doc/xmc-field-update
#   windows kind                  -> xmc-field-update-<version>-windows.zip: a stripped halvex.exe, the
#                                    firmware images and a self-contained README.txt
# Both take the firmware from XFU_FIRMWARE_DIR, so `make firmware` comes first.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(XFU_PACKAGE_NAME xmc-field-update)
set(xfu_images lumiqo1 lumiqo2 ostrel sarnet boot)
# The HEX images both packages ship.
set(xfu_hex_images lumiqo1.hex lumiqo2.hex target-provision.hex target-provision-nokey.hex gateway-provision.hex
    gateway-provision-115200.hex)

set(CPACK_PACKAGE_NAME ${XFU_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "xmc-field-update developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Field firmware update of an XMC1300 target over a serial gateway")
set(CPACK_PACKAGE_CONTACT "xmc-field-update developers <noreply@localhost>")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/build/packages)
set(CPACK_STRIP_FILES ON)

if(XFU_KIND STREQUAL "native")
  set(fwdir ${CMAKE_INSTALL_DATADIR}/${XFU_PACKAGE_NAME}/firmware)
  install(TARGETS halvex xmc-twin xmc-image RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(fw_files)
  foreach(f ${xfu_hex_images})
    list(APPEND fw_files ${XFU_FIRMWARE_DIR}/${f})
  endforeach()
  foreach(img ${xfu_images})
    list(APPEND fw_files ${XFU_FIRMWARE_DIR}/${img}.elf)
  endforeach()
  install(FILES ${fw_files} DESTINATION ${fwdir})
  # /usr/share/doc/xmc-field-update: the wiring and provisioning steps, the project README, the copyright.
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${XFU_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${docdir})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/field-guide.txt DESTINATION ${docdir} RENAME README.field)

  # The manuals, compressed as Debian installs them.
  set(mandir ${CMAKE_BINARY_DIR}/man)
  set(man_pages)
  foreach(prog halvex xmc-twin xmc-image)
    set(page ${mandir}/${prog}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${mandir}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/man/${prog}.1 ${mandir}/${prog}.1
      COMMAND gzip -9nf ${mandir}/${prog}.1
      DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${prog}.1
      COMMENT "man page ${prog}.1"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(manpages DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
  # The library dependencies of halvex and xmc-twin, worked out by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # One string: a CMake list would reach the control file with ';' between its parts.
  # CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY first; this is the text below it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "halvex, the PC loader that updates the application of an XMC1300 target\n\
over a serial gateway; xmc-twin, an emulator of the gateway and target\n\
chips running the real firmware; xmc-image, for Ed25519 keys and signed\n\
images; and the firmware images: provisioning\n\
images (gateways at 19200 and 115200 Bd), applications, ELF files.")
  include(CPack)
elseif(XFU_KIND STREQUAL "windows")
  install(TARGETS halvex RUNTIME DESTINATION .)
  set(fw_files)
  foreach(f ${xfu_hex_images})
    list(APPEND fw_files ${XFU_FIRMWARE_DIR}/${f})
  endforeach()
  install(FILES ${fw_files} DESTINATION firmware)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
endif()
