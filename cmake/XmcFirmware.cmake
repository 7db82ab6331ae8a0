# xmc_add_image(<name> LAYOUT <gateway|app1|app2|flasher|boot> SOURCES <files...>
#               [INCLUDES <dirs...>] [STARTUP <file>])
#
# Builds ${CMAKE_BINARY_DIR}/bin/<name>.elf from SOURCES with the XMC1300 chip layer, the
# start-up code and linker script of LAYOUT, and next to it <name>.hex, <name>.bin, <name>.map,
# and prints a size line (text/data/bss) after every link.
#   gateway  flash 0x10001000 (gateway chip)     app1/app2  flash 0x10004000 / 0x10008000
#   flasher  SRAM 0x20002000 (stored at 0x10012000: a 2 KB first stage, then the second; at most 6 KB)
#   boot     flash 0x10001000, the target's start-up stage (brings its own STARTUP)
# The start-up, the clock unit and the divider routines are compiled into each image as
# objects (not from an archive) so that our __aeabi_uidiv always wins over libgcc's.
# The link layouts (platform/xmc1300/ld/*.ld) take their addresses from memory_map.h: each is
# run through the C preprocessor into <build>/ld/ (target xmc_link_layouts) and linked from there.
include_guard(GLOBAL)

# Paths, set in the calling function's scope (the callers live in several directories).
macro(_xmc_paths)
  get_filename_component(XMC_PLATFORM_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../platform/xmc1300 ABSOLUTE)
  set(XMC_MEMORY_MAP_H ${XMC_PLATFORM_DIR}/include/memory_map.h)
  set(XMC_LAYOUT_FILES app1 app2 gateway boot flasher xmc1300_sram xmc1300_image xmc1300_tail)
  set(XMC_LAYOUT_DIR ${CMAKE_BINARY_DIR}/ld)
endmacro()

# xmc_memory_map(<prefix>): sets <prefix><NAME> for every `#define XMC_<NAME> XMC_U32(<literal>)`
# of memory_map.h (the values the provisioning places data at), so CMake restates no address.
function(xmc_memory_map prefix)
  _xmc_paths()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${XMC_MEMORY_MAP_H})
  file(STRINGS ${XMC_MEMORY_MAP_H} lines REGEX "^#define XMC_[A-Z0-9_]+ XMC_U32\\([0-9A-Fa-fx]+\\)")
  if(NOT lines)
    message(FATAL_ERROR "xmc_memory_map: no XMC_U32 values in ${XMC_MEMORY_MAP_H}")
  endif()
  foreach(line ${lines})
    string(REGEX REPLACE "^#define XMC_([A-Z0-9_]+) XMC_U32\\(([0-9A-Fa-fx]+)\\).*" "\\1;\\2" pair "${line}")
    list(GET pair 0 key)
    list(GET pair 1 value)
    set(${prefix}${key} ${value} PARENT_SCOPE)
  endforeach()
endfunction()

# The preprocessed layouts, once per build tree.
function(_xmc_link_layouts)
  if(TARGET xmc_link_layouts)
    return()
  endif()
  _xmc_paths()
  set(outputs)
  foreach(f ${XMC_LAYOUT_FILES})
    set(in ${XMC_PLATFORM_DIR}/ld/${f}.ld)
    set(out ${XMC_LAYOUT_DIR}/${f}.ld)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${XMC_LAYOUT_DIR}
      COMMAND ${CMAKE_C_COMPILER} -E -P -undef -x assembler-with-cpp -DXMC_LINKER_SCRIPT
              -I${XMC_PLATFORM_DIR}/include ${in} -o ${out}
      DEPENDS ${in} ${XMC_MEMORY_MAP_H}
      COMMENT "Link layout ${f}.ld"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(xmc_link_layouts DEPENDS ${outputs})
endfunction()

function(xmc_add_image name)
  _xmc_paths()
  cmake_parse_arguments(PARSE_ARGV 1 IMG "" "LAYOUT;STARTUP" "SOURCES;INCLUDES")
  if(NOT IMG_LAYOUT MATCHES "^(gateway|app1|app2|flasher|boot)$")
    message(FATAL_ERROR "xmc_add_image(${name}): LAYOUT must be gateway, app1, app2, flasher or boot, not '${IMG_LAYOUT}'")
  endif()
  if(NOT IMG_SOURCES)
    message(FATAL_ERROR "xmc_add_image(${name}): no SOURCES")
  endif()

  _xmc_link_layouts()
  # memory_map_check.cpp emits nothing: it fails the build when the protocol headers and the map disagree.
  set(core_sources ${XMC_PLATFORM_DIR}/src/xmc_math_div.cpp ${XMC_PLATFORM_DIR}/src/memory_map_check.cpp)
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
                        LINK_DEPENDS "${XMC_LAYOUT_DIR}/${IMG_LAYOUT}.ld;${XMC_LAYOUT_DIR}/xmc1300_image.ld;${XMC_LAYOUT_DIR}/xmc1300_tail.ld;${XMC_LAYOUT_DIR}/xmc1300_sram.ld")
  add_dependencies(${name} xmc_link_layouts)
  target_include_directories(${name} PRIVATE ${IMG_INCLUDES})
  target_link_libraries(${name} PRIVATE xmc1300 bsl_protocol)
  target_link_options(${name} PRIVATE
    -L${XMC_LAYOUT_DIR} -T${XMC_LAYOUT_DIR}/${IMG_LAYOUT}.ld
    -Wl,-Map=${bin}/${name}.map -Wl,--cref -Wl,--no-warn-rwx-segments)
  set(post_link)
  if(IMG_LAYOUT STREQUAL "flasher")
    # The second stage's CRC goes into the ELF before the .hex and .bin are made from it.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(post_link COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/flasher_check.py
                  ${CMAKE_OBJCOPY} ${bin}/${name}.elf)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    ${post_link}
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${bin}/${name}.elf ${bin}/${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary ${bin}/${name}.elf ${bin}/${name}.bin
    COMMAND ${CMAKE_COMMAND} -E echo "size ${name} (${IMG_LAYOUT}):"
    COMMAND ${CMAKE_SIZE} -B ${bin}/${name}.elf
    BYPRODUCTS ${bin}/${name}.hex ${bin}/${name}.bin ${bin}/${name}.map
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY XMC_IMAGES ${name})
endfunction()
