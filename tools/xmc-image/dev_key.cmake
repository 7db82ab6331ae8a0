# Makes the development key pair once (cmake -P, with XMC_IMAGE, KEY, PUB): every native build
# tree signs with the same one, and a build never replaces a key that exists.
if(EXISTS "${KEY}" AND EXISTS "${PUB}")
  return()
endif()
get_filename_component(dir "${KEY}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND "${XMC_IMAGE}" keygen -k "${KEY}" --public "${PUB}" --force RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xmc-image keygen failed (${rc})")
endif()
message(STATUS "xmc-image: ${KEY} is a DEVELOPMENT key, for development only: anyone with this tree "
               "can read it. Never provision it into a product or sign field images with it.")
