quorvane_test(test_log SOURCES test_log.cpp LIBS quorvane_log quorvane_test_support)
