# Cross build of the Cortex-M0 images with Debian's gcc-arm-none-eabi + libnewlib-arm-none-eabi.
# Images are linked by xmc_add_image (cmake/XmcFirmware.cmake), which adds the linker script,
# the start-up code, the map file and the size report per image.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for .hex/.bin")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size report")

# No host run of test programs during configure: there is no OS to link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(XFU_CPU_FLAGS "-mcpu=cortex-m0 -mthumb")
# Freestanding firmware: no exceptions, no RTTI, no guard variables, no atexit registration,
# each function and object in its own section so --gc-sections drops what is not used.
set(XFU_FW_COMMON "${XFU_CPU_FLAGS} -ffunction-sections -fdata-sections -ffreestanding -fno-common")
set(CMAKE_C_FLAGS_INIT "${XFU_FW_COMMON}")
set(CMAKE_CXX_FLAGS_INIT
    "${XFU_FW_COMMON} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -fno-unwind-tables -fno-asynchronous-unwind-tables")
set(CMAKE_ASM_FLAGS_INIT "${XFU_CPU_FLAGS} -x assembler-with-cpp")
# Our own start-up replaces crt0, and no image uses the C or C++ library: link against libgcc
# alone, so the images need no library package beyond the compiler's own (gcc-arm-none-eabi).
set(CMAKE_EXE_LINKER_FLAGS_INIT "${XFU_CPU_FLAGS} -nostdlib -Wl,--gc-sections")
set(CMAKE_C_STANDARD_LIBRARIES "-lgcc" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lgcc" CACHE STRING "" FORCE)

# -g: the ELF files carry debug information for GDB; it never changes the code.
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os -g")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -g")
set(CMAKE_C_FLAGS_RELEASE_INIT "-Os")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os")
set(CMAKE_C_FLAGS_DEBUG_INIT "-Os -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Os -g")

set(CMAKE_EXECUTABLE_SUFFIX_C ".elf")
set(CMAKE_EXECUTABLE_SUFFIX_CXX ".elf")
set(CMAKE_EXECUTABLE_SUFFIX_ASM ".elf")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
