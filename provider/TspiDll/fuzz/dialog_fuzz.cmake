# Included by the provider build. Like the PBX readers' fuzzers: a test
# configures this folder with clang++ in a build tree of its own, builds the
# fuzzer once, and runs it for a bounded time.
set(TLV_DIALOG_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TLV_FUZZ_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/../../Common/fuzz)
if(TLV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_subdirectory(${TLV_DIALOG_FUZZ_DIR} dialog_fuzz)
endif()

find_program(TLV_CLANGXX NAMES clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
if(TLV_CLANGXX)
  set(fuzz_bin ${CMAKE_BINARY_DIR}/fuzz-dialog)
  add_test(NAME dialog_fuzz_build
    COMMAND ${CMAKE_COMMAND} -DFUZZ_SRC=${TLV_DIALOG_FUZZ_DIR} -DFUZZ_BIN=${fuzz_bin}
            -DFUZZ_CXX=${TLV_CLANGXX} -P ${TLV_FUZZ_SCRIPTS}/build_fuzzers.cmake)
  set_tests_properties(dialog_fuzz_build PROPERTIES FIXTURES_SETUP dialog_fuzz TIMEOUT 900)
  add_test(NAME dialog_fuzz_generic_dialog_data
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${fuzz_bin}/fuzz_generic_dialog_data -DSEEDS=${TLV_DIALOG_FUZZ_DIR}/seeds
            -DFUZZ_SECONDS=30
            -DWORK=${fuzz_bin}/run_generic_dialog_data -P ${TLV_FUZZ_SCRIPTS}/run_fuzzer.cmake)
  set_tests_properties(dialog_fuzz_generic_dialog_data PROPERTIES FIXTURES_REQUIRED dialog_fuzz TIMEOUT 300)
endif()
