# Makes the development key pair once (cmake -P, with KEY, PUB and XMC_IMAGE, or OPENSSL in the
# firmware tree, which provisions the public key and builds before any native tree): every build
# tree uses the same pair, and a build never replaces a key that exists.
if(EXISTS "${KEY}" AND EXISTS "${PUB}")
  return()
endif()
get_filename_component(dir "${KEY}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
if(XMC_IMAGE)
  execute_process(COMMAND "${XMC_IMAGE}" keygen -k "${KEY}" --public "${PUB}" --force RESULT_VARIABLE rc)
else()
  # The same PEM files with openssl itself; the private one readable by the user only.
  execute_process(COMMAND sh -c "umask 077 && \"$0\" genpkey -algorithm ed25519 -out \"$1\" && umask 022 && \"$0\" pkey -in \"$1\" -pubout -out \"$2\""
                          "${OPENSSL}" "${KEY}" "${PUB}" RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "development key pair: keygen failed (${rc})")
endif()
message(STATUS "xmc-image: ${KEY} is a DEVELOPMENT key, for development only: anyone with this tree "
               "can read it. Never provision it into a product or sign field images with it.")
