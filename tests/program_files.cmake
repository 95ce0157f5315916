# The Windows program files: their imports and subsystems (objdump on the build
# machine), and the launcher's resources read back under Windows (or Wine).
if(NOT WIN32 OR NOT TARGET quorvane-launcher)
  return()
endif()

quorvane_test(test_program_file SOURCES test_program_file.cpp LIBS version quorvane_config)
add_dependencies(test_program_file quorvane-launcher)
target_compile_definitions(test_program_file PRIVATE QUORVANE_LAUNCHER_FILE="$<TARGET_FILE:quorvane-launcher>")

set(checked_programs gui:$<TARGET_FILE:quorvane-launcher> gui:$<TARGET_FILE:quorvane-launcher-stub>
                     gui:$<TARGET_FILE:vintrel-demo>
                     console:$<TARGET_FILE:quorvane-release>)
foreach(test_program IN ITEMS test_archive test_transfer test_version_control test_ui_layout)
  if(TARGET ${test_program})
    list(APPEND checked_programs console:$<TARGET_FILE:${test_program}>)
  endif()
endforeach()
# The HTTPS test links the static libcurl as the programs do: its imports are theirs.
if(TARGET test_curl_tls)
  list(APPEND checked_programs console:$<TARGET_FILE:test_curl_tls>)
endif()
add_test(NAME ProgramFiles.ImportOnlySystemLibrariesAndHaveTheirSubsystem
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_program_files.sh ${CMAKE_OBJDUMP} ${checked_programs})
