# Every tests/<subsystem>/*_test.cpp is one GoogleTest executable; tests/support is shared.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB VX_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(vx_test_support STATIC ${VX_TEST_SUPPORT})
target_link_libraries(vx_test_support PUBLIC vexora_server GTest::gtest)

file(GLOB_RECURSE VX_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
# tests/windows holds the Windows build's own tests (tests/windows/windows.cmake).
list(FILTER VX_TESTS EXCLUDE REGEX "/tests/windows/")
foreach(test_source ${VX_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE vx_test_support GTest::gtest_main)
  target_compile_definitions(${test_name} PRIVATE
    VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(TARGET vexora-server)
    target_compile_definitions(${test_name} PRIVATE
      VX_LAUNCHER_PATH="$<TARGET_FILE:vexora-server>")
  else()
    target_compile_definitions(${test_name} PRIVATE
      VX_LAUNCHER_PATH="$<TARGET_FILE_DIR:vx_test_support>/vexora-server")
  endif()
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  # Tests that run the launcher need it built first.
  if(TARGET vexora-server AND test_source MATCHES "/tests/launcher/")
    add_dependencies(${test_name} vexora-server)
  endif()
  # The launcher's tests also call its functions directly.
  if(TARGET vexora_launcher AND test_source MATCHES "/tests/launcher/")
    target_link_libraries(${test_name} PRIVATE vexora_launcher)
  endif()
endforeach()

# End-to-end tests, tests/e2e/*.test.mjs: node's test runner drives Chromium, a WebDAV client and
# curl against the real launcher. Their npm packages come from scripts/install-deps.sh; the
# sample tour they open is prepared first, by the e2e_sample step.
if(TARGET vexora-server)
  find_program(VX_NODE node)
  if(NOT VX_NODE)
    set(VX_NODE node)
  endif()
  add_test(NAME e2e_sample COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/prepare-sample.sh)
  set_tests_properties(e2e_sample PROPERTIES FIXTURES_SETUP e2e_sample TIMEOUT 600)
  set(VX_E2E_ENVIRONMENT
      "VX_LAUNCHER_PATH=$<TARGET_FILE:vexora-server>"
      "VX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      "VX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  file(GLOB VX_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs)
  foreach(e2e_source ${VX_E2E_TESTS})
    get_filename_component(e2e_name ${e2e_source} NAME_WE)
    add_test(NAME e2e_${e2e_name} COMMAND ${VX_NODE} --test ${e2e_source}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_${e2e_name} PROPERTIES
      TIMEOUT 600
      FIXTURES_REQUIRED e2e_sample
      ENVIRONMENT "${VX_E2E_ENVIRONMENT}")
  endforeach()
endif()

# The floors of the server include only downward (scripts/check-floors.py lists any that do not).
find_program(VX_PYTHON python3)
if(VX_PYTHON)
  add_test(NAME floors_include_downward COMMAND ${VX_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-floors.py)
endif()
