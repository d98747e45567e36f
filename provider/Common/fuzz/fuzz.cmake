# Included by the provider build. The fuzzers need clang; the normal build
# may use another compiler, so a test configures this folder with clang++ in
# a build tree of its own, builds the fuzzers once, and runs each one for a
# bounded time.
set(TLV_COMMON_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TLV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_subdirectory(${TLV_COMMON_FUZZ_DIR} common_fuzz)
endif()

find_program(TLV_CLANGXX NAMES clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
if(TLV_CLANGXX)
  set(fuzz_bin ${CMAKE_BINARY_DIR}/fuzz-common)
  add_test(NAME common_fuzz_build
    COMMAND ${CMAKE_COMMAND} -DFUZZ_SRC=${TLV_COMMON_FUZZ_DIR} -DFUZZ_BIN=${fuzz_bin}
            -DFUZZ_CXX=${TLV_CLANGXX} -P ${TLV_COMMON_FUZZ_DIR}/build_fuzzers.cmake)
  set_tests_properties(common_fuzz_build PROPERTIES FIXTURES_SETUP common_fuzz TIMEOUT 900)
  foreach(t frame_separation frame_length event_conversion event_part)
    add_test(NAME common_fuzz_${t}
      COMMAND ${CMAKE_COMMAND} -DFUZZER=${fuzz_bin}/fuzz_${t} -DSEEDS=${TLV_COMMON_FUZZ_DIR}/seeds
              -DWORK=${fuzz_bin}/run_${t} -P ${TLV_COMMON_FUZZ_DIR}/run_fuzzer.cmake)
    set_tests_properties(common_fuzz_${t} PROPERTIES FIXTURES_REQUIRED common_fuzz TIMEOUT 300)
  endforeach()
endif()
