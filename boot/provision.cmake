# Provisioning images, merged with srec_cat (Debian srecord):
#   target-provision.hex   a fresh target: start-up stage, its key page (XFU_PROVISION_KEYS: the
#                          development key unless told otherwise), lumiqo1 in partition 1
#                          (zero-filled to a whole page), both sector tables, a status page naming
#                          partition 1 with lumiqo1's record, sarnet in the flasher store
#   target-provision-nokey.hex  the same without a key page: a board that starts unsigned images
#   gateway-provision.hex  the gateway chip: ostrel at 0x10001000
find_program(SREC_CAT srec_cat REQUIRED)
set(bin ${CMAKE_BINARY_DIR}/bin)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
xmc_memory_map(map_)  # addresses of platform/xmc1300/include/memory_map.h: map_PARTITION1_BASE, ...

# srec_cat arguments that write one sector table: a {start, 4096} record per sector of the
# partition, then the end record {0, 0}; words little-endian. The rest of the 256-byte table
# page stays unprogrammed.
function(xmc_sector_table_args out table_addr partition_start)
  set(args)
  set(addr ${table_addr})
  math(EXPR last "${map_PARTITION_SIZE} / ${map_FLASH_SECTOR_SIZE} - 1")
  foreach(sector RANGE 0 ${last})
    math(EXPR start "${partition_start} + ${sector} * ${map_FLASH_SECTOR_SIZE}" OUTPUT_FORMAT HEXADECIMAL)
    foreach(word ${start} ${map_FLASH_SECTOR_SIZE})
      math(EXPR end "${addr} + 4" OUTPUT_FORMAT HEXADECIMAL)
      list(APPEND args -generate ${addr} ${end} -constant-l-e ${word} 4)
      set(addr ${end})
    endforeach()
  endforeach()
  math(EXPR end "${addr} + 8" OUTPUT_FORMAT HEXADECIMAL)
  list(APPEND args -generate ${addr} ${end} -constant 0)
  set(${out} ${args} PARENT_SCOPE)
endfunction()

xmc_sector_table_args(table1_args ${map_SECTOR_TABLE1_ADDR} ${map_PARTITION1_BASE})
xmc_sector_table_args(table2_args ${map_SECTOR_TABLE2_ADDR} ${map_PARTITION2_BASE})

# The key page. The development pair is made here when no tree has made it yet (openssl, the same
# PEM files xmc-image keygen writes; tools/xmc-image/dev_key.cmake).
set(XFU_DEV_KEY_DIR "${CMAKE_SOURCE_DIR}/build/keys" CACHE PATH "where the build's development key pair lives")
set(dev_key ${XFU_DEV_KEY_DIR}/xmc-dev-key.pem)
set(dev_pub ${XFU_DEV_KEY_DIR}/xmc-dev-key.pub.pem)
set(XFU_PROVISION_KEYS "${dev_pub}" CACHE STRING
    "public keys (PEM, one or two, ;-separated) target-provision.hex starts images for; empty: none")
find_program(OPENSSL openssl REQUIRED)
add_custom_command(
  OUTPUT ${dev_key} ${dev_pub}
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${OPENSSL} -DKEY=${dev_key} -DPUB=${dev_pub}
          -P ${CMAKE_SOURCE_DIR}/tools/xmc-image/dev_key.cmake
  COMMENT "Development signing key ${dev_key} (FOR DEVELOPMENT ONLY)"
  VERBATIM)
set(bsl_manifest_h ${CMAKE_SOURCE_DIR}/protocol/include/bsl_manifest.h)
set(key_page_args)
if(XFU_PROVISION_KEYS)
  add_custom_command(
    OUTPUT ${bin}/provision-keys.bin
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/key_page.py ${bsl_manifest_h} ${bin}/provision-keys.bin
            ${XFU_PROVISION_KEYS}
    DEPENDS ${XFU_PROVISION_KEYS} ${CMAKE_CURRENT_LIST_DIR}/key_page.py ${bsl_manifest_h}
    COMMENT "Key page for ${XFU_PROVISION_KEYS}"
    VERBATIM)
  set(key_page_args ${bin}/provision-keys.bin -binary -offset ${map_KEY_PAGE_ADDR})
  set(key_page_dep ${bin}/provision-keys.bin)
endif()
if("${XFU_PROVISION_KEYS}" STREQUAL "${dev_pub}")
  message(STATUS "target-provision.hex carries the DEVELOPMENT key ${dev_pub}: for development only, its private "
                 "half lies unprotected in the build tree. Products get their own key (-DXFU_PROVISION_KEYS=...).")
elseif(NOT XFU_PROVISION_KEYS)
  message(STATUS "target-provision.hex carries no key: the board starts unsigned images")
endif()

# Status page: byte 0 = 1 (partition 1 in use), partition 1's record (length, CRC-32, sequence 1),
# its confirm entry, the rest 0xFF as an erased page reads; written by status_page.py with the padded partition image
# the record covers (constants from bsl_image.h, CRC from zlib).
set(bsl_image_h ${CMAKE_SOURCE_DIR}/protocol/include/bsl_image.h)
add_custom_command(
  OUTPUT ${bin}/provision-partition1.bin ${bin}/provision-status.bin
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/status_page.py ${bsl_image_h} 1
          ${bin}/lumiqo1.bin ${bin}/provision-partition1.bin ${bin}/provision-status.bin
  DEPENDS lumiqo1 ${CMAKE_CURRENT_LIST_DIR}/status_page.py ${bsl_image_h}
          ${CMAKE_SOURCE_DIR}/protocol/include/bsl_protocol.h
  COMMENT "Status page with lumiqo1's record"
  VERBATIM)

# target-provision.hex (with the key page) and target-provision-nokey.hex (without).
foreach(kind keyed nokey)
  if(kind STREQUAL "keyed")
    set(out ${bin}/target-provision.hex)
    set(keys ${key_page_args})
    set(deps ${key_page_dep})
  else()
    set(out ${bin}/target-provision-nokey.hex)
    set(keys)
    set(deps)
  endif()
  get_filename_component(name ${out} NAME)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${SREC_CAT}
            ${bin}/boot.hex -intel
            ${keys}
            ${bin}/provision-partition1.bin -binary -offset ${map_PARTITION1_BASE}
            ${table1_args} ${table2_args}
            ${bin}/provision-status.bin -binary -offset ${map_STATUS_PAGE_ADDR}
            ${bin}/sarnet.bin -binary -offset ${map_FLASHER_STORE_ADDR}
            -o ${out} -intel -Output_Block_Size=16
    DEPENDS boot sarnet ${bin}/provision-partition1.bin ${bin}/provision-status.bin ${deps} ${CMAKE_CURRENT_LIST_FILE}
            ${CMAKE_SOURCE_DIR}/platform/xmc1300/include/memory_map.h
    COMMENT "Merging ${name}"
    VERBATIM)
endforeach()

add_custom_command(
  OUTPUT ${bin}/gateway-provision.hex
  COMMAND ${SREC_CAT} ${bin}/ostrel.hex -intel -o ${bin}/gateway-provision.hex -intel -Output_Block_Size=16
  DEPENDS ostrel ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Merging gateway-provision.hex"
  VERBATIM)

add_custom_target(provision ALL DEPENDS ${bin}/target-provision.hex ${bin}/target-provision-nokey.hex
                  ${bin}/gateway-provision.hex lumiqo2)
