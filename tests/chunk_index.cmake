# Large entries written to resynchronise, and the chunk index of a release:
# archives packed by the release tool's packer, the index's reader and writer.
quorvane_test(test_chunk_index SOURCES test_chunk_index.cpp
    LIBS quorvane_chunk_index quorvane_release_fixtures quorvane_archive quorvane_signed_record PkgConfig::LIBZIP
    PkgConfig::SODIUM)
