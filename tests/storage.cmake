quorvane_test(test_storage SOURCES test_storage.cpp LIBS quorvane_storage)
