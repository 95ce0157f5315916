# Packs the demo program as Vintrel.exe into release.zip and signs it.
# Run with cmake -P; PROGRAM, RELEASE_TOOL, SECRET_KEY, VERSION and OUT are given,
# and EMULATOR (a list) when the release tool is built for another system.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/stage)
file(COPY_FILE ${PROGRAM} ${OUT}/stage/Vintrel.exe)
file(CHMOD ${OUT}/stage/Vintrel.exe PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND zip -q -X ${OUT}/release.zip Vintrel.exe
                WORKING_DIRECTORY ${OUT}/stage RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "zip failed (${zipped}): install zip (scripts/install-deps.sh)")
endif()
execute_process(COMMAND ${EMULATOR} ${RELEASE_TOOL} sign ${SECRET_KEY} ${VERSION} ${OUT}/release.zip RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  message(FATAL_ERROR "signing the demo release failed (${signed})")
endif()
file(WRITE ${OUT}/version.json "{\"version\":\"${VERSION}\"}")
file(REMOVE_RECURSE ${OUT}/stage)
