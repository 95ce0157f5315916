# Decides which public key the launcher trusts for releases.
# QUORVANE_UPDATE_PUBLIC_KEY set: that key (the base64 line of a minisign public
# key file). Otherwise a development key pair is made once inside the build tree
# (never committed) and its public half used; releases signed with it are trusted
# by this build only.
# Sets QUORVANE_RELEASE_PUBLIC_KEY (used by quorvane_config.h) and
# QUORVANE_DEV_SECRET_KEY (the development secret key's path, empty with a maker's key).

set(QUORVANE_DEV_SECRET_KEY "")

if(QUORVANE_UPDATE_PUBLIC_KEY)
  string(LENGTH "${QUORVANE_UPDATE_PUBLIC_KEY}" key_length)
  # "Ed" + 8-byte key id + 32-byte key = 42 bytes = 56 base64 characters, starting "RW".
  if(NOT key_length EQUAL 56 OR NOT QUORVANE_UPDATE_PUBLIC_KEY MATCHES "^RW[A-Za-z0-9+/]+$")
    message(FATAL_ERROR
      "QUORVANE_UPDATE_PUBLIC_KEY must be the base64 line of a minisign public key file "
      "(56 characters starting with RW), not '${QUORVANE_UPDATE_PUBLIC_KEY}'.")
  endif()
  set(QUORVANE_RELEASE_PUBLIC_KEY "${QUORVANE_UPDATE_PUBLIC_KEY}")
  return()
endif()

set(dev_key_dir ${CMAKE_BINARY_DIR}/release-key)
set(dev_public_key ${dev_key_dir}/dev.pub)
set(dev_secret_key ${dev_key_dir}/dev.key)

if(NOT EXISTS ${dev_public_key} OR NOT EXISTS ${dev_secret_key})
  file(REMOVE ${dev_public_key} ${dev_secret_key})
  file(MAKE_DIRECTORY ${dev_key_dir})
  set(dev_key_made FALSE)
  set(dev_key_log "")
  # First choice: the release tool's own key maker, built and run now against
  # libsodium; a cross build runs it through the emulator (try_run does that).
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR
      "A cross build without CMAKE_CROSSCOMPILING_EMULATOR cannot run the key maker it builds: "
      "set the emulator (Wine for Windows) or QUORVANE_UPDATE_PUBLIC_KEY to the maker's key.")
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUORVANE_KEYGEN_SODIUM QUIET libsodium)
  if(QUORVANE_KEYGEN_SODIUM_FOUND)
    try_run(dev_keygen_run dev_keygen_compiled
      ${CMAKE_BINARY_DIR}/CMakeFiles/quorvane-dev-keygen
      ${CMAKE_SOURCE_DIR}/tools/release/release_keys.cpp
      COMPILE_DEFINITIONS -DQUORVANE_KEYGEN_MAIN -I${CMAKE_SOURCE_DIR}/Source/trust
                          ${QUORVANE_KEYGEN_SODIUM_CFLAGS}
      LINK_LIBRARIES ${QUORVANE_KEYGEN_SODIUM_LINK_LIBRARIES}
      CXX_STANDARD 17
      COMPILE_OUTPUT_VARIABLE dev_keygen_compile_output
      RUN_OUTPUT_VARIABLE dev_keygen_run_output
      ARGS ${dev_public_key} ${dev_secret_key})
    if(dev_keygen_compiled AND dev_keygen_run EQUAL 0)
      set(dev_key_made TRUE)
    else()
      set(dev_key_log "${dev_keygen_compile_output}${dev_keygen_run_output}")
      file(REMOVE ${dev_public_key} ${dev_secret_key})
    endif()
  endif()
  # Second choice, for a native build only: Debian's stock minisign, unencrypted
  # secret key. A cross build must not quietly trust what the build machine has.
  if(NOT dev_key_made AND NOT CMAKE_CROSSCOMPILING)
    find_program(QUORVANE_MINISIGN minisign)
    if(QUORVANE_MINISIGN)
      execute_process(COMMAND ${QUORVANE_MINISIGN} -G -W -p ${dev_public_key} -s ${dev_secret_key}
                      RESULT_VARIABLE minisign_result OUTPUT_QUIET ERROR_VARIABLE minisign_error
                      INPUT_FILE /dev/null)
      if(minisign_result EQUAL 0)
        set(dev_key_made TRUE)
      else()
        string(APPEND dev_key_log "${minisign_error}")
      endif()
    endif()
  endif()
  if(NOT dev_key_made)
    message(FATAL_ERROR
      "Could not make a development release key in ${dev_key_dir} (libsodium's development files "
      "or minisign are needed; scripts/install-deps.sh installs both). Alternatively set "
      "QUORVANE_UPDATE_PUBLIC_KEY to the maker's key.\n${dev_key_log}")
  endif()
endif()

file(CHMOD ${dev_secret_key} PERMISSIONS OWNER_READ OWNER_WRITE)
file(STRINGS ${dev_public_key} dev_public_lines)
list(LENGTH dev_public_lines dev_public_line_count)
if(dev_public_line_count LESS 2)
  message(FATAL_ERROR "${dev_public_key} is not a minisign public key file; delete ${dev_key_dir} and configure again.")
endif()
list(GET dev_public_lines 1 QUORVANE_RELEASE_PUBLIC_KEY)
set(QUORVANE_DEV_SECRET_KEY ${dev_secret_key})
message(WARNING
  "QUORVANE_UPDATE_PUBLIC_KEY is not set: this build trusts only releases signed with its own "
  "development key ${dev_secret_key} (public key ${QUORVANE_RELEASE_PUBLIC_KEY}). "
  "Set QUORVANE_UPDATE_PUBLIC_KEY to the maker's public key for a real release.")
