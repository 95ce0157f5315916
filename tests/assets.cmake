quorvane_test(test_assets SOURCES test_assets.cpp LIBS quorvane_assets ${STB_LIBRARY})
target_include_directories(test_assets PRIVATE ${STB_INCLUDE_DIR})
