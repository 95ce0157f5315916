if(NOT WIN32)
  quorvane_test(test_platform SOURCES test_platform.cpp LIBS quorvane_platform)
endif()
