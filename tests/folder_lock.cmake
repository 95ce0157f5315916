# One updater per folder: the lock file between processes (the test program
# starts itself again as the holder), the update worker and the recovery beside
# a holder, and two real quorvane-release processes (and, on Linux with a
# display, the window beside one) started together in one folder.
quorvane_test(test_folder_lock SOURCES test_folder_lock.cpp
    LIBS quorvane_test_transport quorvane_version_control quorvane_release_fixtures quorvane_release_signing)
add_dependencies(test_folder_lock quorvane-release)
target_compile_definitions(test_folder_lock PRIVATE
    QUORVANE_RELEASE_TOOL="$<TARGET_FILE:quorvane-release>"
    QUORVANE_DEV_SECRET_KEY="${QUORVANE_DEV_SECRET_KEY}")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET quorvane-launcher)
  add_dependencies(test_folder_lock quorvane-launcher)
  target_compile_definitions(test_folder_lock PRIVATE QUORVANE_LAUNCHER_BINARY="$<TARGET_FILE:quorvane-launcher>")
endif()
