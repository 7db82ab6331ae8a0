# Install rules and packages (CPack), run by `make package`:
#   native kind (release preset)  -> xmc-field-update_<version>_<arch>.deb: halvex, xmc-twin, their man
#                                    pages (help2man, from --help) and the firmware images
#   windows kind                  -> xmc-field-update-<version>-windows.zip: a stripped halvex.exe, the
#                                    firmware images and a short text on how to use them
# Both take the firmware from XFU_FIRMWARE_DIR, so `make firmware` comes first.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(XFU_PACKAGE_NAME xmc-field-update)
set(xfu_images lumiqo1 lumiqo2 ostrel sarnet boot)

set(CPACK_PACKAGE_NAME ${XFU_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "xmc-field-update developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Field firmware update of an XMC1300 target over a serial gateway")
set(CPACK_PACKAGE_CONTACT "xmc-field-update developers <noreply@localhost>")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/build/packages)
set(CPACK_STRIP_FILES ON)

if(XFU_KIND STREQUAL "native")
  set(fwdir ${CMAKE_INSTALL_DATADIR}/${XFU_PACKAGE_NAME}/firmware)
  install(TARGETS halvex xmc-twin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(fw_files)
  foreach(f lumiqo1.hex lumiqo2.hex target-provision.hex gateway-provision.hex)
    list(APPEND fw_files ${XFU_FIRMWARE_DIR}/${f})
  endforeach()
  foreach(img ${xfu_images})
    list(APPEND fw_files ${XFU_FIRMWARE_DIR}/${img}.elf)
  endforeach()
  install(FILES ${fw_files} DESTINATION ${fwdir})
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Man pages from the programs' own --help, so they never disagree with it.
  find_program(HELP2MAN help2man REQUIRED)
  set(mandir ${CMAKE_BINARY_DIR}/man)
  set(man_pages)
  foreach(prog halvex xmc-twin)
    set(page ${mandir}/${prog}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${mandir}
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
              --name=${prog} --output=${page} $<TARGET_FILE:${prog}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${prog}
      COMMENT "man page ${prog}.1"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(manpages DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
  # The library dependencies of halvex and xmc-twin, worked out by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "halvex, the PC loader that updates the application of an XMC1300 target over a serial gateway,\n"
      "xmc-twin, an emulator of the gateway and target chips running the real firmware, and the\n"
      "firmware images (provisioning images, applications, ELF files for debugging).")
  include(CPack)
elseif(XFU_KIND STREQUAL "windows")
  install(TARGETS halvex RUNTIME DESTINATION .)
  install(FILES ${XFU_FIRMWARE_DIR}/lumiqo1.hex ${XFU_FIRMWARE_DIR}/lumiqo2.hex
                ${XFU_FIRMWARE_DIR}/target-provision.hex ${XFU_FIRMWARE_DIR}/gateway-provision.hex
          DESTINATION firmware)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
endif()
