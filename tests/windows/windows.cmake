# The Windows build's tests, run on this machine under wine: GoogleTest programs built with the
# cross compiler from the GoogleTest sources Debian ships, the import check of the executable,
# and the end-to-end checks that drive vexora-server.exe with curl. Every test that starts wine
# shares one prefix in the build folder; the last step ends its wineserver.
set(VX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build with the cross compiler")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VX_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)

set(VX_WINE_RUN ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh)
set(VX_WINE_ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")

add_test(NAME win_prefix COMMAND ${VX_WINE_RUN} --start)
add_test(NAME win_prefix_stop COMMAND ${VX_WINE_RUN} --stop)
set_tests_properties(win_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
                     ENVIRONMENT "${VX_WINE_ENVIRONMENT}")
set_tests_properties(win_prefix_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60
                     ENVIRONMENT "${VX_WINE_ENVIRONMENT}")

# A GoogleTest program under wine, one ctest entry for the whole program.
function(vx_wine_test name)
  add_test(NAME win_${name} COMMAND ${VX_WINE_RUN} $<TARGET_FILE:${name}>)
  set_tests_properties(win_${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
                       ENVIRONMENT "${VX_WINE_ENVIRONMENT}")
endfunction()

# The test programs that need neither a socket pair, fork nor the POSIX test fixtures.
set(VX_PORTABLE_TESTS
    tests/platform/escape_test.cpp
    tests/platform/http_date_test.cpp
    tests/platform/pattern_match_test.cpp
    tests/platform/string_utils_test.cpp
    tests/http/chunked_body_test.cpp
    tests/http/request_parser_test.cpp
    tests/access/access_list_test.cpp
    tests/content/content_rules_test.cpp
    tests/launcher/network_interfaces_test.cpp)
file(GLOB VX_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
foreach(test_source ${VX_PORTABLE_TESTS} ${VX_WINDOWS_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE vexora_launcher gtest gtest_main)
  target_compile_definitions(${test_name} PRIVATE VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  vx_wine_test(${test_name})
endforeach()

add_test(NAME win_imports
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/import_check.sh $<TARGET_FILE:vexora-server>)
set_tests_properties(win_imports PROPERTIES TIMEOUT 60)

# A stand-in for the command interpreter, which the open-command checks name in COMSPEC.
add_executable(record_command_line ${CMAKE_SOURCE_DIR}/tests/windows/record_command_line.cpp)

add_test(NAME win_e2e COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/e2e.sh $<TARGET_FILE:vexora-server>
                              $<TARGET_FILE:record_command_line>)
set_tests_properties(win_e2e PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600
                     ENVIRONMENT "${VX_WINE_ENVIRONMENT};VX_WINE_RUN=${VX_WINE_RUN}")
