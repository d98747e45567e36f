# Included by the provider build. Like the PBX readers' fuzzers: a test
# configures this folder with clang++ in a build tree of its own, builds the
# targets once, and runs each for a bounded time on its corpus from the
# repository. scripts/fuzz_campaign.sh runs longer campaigns.
set(TLV_PROVIDER_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TLV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_subdirectory(${TLV_PROVIDER_FUZZ_DIR} provider_fuzz)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../Common/fuzz/fuzz_tests.cmake)
tlv_fuzz_tests(provider ${TLV_PROVIDER_FUZZ_DIR} 30 receive_path application_input registry_text ui_block)
