# libcurl's HTTPS against nginx with a test CA made for the run: the static
# Schannel build on Windows (under Wine), Debian's libcurl on Linux. The server
# comes from run_with_tls_server.sh, which wraps the whole test program; so
# this is one CTest test rather than one per case.
add_executable(test_curl_tls test_curl_tls.cpp)
target_link_libraries(test_curl_tls PRIVATE PkgConfig::CURL quorvane_platform quorvane_test_support
                      GTest::gtest Threads::Threads)
target_include_directories(test_curl_tls PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
if(WIN32)
  # Puts a test CA into the ROOT certificate store and takes it out again.
  add_executable(test_trust_root support/trust_root_tool.c)
  target_link_libraries(test_trust_root PRIVATE crypt32)
  add_dependencies(test_curl_tls test_trust_root)
  target_compile_definitions(test_curl_tls PRIVATE QUORVANE_TRUST_ROOT_TOOL="$<TARGET_FILE:test_trust_root>")
endif()
add_test(NAME CurlTls.AgainstNginxWithATestCa
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_with_tls_server.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                 $<TARGET_FILE:test_curl_tls>)
set_tests_properties(CurlTls.AgainstNginxWithATestCa PROPERTIES TIMEOUT 300)
