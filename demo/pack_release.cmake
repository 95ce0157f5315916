# Packs the demo program as Vintrel.exe and publishes it into OUT as a release
# site (quorvane-release publish: the signed record api/get_version and its
# signature, releases/, api/get_file), which quorvane-release serve --dir OUT
# serves. release.zip (the signed archive) and version.json stay beside it for
# the scripts that install the demo release by hand.
# Run with cmake -P; PROGRAM, RELEASE_TOOL, SECRET_KEY, VERSION and OUT are given,
# and EMULATOR (a list) when the release tool is built for another system.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/stage)
file(COPY_FILE ${PROGRAM} ${OUT}/stage/Vintrel.exe)
file(CHMOD ${OUT}/stage/Vintrel.exe PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND zip -q -X ${OUT}/stage/Vintrel.zip Vintrel.exe
                WORKING_DIRECTORY ${OUT}/stage RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "zip failed (${zipped}): install zip (scripts/install-deps.sh)")
endif()
execute_process(COMMAND ${EMULATOR} ${RELEASE_TOOL} publish ${SECRET_KEY} ${OUT}/stage/Vintrel.zip ${VERSION} ${OUT}
                OUTPUT_QUIET RESULT_VARIABLE published)
if(NOT published EQUAL 0)
  message(FATAL_ERROR "publishing the demo release failed (${published})")
endif()
file(COPY_FILE ${OUT}/api/get_file ${OUT}/release.zip)
file(WRITE ${OUT}/version.json "{\"version\":\"${VERSION}\"}")
file(REMOVE_RECURSE ${OUT}/stage)
