# Provisioning images, merged with srec_cat (Debian srecord):
#   target-provision.hex   a fresh target: start-up stage, lumiqo1 in partition 1, both sector
#                          tables, a status page naming partition 1, sarnet in the flasher store
#   gateway-provision.hex  the gateway chip: ostrel at 0x10001000
find_program(SREC_CAT srec_cat REQUIRED)
set(bin ${CMAKE_BINARY_DIR}/bin)

# srec_cat arguments that write one sector table: a {start, 4096} record per sector of the
# partition, then the end record {0, 0}; words little-endian. The rest of the 256-byte table
# page stays unprogrammed.
function(xmc_sector_table_args out table_addr partition_start)
  set(args)
  set(addr ${table_addr})
  foreach(sector RANGE 0 3)
    math(EXPR start "${partition_start} + ${sector} * 4096" OUTPUT_FORMAT HEXADECIMAL)
    foreach(word ${start} 4096)
      math(EXPR end "${addr} + 4" OUTPUT_FORMAT HEXADECIMAL)
      list(APPEND args -generate ${addr} ${end} -constant-l-e ${word} 4)
      set(addr ${end})
    endforeach()
  endforeach()
  math(EXPR end "${addr} + 8" OUTPUT_FORMAT HEXADECIMAL)
  list(APPEND args -generate ${addr} ${end} -constant 0)
  set(${out} ${args} PARENT_SCOPE)
endfunction()

xmc_sector_table_args(table1_args 0x1000C000 0x10004000)
xmc_sector_table_args(table2_args 0x1000C100 0x10008000)

# Status page: byte 0 = 1 (partition 1 in use); bytes 1..255 = 0xFF, as an erased page reads.
set(status_args -generate 0x1000D000 0x1000D001 -constant 1 -generate 0x1000D001 0x1000D100 -constant 0xFF)

add_custom_command(
  OUTPUT ${bin}/target-provision.hex
  COMMAND ${SREC_CAT}
          ${bin}/boot.hex -intel
          ${bin}/lumiqo1.hex -intel
          ${table1_args} ${table2_args} ${status_args}
          ${bin}/sarnet.bin -binary -offset 0x10012000
          -o ${bin}/target-provision.hex -intel -Output_Block_Size=16
  DEPENDS boot lumiqo1 sarnet ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Merging target-provision.hex"
  VERBATIM)

add_custom_command(
  OUTPUT ${bin}/gateway-provision.hex
  COMMAND ${SREC_CAT} ${bin}/ostrel.hex -intel -o ${bin}/gateway-provision.hex -intel -Output_Block_Size=16
  DEPENDS ostrel ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Merging gateway-provision.hex"
  VERBATIM)

add_custom_target(provision ALL DEPENDS ${bin}/target-provision.hex ${bin}/gateway-provision.hex lumiqo2)
