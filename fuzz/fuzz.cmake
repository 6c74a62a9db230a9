# Fuzz targets: every fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput for one area of what a
# client can send. With VX_FUZZ (clang) each becomes the libFuzzer program fuzz_<name>; with
# VX_TESTS each is also linked with fuzz/replay_main.cpp into fuzz_replay_<name>, a test that
# runs every file of fuzz/corpus/<name> and fuzz/crashes/<name> once.
file(GLOB VX_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)

if(VX_FUZZ)
  add_custom_target(fuzz_targets)
endif()

foreach(fuzz_source ${VX_FUZZ_SOURCES})
  get_filename_component(fuzz_file ${fuzz_source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" fuzz_name ${fuzz_file})
  if(VX_FUZZ)
    add_executable(fuzz_${fuzz_name} ${fuzz_source})
    target_link_libraries(fuzz_${fuzz_name} PRIVATE vexora_server)
    target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets fuzz_${fuzz_name})
  endif()
  if(VX_TESTS)
    add_executable(fuzz_replay_${fuzz_name} ${fuzz_source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${fuzz_name} PRIVATE vexora_server)
    add_test(NAME fuzz_replay_${fuzz_name}
             COMMAND fuzz_replay_${fuzz_name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${fuzz_name}
                     ${CMAKE_SOURCE_DIR}/fuzz/crashes/${fuzz_name})
    set_tests_properties(fuzz_replay_${fuzz_name} PROPERTIES TIMEOUT 300)
  endif()
endforeach()
