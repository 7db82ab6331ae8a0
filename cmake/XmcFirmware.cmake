# xmc_add_image(<name> LAYOUT <gateway|app1|app2|flasher|boot> SOURCES <files...>
#               [INCLUDES <dirs...>] [STARTUP <file>])
#
# Builds ${CMAKE_BINARY_DIR}/bin/<name>.elf from SOURCES with the XMC1300 chip layer, the
# start-up code and linker script of LAYOUT, and next to it <name>.hex, <name>.bin, <name>.map,
# and prints a size line (text/data/bss) after every link.
#   gateway  flash 0x10001000 (gateway chip)     app1/app2  flash 0x10004000 / 0x10008000
#   flasher  SRAM 0x20002000 (stored at 0x10012000, at most 2048 bytes)
#   boot     flash 0x10001000, the target's start-up stage (brings its own STARTUP)
# The start-up, the clock unit and the divider routines are compiled into each image as
# objects (not from an archive) so that our __aeabi_uidiv always wins over libgcc's.
include_guard(GLOBAL)

function(xmc_add_image name)
  get_filename_component(XMC_PLATFORM_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../platform/xmc1300 ABSOLUTE)
  cmake_parse_arguments(PARSE_ARGV 1 IMG "" "LAYOUT;STARTUP" "SOURCES;INCLUDES")
  if(NOT IMG_LAYOUT MATCHES "^(gateway|app1|app2|flasher|boot)$")
    message(FATAL_ERROR "xmc_add_image(${name}): LAYOUT must be gateway, app1, app2, flasher or boot, not '${IMG_LAYOUT}'")
  endif()
  if(NOT IMG_SOURCES)
    message(FATAL_ERROR "xmc_add_image(${name}): no SOURCES")
  endif()

  set(core_sources ${XMC_PLATFORM_DIR}/src/xmc_math_div.cpp)
  if(IMG_STARTUP)
    list(APPEND core_sources ${IMG_STARTUP})
  elseif(IMG_LAYOUT STREQUAL "flasher")
    list(APPEND core_sources ${XMC_PLATFORM_DIR}/src/startup_flasher.S ${XMC_PLATFORM_DIR}/src/system_XMC1300.cpp)
  elseif(IMG_LAYOUT STREQUAL "boot")
    message(FATAL_ERROR "xmc_add_image(${name}): LAYOUT boot needs STARTUP")
  else()
    list(APPEND core_sources ${XMC_PLATFORM_DIR}/src/startup_XMC1300.S ${XMC_PLATFORM_DIR}/src/system_XMC1300.cpp)
  endif()

  set(bin ${CMAKE_BINARY_DIR}/bin)
  add_executable(${name} ${IMG_SOURCES} ${core_sources})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name} SUFFIX ".elf"
                        RUNTIME_OUTPUT_DIRECTORY ${bin}
                        LINK_DEPENDS "${XMC_PLATFORM_DIR}/ld/${IMG_LAYOUT}.ld;${XMC_PLATFORM_DIR}/ld/xmc1300_image.ld;${XMC_PLATFORM_DIR}/ld/xmc1300_sram.ld")
  target_include_directories(${name} PRIVATE ${IMG_INCLUDES})
  target_link_libraries(${name} PRIVATE xmc1300 bsl_protocol)
  target_link_options(${name} PRIVATE
    -L${XMC_PLATFORM_DIR}/ld -T${XMC_PLATFORM_DIR}/ld/${IMG_LAYOUT}.ld
    -Wl,-Map=${bin}/${name}.map -Wl,--cref -Wl,--no-warn-rwx-segments)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${bin}/${name}.elf ${bin}/${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary ${bin}/${name}.elf ${bin}/${name}.bin
    COMMAND ${CMAKE_COMMAND} -E echo "size ${name} (${IMG_LAYOUT}):"
    COMMAND ${CMAKE_SIZE} -B ${bin}/${name}.elf
    BYPRODUCTS ${bin}/${name}.hex ${bin}/${name}.bin ${bin}/${name}.map
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY XMC_IMAGES ${name})
endfunction()
