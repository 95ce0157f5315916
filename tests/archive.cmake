quorvane_test(test_archive SOURCES test_archive.cpp LIBS quorvane_archive quorvane_large_zip PkgConfig::LIBZIP)
