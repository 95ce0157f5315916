# Release signatures, keys, the release tool and the update servers (reference and nginx).
# POSIX only: it drives the tool through a shell and checks it against minisign and nginx.
if(WIN32)
  return()
endif()
quorvane_test(test_release SOURCES test_release.cpp
    LIBS quorvane_release_fixtures quorvane_release_signing quorvane_config)
add_dependencies(test_release quorvane-release)
target_compile_definitions(test_release PRIVATE
    QUORVANE_RELEASE_TOOL="$<TARGET_FILE:quorvane-release>"
    QUORVANE_DEV_SECRET_KEY="${QUORVANE_DEV_SECRET_KEY}")

# Publishing a release site and rotating keys with the tool, checked with the stock minisign.
quorvane_test(test_publish SOURCES test_publish.cpp
    LIBS quorvane_release_fixtures quorvane_signed_record PkgConfig::LIBZIP PkgConfig::SODIUM)
add_dependencies(test_publish quorvane-release)
target_compile_definitions(test_publish PRIVATE QUORVANE_RELEASE_TOOL="$<TARGET_FILE:quorvane-release>")
