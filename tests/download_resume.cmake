# A broken download that goes on later: the partial archive's record, and the
# archive's hash on its own thread (checked against libsodium's own BLAKE2b).
# Portable.
quorvane_test(test_download_resume SOURCES test_download_resume.cpp
    LIBS quorvane_download_resume quorvane_release_fixtures PkgConfig::SODIUM)
