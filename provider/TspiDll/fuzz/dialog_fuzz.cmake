# Included by the provider build. Like the PBX readers' fuzzers: a test
# configures this folder with clang++ in a build tree of its own, builds the
# fuzzer once, and runs it for a bounded time.
set(TLV_DIALOG_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TLV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_subdirectory(${TLV_DIALOG_FUZZ_DIR} dialog_fuzz)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../Common/fuzz/fuzz_tests.cmake)
tlv_fuzz_tests(dialog ${TLV_DIALOG_FUZZ_DIR} 30 generic_dialog_data)
