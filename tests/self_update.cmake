# The launcher's own update: the stub run for real over tiny launcher versions
# (each prints its version), a kill at every step of the swap, the crash-loop
# rollback, and a launcher release fetched from the reference server (and refused
# when tampered with).
if(NOT TARGET quorvane-launcher-stub)
  return()
endif()

set(fake_launchers)
foreach(fake IN ITEMS 0.9.0 1.0.0 1.0.1 1.0.2 1.0.5 crash)
  string(REPLACE "." "_" name ${fake})
  add_executable(test_fake_launcher_${name} support/fake_launcher.cpp)
  if(fake STREQUAL "crash")
    target_compile_definitions(test_fake_launcher_${name} PRIVATE FAKE_LAUNCHER_VERSION="1.0.3" FAKE_LAUNCHER_CRASHES)
  else()
    target_compile_definitions(test_fake_launcher_${name} PRIVATE FAKE_LAUNCHER_VERSION="${fake}")
  endif()
  list(APPEND fake_launchers test_fake_launcher_${name})
endforeach()
# A release that needs a shared library: the tests copy it without the library
# (and with the library's name changed in the copy, so that no search path finds one).
add_library(qvfakelib SHARED support/fake_launcher_library.cpp)
add_executable(test_fake_launcher_needs_library support/fake_launcher.cpp)
target_compile_definitions(test_fake_launcher_needs_library PRIVATE FAKE_LAUNCHER_VERSION="1.0.5" FAKE_LAUNCHER_LIBRARY)
target_link_libraries(test_fake_launcher_needs_library PRIVATE qvfakelib)
list(APPEND fake_launchers test_fake_launcher_needs_library)

quorvane_test(test_self_update SOURCES test_self_update.cpp
    LIBS quorvane_test_transport quorvane_self_update_worker quorvane_release_fixtures quorvane_folder_lock)
add_dependencies(test_self_update quorvane-launcher-stub ${fake_launchers})
target_compile_definitions(test_self_update PRIVATE
    QUORVANE_STUB_FILE="$<TARGET_FILE:quorvane-launcher-stub>"
    FAKE_LAUNCHER_0_9_0="$<TARGET_FILE:test_fake_launcher_0_9_0>"
    FAKE_LAUNCHER_1_0_0="$<TARGET_FILE:test_fake_launcher_1_0_0>"
    FAKE_LAUNCHER_1_0_1="$<TARGET_FILE:test_fake_launcher_1_0_1>"
    FAKE_LAUNCHER_1_0_2="$<TARGET_FILE:test_fake_launcher_1_0_2>"
    FAKE_LAUNCHER_1_0_5="$<TARGET_FILE:test_fake_launcher_1_0_5>"
    FAKE_LAUNCHER_NEEDS_LIBRARY="$<TARGET_FILE:test_fake_launcher_needs_library>"
    FAKE_LAUNCHER_CRASH="$<TARGET_FILE:test_fake_launcher_crash>")
if(TARGET quorvane-launcher)
  add_dependencies(test_self_update quorvane-launcher)
  target_compile_definitions(test_self_update PRIVATE QUORVANE_LAUNCHER_FILE="$<TARGET_FILE:quorvane-launcher>")
endif()
