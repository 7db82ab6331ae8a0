# Makes the system tests' HEX images from the real application images with
# srec_cat (run at every build: it takes milliseconds, and the firmware may
# have been rebuilt since). Missing firmware is an error.
#   cmake -DSREC_CAT=... -DFW=<firmware bin dir> -DOUT=<dir> -P make_fixtures.cmake
file(MAKE_DIRECTORY ${OUT})

function(make_fixture out input)
  if(NOT EXISTS ${FW}/${input})
    message(FATAL_ERROR "${FW}/${input} missing: build the firmware first (make firmware)")
  endif()
  execute_process(COMMAND ${SREC_CAT} ${ARGN} -o ${OUT}/${out}.tmp -intel -output_block_size=32
                  WORKING_DIRECTORY ${FW} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "srec_cat for ${out} failed: ${err}")
  endif()
  file(RENAME ${OUT}/${out}.tmp ${OUT}/${out})
endfunction()

# Full 16 KB partitions: the application at the start (so it still boots), the
# rest filled with text whose period (23 bytes) does not divide a page, so a
# page written to the wrong place shows.
make_fixture(lumiqo2-full.hex lumiqo2.hex
  ( lumiqo2.hex -intel )
  ( -generate 0x10008000 0x1000C000 -repeat-string "Lumiqo2 full-size fill " -exclude -within lumiqo2.hex -intel ))
# A second full image for partition 2, another fill: the power-cut sweeps write it over the first.
make_fixture(lumiqo2-full-b.hex lumiqo2.hex
  ( lumiqo2.hex -intel )
  ( -generate 0x10008000 0x1000C000 -repeat-string "Second full image, other fill. " -exclude -within lumiqo2.hex -intel ))
make_fixture(lumiqo1-full.hex lumiqo1.hex
  ( lumiqo1.hex -intel )
  ( -generate 0x10004000 0x10008000 -repeat-string "Lumiqo1 full-size fill " -exclude -within lumiqo1.hex -intel ))
# A hole after the application (sent as zero pages) and data that ends in the
# middle of a page at an odd address.
make_fixture(lumiqo1-odd.hex lumiqo1.hex
  lumiqo1.hex -intel
  -generate 0x10006000 0x10006A35 -repeat-data 0x01 0x02 0x03 0x05 0x08 0x0D 0x15)
