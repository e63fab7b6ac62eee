# Settings of the collector's preference decryption and of keys.log, written into the generated
# header KeySettings.h (in ${CMAKE_BINARY_DIR}/generated) that the collector and its tests include.
#
# - VELLICOR_PASS_PHRASE_CONSTANT: the 16-byte constant from which the pass phrase of the
#   launcher's encrypted preference values is built, as 32 hexadecimal digits.
# - VELLICOR_PASS_PHRASE_SALT: the 8-character salt of the same derivation.
# - VELLICOR_BUILTIN_PUBLIC_KEY: a DER-encoded PKCS#1 RSAPublicKey file; keys.log is encrypted to
#   it unless the environment variable VELLICOR_PUBLIC_KEY names another such file at run time.
#   The default is a 2048-bit key whose private half is kept outside the repository.

set(VELLICOR_PASS_PHRASE_CONSTANT "5a1c93e0477bd2f8016ea4c93b7d58e2" CACHE STRING
    "Pass-phrase constant of the launcher's encrypted preference values (32 hexadecimal digits)")
set(VELLICOR_PASS_PHRASE_SALT "kVs7Rq2m" CACHE STRING
    "Salt of the launcher's encrypted preference values (8 printable ASCII characters)")
set(VELLICOR_BUILTIN_PUBLIC_KEY "${PROJECT_SOURCE_DIR}/src/Encryption/keys-log-public.der"
    CACHE FILEPATH "DER RSAPublicKey (PKCS#1) that keys.log is encrypted to")

# "0x12, 0x34, ..." from a string of hexadecimal digits.
function(vellicor_hex_to_bytes out hex)
    string(TOLOWER "${hex}" hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
    string(STRIP "${bytes}" bytes)
    set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

if(NOT VELLICOR_PASS_PHRASE_CONSTANT MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "VELLICOR_PASS_PHRASE_CONSTANT must be hexadecimal digits")
endif()
string(LENGTH "${VELLICOR_PASS_PHRASE_CONSTANT}" _length)
if(NOT _length EQUAL 32)
    message(FATAL_ERROR "VELLICOR_PASS_PHRASE_CONSTANT must be 32 hexadecimal digits (16 bytes)")
endif()
if(NOT VELLICOR_PASS_PHRASE_SALT MATCHES "^[ -~]+$")
    message(FATAL_ERROR "VELLICOR_PASS_PHRASE_SALT must be printable ASCII characters")
endif()
string(LENGTH "${VELLICOR_PASS_PHRASE_SALT}" _length)
if(NOT _length EQUAL 8)
    message(FATAL_ERROR "VELLICOR_PASS_PHRASE_SALT must be 8 characters")
endif()
if(NOT EXISTS "${VELLICOR_BUILTIN_PUBLIC_KEY}" OR IS_DIRECTORY "${VELLICOR_BUILTIN_PUBLIC_KEY}")
    message(FATAL_ERROR "VELLICOR_BUILTIN_PUBLIC_KEY: no such file: ${VELLICOR_BUILTIN_PUBLIC_KEY}")
endif()
file(SIZE "${VELLICOR_BUILTIN_PUBLIC_KEY}" _length)
if(_length EQUAL 0 OR _length GREATER 65536)
    message(FATAL_ERROR "VELLICOR_BUILTIN_PUBLIC_KEY: not a public key file: ${VELLICOR_BUILTIN_PUBLIC_KEY}")
endif()

vellicor_hex_to_bytes(VELLICOR_PASS_PHRASE_CONSTANT_BYTES "${VELLICOR_PASS_PHRASE_CONSTANT}")
string(HEX "${VELLICOR_PASS_PHRASE_SALT}" _hex)
vellicor_hex_to_bytes(VELLICOR_PASS_PHRASE_SALT_BYTES "${_hex}")
file(READ "${VELLICOR_BUILTIN_PUBLIC_KEY}" _hex HEX)
vellicor_hex_to_bytes(VELLICOR_BUILTIN_PUBLIC_KEY_BYTES "${_hex}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELLICOR_BUILTIN_PUBLIC_KEY}")

set(VELLICOR_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/KeySettings.h.in" "${VELLICOR_GENERATED_DIR}/KeySettings.h"
    @ONLY)
unset(_length)
unset(_hex)
