# Turns one file into a C source file holding its bytes as a read-only array:
#   const unsigned char SYMBOL[] = {...};
#   const unsigned int SYMBOL_size = N;
# Run by the build (see CMakeLists.txt beside this file), never by hand:
#   cmake -DINPUT=<file> -DOUTPUT=<file.c> -DSYMBOL=<name> -P embed_file.cmake
# The declarations that match these definitions are in assets.h.

foreach(argument INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${argument} OR "${${argument}}" STREQUAL "")
    message(FATAL_ERROR "embed_file: ${argument} is not set")
  endif()
endforeach()
if(NOT SYMBOL MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "embed_file: '${SYMBOL}' is not a C identifier")
endif()
if(NOT EXISTS "${INPUT}" OR IS_DIRECTORY "${INPUT}")
  message(FATAL_ERROR "embed_file: no file '${INPUT}'")
endif()

file(SIZE "${INPUT}" size)
if(size EQUAL 0)
  # C has no empty arrays, and an empty asset is a mistake anyway.
  message(FATAL_ERROR "embed_file: '${INPUT}' is empty")
endif()

# Two hex digits per byte; one regular-expression pass makes them C literals,
# a second one breaks the list into lines of 16 bytes.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
string(STRIP "${bytes}" bytes)

get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "/* ${name} as bytes; made by embed_file.cmake at build time, do not edit. */\n"
  "const unsigned char ${SYMBOL}[${size}] = {\n  ${bytes}\n};\n"
  "const unsigned int ${SYMBOL}_size = ${size}u;\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
