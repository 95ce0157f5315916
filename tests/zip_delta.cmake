# The delta update of a release archive: releases published with the release
# tool's packer, planned from the new archive's tail and assembled.
quorvane_test(test_zip_delta SOURCES test_zip_delta.cpp
    LIBS quorvane_zip_delta quorvane_chunk_index quorvane_transfer quorvane_release_fixtures PkgConfig::LIBZIP
    PkgConfig::SODIUM)
