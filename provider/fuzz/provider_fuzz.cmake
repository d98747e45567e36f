# Included by the provider build. Like the PBX readers' fuzzers: a test
# configures this folder with clang++ in a build tree of its own, builds the
# targets once, and runs each for a bounded time on its corpus from the
# repository. scripts/fuzz_campaign.sh runs longer campaigns.
set(TLV_PROVIDER_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TLV_FUZZ_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/../Common/fuzz)
if(TLV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_subdirectory(${TLV_PROVIDER_FUZZ_DIR} provider_fuzz)
endif()

find_program(TLV_CLANGXX NAMES clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
if(TLV_CLANGXX)
  set(fuzz_bin ${CMAKE_BINARY_DIR}/fuzz-provider)
  add_test(NAME provider_fuzz_build
    COMMAND ${CMAKE_COMMAND} -DFUZZ_SRC=${TLV_PROVIDER_FUZZ_DIR} -DFUZZ_BIN=${fuzz_bin}
            -DFUZZ_CXX=${TLV_CLANGXX} -P ${TLV_FUZZ_SCRIPTS}/build_fuzzers.cmake)
  set_tests_properties(provider_fuzz_build PROPERTIES FIXTURES_SETUP provider_fuzz TIMEOUT 1800)
  foreach(t receive_path application_input registry_text ui_block)
    set(dict)
    if(EXISTS ${TLV_PROVIDER_FUZZ_DIR}/seeds/${t}.dict)
      set(dict -DDICT=${TLV_PROVIDER_FUZZ_DIR}/seeds/${t}.dict)
    endif()
    add_test(NAME provider_fuzz_${t}
      COMMAND ${CMAKE_COMMAND} -DFUZZER=${fuzz_bin}/fuzz_${t} -DSEEDS=${TLV_PROVIDER_FUZZ_DIR}/seeds/${t} ${dict}
              -DFUZZ_SECONDS=30 -DWORK=${fuzz_bin}/run_${t} -P ${TLV_FUZZ_SCRIPTS}/run_fuzzer.cmake)
    set_tests_properties(provider_fuzz_${t} PROPERTIES FIXTURES_REQUIRED provider_fuzz TIMEOUT 300)
  endforeach()
endif()
